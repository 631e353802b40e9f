#include "workers/raw_audio_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/main_log.h"
#include "workers/pipe_test_support.h"

namespace {

// A raw audio frame body as the NDI and Dante workers send it.
std::string Body(int64_t pts, int32_t samples, int32_t rate, int32_t format, uint64_t layout, int32_t plane_size,
                 int planes) {
  std::string body;
  auto put = [&body](const void* value, size_t size) { body.append(static_cast<const char*>(value), size); };
  const int32_t num = 1, den = rate;
  put(&pts, 8);
  put(&num, 4);
  put(&den, 4);
  put(&samples, 4);
  put(&rate, 4);
  put(&format, 4);
  put(&layout, 8);
  put(&plane_size, 4);
  for (int p = 0; p < planes; ++p) {
    for (int32_t b = 0; b < plane_size; ++b) body.push_back(static_cast<char>(p * 37 + b));
  }
  return body;
}

bool ReadBody(const std::string& body, AVFrame* frame, AVRational& time_base) {
  NamedPipeReader reader("tarvex.ndi.frame.1");
  reader.Attach(MakeMemoryByteSource(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return ReadRawAudioFrame(reader, frame, time_base);
}

TEST(RawAudioFrame, PlanesByFormat) {
  ASSERT_TRUE(test::LoadFfmpeg());
  struct Case {
    const char* name;
    int32_t format;
    int32_t plane_size;
    int planes;
  };
  const Case cases[] = {
      {"planar stereo: a plane per channel", AV_SAMPLE_FMT_FLTP, 1024 * 4, 2},
      {"interleaved stereo: one plane", AV_SAMPLE_FMT_S16, 1024 * 2 * 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Body(9000, 1024, 48000, c.format, AV_CH_LAYOUT_STEREO, c.plane_size, c.planes);
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    AVRational time_base{};
    ASSERT_TRUE(ReadBody(body, frame, time_base));
    EXPECT_EQ(frame->pts, 9000);
    EXPECT_EQ(time_base.den, 48000);
    EXPECT_EQ(frame->nb_samples, 1024);
    EXPECT_EQ(frame->sample_rate, 48000);
    EXPECT_EQ(frame->ch_layout.nb_channels, 2);
    EXPECT_EQ(frame->linesize[0], c.plane_size);
    EXPECT_EQ(frame->key_frame, 1);
    for (int p = 0; p < c.planes; ++p) {
      ASSERT_NE(frame->data[p], nullptr);
      EXPECT_EQ(frame->extended_data[p], frame->data[p]);
      EXPECT_EQ(frame->data[p][5], static_cast<uint8_t>(p * 37 + 5));
    }
    // The planes are reference-counted: a clone shares them.
    AVFrame* copy = AvUtilApi().av_frame_clone(frame);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->data[0], frame->data[0]);
    AvUtilApi().av_frame_free(&copy);
    AvUtilApi().av_frame_free(&frame);
  }
}

TEST(RawAudioFrame, RefusesBodiesThatCannotBeCarried) {
  ASSERT_TRUE(test::LoadFfmpeg());
  test::MainLog log;
  const uint64_t nine = (1ull << 9) - 1;
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string whole = Body(1, 1024, 48000, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 4096, 2);
  const Case cases[] = {
      {"short body", whole.substr(0, whole.size() - 1)},
      {"short header", whole.substr(0, 20)},
      {"planar with nine channels", Body(1, 16, 48000, AV_SAMPLE_FMT_FLTP, nine, 64, 9)},
      {"planar plane smaller than its samples", Body(1, 1024, 48000, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 4095, 2)},
      {"packed plane holding one channel only", Body(1, 1024, 48000, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 2048, 1)},
      {"sample count overflowing 32 bits", Body(1, INT32_MAX, 48000, AV_SAMPLE_FMT_DBL, AV_CH_LAYOUT_7POINT1, 64, 1)},
      {"negative sample count", Body(1, -1, 48000, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 64, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    AVRational time_base{};
    EXPECT_FALSE(ReadBody(c.body, frame, time_base));
    AvUtilApi().av_frame_free(&frame);
  }
  EXPECT_NE(log.Text().find("unsupported planar channel count=9"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("audio plane size=4095 below samples=1024"), std::string::npos) << log.Text();
}

}  // namespace

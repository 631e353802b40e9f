#include "workers/ndi_frame_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/codec_libraries.h"
#include "workers/pipe_test_support.h"

namespace {

struct VideoPayload {
  int32_t width = 320;
  int32_t height = 240;
  int32_t format = 15;
  int32_t line_size = 640;
  // -1: as many picture bytes as line size x height.
  int64_t picture_bytes = -1;
  int32_t caption_size = 0;
  int64_t caption_bytes = -1;
};

void Put(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> Build(const VideoPayload& p) {
  std::vector<uint8_t> out;
  Put(out, 7200, 8);
  Put(out, 1, 4);
  Put(out, 90000, 4);
  Put(out, 1001, 4);
  Put(out, 30000, 4);
  Put(out, static_cast<uint32_t>(p.width), 4);
  Put(out, static_cast<uint32_t>(p.height), 4);
  Put(out, static_cast<uint32_t>(p.format), 4);
  Put(out, 0, 4);
  Put(out, 0, 4);
  out.push_back(1);
  Put(out, static_cast<uint32_t>(p.line_size), 4);
  const int64_t picture =
      p.picture_bytes >= 0 ? p.picture_bytes : static_cast<int64_t>(p.line_size) * std::max(p.height, 0);
  for (int64_t i = 0; i < picture; ++i) out.push_back(static_cast<uint8_t>(i));
  Put(out, static_cast<uint32_t>(p.caption_size), 4);
  const int64_t caption = p.caption_bytes >= 0 ? p.caption_bytes : std::max(p.caption_size, 0);
  for (int64_t i = 0; i < caption; ++i) out.push_back(0xfc);
  return out;
}

class NdiFrameMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadFfmpeg());
    frame = AvUtilApi().av_frame_alloc();
  }
  void TearDown() override { AvUtilApi().av_frame_free(&frame); }

  bool Parse(const std::vector<uint8_t>& body, const std::shared_ptr<void>& owner = nullptr) {
    PipeFieldReader reader(body.data(), body.size());
    return ParseVideoFrameMessage(reader, frame, time_base, duration, owner);
  }

  AVFrame* frame = nullptr;
  AVRational time_base{};
  AVRational duration{};
};

TEST_F(NdiFrameMessageTest, GoodFramesPointIntoTheMessage) {
  for (const VideoPayload& payload : {VideoPayload{}, VideoPayload{320, 240, 28, 1280}, VideoPayload{2, 2, 28, 16}}) {
    SCOPED_TRACE(payload.format);
    auto body = std::make_shared<std::vector<uint8_t>>(Build(payload));
    ASSERT_TRUE(Parse(*body, body));
    EXPECT_EQ(frame->pts, 7200);
    EXPECT_EQ(time_base.den, 90000);
    EXPECT_EQ(duration.num, 1001);
    EXPECT_EQ(frame->width, payload.width);
    EXPECT_EQ(frame->height, payload.height);
    EXPECT_EQ(frame->format, payload.format);
    EXPECT_EQ(frame->key_frame, 1);
    EXPECT_EQ(frame->linesize[0], payload.line_size);
    EXPECT_EQ(frame->data[0], body->data() + 49);
    EXPECT_EQ(AvUtilApi().av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC), nullptr);
    // Clones share the plane and keep the message alive.
    AVFrame* clone = AvUtilApi().av_frame_clone(frame);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->data[0], frame->data[0]);
    AvUtilApi().av_frame_free(&frame);
    frame = AvUtilApi().av_frame_alloc();
    std::weak_ptr<std::vector<uint8_t>> watch = body;
    body.reset();
    EXPECT_FALSE(watch.expired());
    AvUtilApi().av_frame_free(&clone);
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(NdiFrameMessageTest, CaptionsBecomeSideData) {
  VideoPayload payload;
  payload.caption_size = 9;
  ASSERT_TRUE(Parse(Build(payload)));
  AVFrameSideData* side = AvUtilApi().av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->size, 9u);
  EXPECT_EQ(side->data[8], 0xfc);
}

TEST_F(NdiFrameMessageTest, RefusedPayloads) {
  struct Case {
    const char* what;
    VideoPayload payload;
  };
  const Case cases[] = {
      {"pixel format 0", {320, 240, 0, 320}},
      {"NV12", {320, 240, 23, 320}},
      {"UYVY line shorter than a row", {320, 240, 15, 639}},
      {"BGRA line shorter than a row", {320, 240, 28, 1279}},
      {"BGRA of height 0", {320, 0, 28, 1280}},
      {"negative width", {-320, 240, 15, 640}},
      {"negative line size", {320, 240, 15, -640, 0}},
      {"picture shorter than line size x height", {320, 240, 15, 640, 640 * 239}},
      {"caption longer than the message", {320, 240, 15, 640, -1, 0x7fffffff, 16}},
      {"caption one byte short", {320, 240, 15, 640, -1, 10, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Parse(Build(c.payload)));
    AvUtilApi().av_frame_free(&frame);
    frame = AvUtilApi().av_frame_alloc();
  }
  // Every prefix of a good payload is refused.
  const std::vector<uint8_t> good = Build(VideoPayload{4, 2, 15, 8});
  for (size_t size = 0; size < good.size(); ++size) {
    PipeFieldReader reader(good.data(), size);
    AVFrame* partial = AvUtilApi().av_frame_alloc();
    EXPECT_FALSE(ParseVideoFrameMessage(reader, partial, time_base, duration)) << size;
    AvUtilApi().av_frame_free(&partial);
  }
}

}  // namespace

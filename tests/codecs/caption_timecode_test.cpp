// Captions and timecodes through a whole chain in process: frames carrying
// A/53 captions or a timecode item go into x264, its packets into the
// libavcodec decoder, and every decoded frame must carry again what its
// source frame carried, matched by pts across the B-frame reordering.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/h264_encoder.h"
#include "codecs/video_chain_fixture.h"
#include "formats/avc_config.h"
#include "support/main_log.h"

namespace {

using test::CountingFrameWriter;
using test::KeepingPacketWriter;
using test::MakeFrame;

constexpr AVRational kTimeBase{1, 90000};
constexpr int kFrames = 12;

std::vector<uint8_t> TripletsFor(int i) {
  return {0xFC, static_cast<uint8_t>(0x10 + i), static_cast<uint8_t>(0x40 + i),
          0xFD, static_cast<uint8_t>(0x20 + i), static_cast<uint8_t>(0x60 + i)};
}

std::vector<std::vector<uint8_t>> A53Entries(const AVFrame* frame) {
  std::vector<std::vector<uint8_t>> entries;
  for (int i = 0; i < frame->nb_side_data; ++i) {
    const AVFrameSideData* side = frame->side_data[i];
    if (side->type == AV_FRAME_DATA_A53_CC) entries.emplace_back(side->data, side->data + side->size);
  }
  return entries;
}

AVPacketWrapperPtr ToPacket(const test::KeptPacket& kept) {
  auto packet = std::make_shared<AVPacketWrapper>();
  InitPacket(packet->Get(), static_cast<int>(kept.data.size()));
  std::memcpy(packet->Get()->data, kept.data.data(), kept.data.size());
  packet->Get()->pts = kept.pts;
  packet->Get()->dts = kept.dts;
  if (kept.key) packet->Get()->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

class CaptionTimecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(libraries_.loaded()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // kFrames frames through x264 (with B-frames, so decode and output order
  // differ); prepare adds what each frame carries.
  template <typename Prepare>
  std::shared_ptr<KeepingPacketWriter> Encode(bool captions, bool timecodes, Prepare&& prepare) {
    auto writer = std::make_shared<KeepingPacketWriter>();
    H264Encoder encoder(writer);
    encoder.SetName("app/out");
    encoder.SetParameters({{"preset", "veryfast"}, {"bframes", "2"}, {"keyint", "50"}});
    if (captions) encoder.EnableCea708();
    if (timecodes) encoder.EnableSeiTimecodes();
    for (int i = 0; i < kFrames; ++i) {
      AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase);
      prepare(i, frame);
      EXPECT_TRUE(encoder.Write(frame));
    }
    EXPECT_TRUE(encoder.Flush());
    EXPECT_EQ(writer->packets.size(), static_cast<size_t>(kFrames));
    return writer;
  }

  std::vector<AVFrameWrapperPtr> Decode(FFmpegVideoDecoder& decoder, const KeepingPacketWriter& stream) {
    auto out = std::make_shared<CountingFrameWriter>();
    decoder.SetName("app/in");
    decoder.SetTimeBase(stream.time_base);
    decoder.SetDecoderConfig(stream.config.data(), static_cast<uint32_t>(stream.config.size()));
    decoder.SetOutputs({out});
    for (const test::KeptPacket& kept : stream.packets) EXPECT_TRUE(decoder.WritePacket(ToPacket(kept)));
    EXPECT_TRUE(decoder.Flush());
    return out->frames;
  }

  test::MainLog log_;
  test::CodecLibraries libraries_;
  test::TempDir dir_;
};

TEST_F(CaptionTimecodeTest, CaptionsComeBackOnTheFrameWithTheirPts) {
  auto stream = Encode(true, false, [](int i, const AVFrameWrapperPtr& frame) {
    const std::vector<uint8_t> bytes = TripletsFor(i);
    AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, bytes.size());
    std::memcpy(side->data, bytes.data(), bytes.size());
  });
  // The packets are in decode order: B-frames make it differ.
  bool reordered = false;
  for (size_t i = 1; i < stream->packets.size(); ++i)
    reordered = reordered || stream->packets[i].pts < stream->packets[i - 1].pts;
  EXPECT_TRUE(reordered);

  FFmpegVideoDecoder decoder("h264", {{"forward_cea708", "true"}}, {});
  const std::vector<AVFrameWrapperPtr> frames = Decode(decoder, *stream);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (const AVFrameWrapperPtr& frame : frames) {
    const int index = static_cast<int>(av_rescale_q(frame->frame->pts, stream->time_base, kTimeBase) / 3600);
    SCOPED_TRACE(index);
    // Exactly one caption entry: ours, not a second copy beside the
    // decoder library's own.
    EXPECT_EQ(A53Entries(frame->frame), std::vector<std::vector<uint8_t>>{TripletsFor(index)});
  }

  // ffprobe sees them on the stream between the encoder and the decoder.
  const std::string path = Path("captions.mkv");
  ASSERT_TRUE(stream->WriteMatroska(path, 320, 240, {25, 1}));
  const std::string probe = test::Probe({"-show_frames", "-show_entries", "frame=pts:frame_side_data=side_data_type",
                                         "-of", "default=noprint_wrappers=1", path});
  const std::vector<std::string> types = test::ProbeValues(probe, "side_data_type");
  EXPECT_EQ(std::count(types.begin(), types.end(), "ATSC A53 Part 4 Closed Captions"), kFrames) << probe;
}

TEST_F(CaptionTimecodeTest, WithoutForwardingNoCaptionsAreQueued) {
  auto stream = Encode(true, false, [](int i, const AVFrameWrapperPtr& frame) {
    const std::vector<uint8_t> bytes = TripletsFor(i);
    AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, bytes.size());
    std::memcpy(side->data, bytes.data(), bytes.size());
  });
  FFmpegVideoDecoder decoder("h264", {}, {});
  EXPECT_FALSE(decoder.QueueCea708(0, 0, std::make_shared<SocketBuffer>(16, 16)));
  const std::vector<AVFrameWrapperPtr> frames = Decode(decoder, *stream);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  for (const AVFrameWrapperPtr& frame : frames) EXPECT_LE(A53Entries(frame->frame).size(), 1u);
}

struct TimecodeModeCase {
  std::string name;
  int mode;
  bool by_name;  // the decoder by name (GPU-style mode 1) or by codec id
};

TEST_F(CaptionTimecodeTest, TimecodesComeBackInBothModes) {
  // Written instants: today 10:20:30 plus i frames, so that the decoder's
  // nearest-day rule lands on the same day.
  const int64_t now = SystemClockNow();
  const int64_t day = now / kHundredNsPerDay * kHundredNsPerDay;
  std::map<int64_t, int64_t> written;  // pts -> instant
  auto stream = Encode(false, true, [&](int i, const AVFrameWrapperPtr& frame) {
    const int64_t instant = now - (now - day) % kHundredNsPerSecond + i * 400000;
    frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(instant));
    written[i * 3600] = instant;
  });
  AvcSpsInfo sps;
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(
      ParseAvcDecoderConfig(stream->config.data(), static_cast<uint32_t>(stream->config.size()), width, height, &sps));
  ASSERT_TRUE(sps.pic_struct_present_flag);

  const std::vector<TimecodeModeCase> cases = {{"pic_timing", 1, true}, {"S12M side data", 2, false}};
  for (const TimecodeModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FFmpegVideoDecoder> decoder =
        c.by_name ? std::make_unique<FFmpegVideoDecoder>("h264", ParameterMap{}, ParameterMap{})
                  : std::make_unique<FFmpegVideoDecoder>(AV_CODEC_ID_H264, 1);
    decoder->SetTimecodeMode(c.mode);
    decoder->SetAvcSpsInfo(sps);
    const std::vector<AVFrameWrapperPtr> frames = Decode(*decoder, *stream);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (const AVFrameWrapperPtr& frame : frames) {
      const int64_t pts = av_rescale_q(frame->frame->pts, stream->time_base, kTimeBase);
      SCOPED_TRACE(pts);
      const int64_t found = FindSeiTimecodeItem(*frame);
      ASSERT_NE(found, kNoSeiTimecode);
      // Within one frame duration (40 ms) of what was written.
      EXPECT_LE(std::llabs(found - written.at(pts)), 400000);
    }
  }
}

}  // namespace

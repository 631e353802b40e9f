// The libavcodec video decoder on real streams, and the placement of
// stream timecodes on the wall clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/file_input_reader.h"
#include "codecs/sei_timecode.h"
#include "codecs/video_chain_fixture.h"
#include "support/main_log.h"

namespace {

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(libraries_.loaded()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Reader and time base of a fixture made by ffmpeg with the given codec
  // arguments.
  std::unique_ptr<FileInputReader> Fixture(const std::string& name, const std::vector<std::string>& codec) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "1"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(Path(name));
    EXPECT_TRUE(test::MakeVideoFixture(args));
    return std::make_unique<FileInputReader>(Path(name), AVMEDIA_TYPE_VIDEO, 0, -1);
  }

  test::MainLog log_;
  test::CodecLibraries libraries_;
  test::TempDir dir_;
};

TEST_F(VideoDecoderTest, Mpeg2FramesCarryTheBestEffortTimestamp) {
  auto reader = Fixture("mpeg2.ts", {"-c:v", "mpeg2video", "-bf", "2", "-f", "mpegts"});
  AVRational time_base{};
  ASSERT_TRUE(reader->GetTimeBase(time_base));
  FFmpegVideoDecoder decoder(AV_CODEC_ID_MPEG2VIDEO, 1);
  decoder.SetTimeBase(time_base);
  auto frames = std::make_shared<test::CountingFrameWriter>();
  decoder.SetOutputs({frames});
  for (int i = 0; i < 25; ++i) {
    AVPacketWrapperPtr packet;
    ASSERT_TRUE(reader->ReadPacket(packet));
    // Decode order times only: the frame times come from libavcodec's guess.
    packet->Get()->pts = AV_NOPTS_VALUE;
    ASSERT_TRUE(decoder.WritePacket(packet));
  }
  // The picture drained at the end has no packet time left to guess from.
  const size_t while_fed = frames->frames.size();
  ASSERT_TRUE(decoder.Flush());
  EXPECT_EQ(decoder.GetCodecId(), AV_CODEC_ID_MPEG2VIDEO);
  ASSERT_EQ(frames->frames.size(), 25u);
  ASSERT_GE(while_fed, 20u);
  int64_t previous = -1;
  for (size_t i = 0; i < frames->frames.size(); ++i) {
    const AVFrameWrapperPtr& frame = frames->frames[i];
    EXPECT_EQ(frame->frame->pts, frame->frame->best_effort_timestamp);
    EXPECT_EQ(av_cmp_q(frame->frame_duration, AVRational{1, 25}), 0);
    if (i >= while_fed) continue;
    ASSERT_NE(frame->frame->pts, AV_NOPTS_VALUE) << i;
    EXPECT_GT(frame->frame->pts, previous);
    previous = frame->frame->pts;
  }
  EXPECT_EQ(decoder.GetFrameDuration(), 3600);
}

// The three arrays of an hvcC record as unit lists.
void SplitHvcC(const std::vector<uint8_t>& record, NalUnitList& vps, NalUnitList& sps, NalUnitList& pps) {
  ASSERT_GT(record.size(), 23u);
  size_t at = 22;
  const int arrays = record[at++];
  for (int a = 0; a < arrays; ++a) {
    ASSERT_LE(at + 3, record.size());
    const int type = record[at] & 0x3F;
    const int count = (record[at + 1] << 8) | record[at + 2];
    at += 3;
    for (int n = 0; n < count; ++n) {
      ASSERT_LE(at + 2, record.size());
      const uint32_t length = (record[at] << 8) | record[at + 1];
      at += 2;
      ASSERT_LE(at + length, record.size());
      NalUnitBuffer unit(record.data() + at, length);
      at += length;
      if (type == 32) vps.push_back(unit);
      if (type == 33) sps.push_back(unit);
      if (type == 34) pps.push_back(unit);
    }
  }
}

TEST_F(VideoDecoderTest, HevcConfiguredByParameterSetsDecodes) {
  auto reader = Fixture("hevc.mp4", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"});
  AVRational time_base{};
  ASSERT_TRUE(reader->GetTimeBase(time_base));
  std::vector<uint8_t> record;
  ASSERT_TRUE(reader->GetExtradata(record));
  NalUnitList vps, sps, pps;
  SplitHvcC(record, vps, sps, pps);
  ASSERT_EQ(vps.size(), 1u);
  ASSERT_EQ(sps.size(), 1u);
  ASSERT_EQ(pps.size(), 1u);

  FFmpegVideoDecoder decoder(AV_CODEC_ID_HEVC, -1);
  decoder.SetTimeBase(time_base);
  decoder.SetParameterSets(vps, sps, pps);
  ASSERT_FALSE(decoder.GetDecoderConfig().empty());
  auto frames = std::make_shared<test::CountingFrameWriter>();
  decoder.SetOutputs({frames});
  for (int i = 0; i < 25; ++i) {
    AVPacketWrapperPtr packet;
    ASSERT_TRUE(reader->ReadPacket(packet));
    ASSERT_TRUE(decoder.WritePacket(packet));
  }
  ASSERT_TRUE(decoder.Flush());
  EXPECT_EQ(frames->frames.size(), 25u);
  EXPECT_EQ(frames->frames[0]->frame->width, 320);

  // Without an SPS the record still holds the VPS and the PPS.
  FFmpegVideoDecoder partial(AV_CODEC_ID_HEVC, -1);
  partial.SetParameterSets(vps, {}, pps);
  const std::vector<uint8_t>& built = partial.GetDecoderConfig();
  ASSERT_GT(built.size(), 23u);
  EXPECT_EQ(built[22], 3);  // three arrays, the SPS one empty
  const std::string text(built.begin(), built.end());
  EXPECT_NE(text.find(std::string(vps[0].Data(), vps[0].Data() + vps[0].Size())), std::string::npos);
  EXPECT_NE(text.find(std::string(pps[0].Data(), pps[0].Data() + pps[0].Size())), std::string::npos);
}

TEST_F(VideoDecoderTest, GpuDecodersByNameFailWithoutTheirDevice) {
  auto reader = Fixture("h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"h264_qsv", ""},
      {"h264_cuvid", "failed to create shared hw device ctx for gpu=0, err="},
  };
  for (const Case& c : cases) {
    FFmpegVideoDecoder decoder(c.name, {}, {});
    decoder.SetName("app/in");
    for (int i = 0; i < 3; ++i) {
      AVPacketWrapperPtr packet;
      ASSERT_TRUE(reader->ReadPacket(packet));
      EXPECT_FALSE(decoder.WritePacket(packet)) << c.name;
    }
    EXPECT_FALSE(decoder.IsOpen());
    EXPECT_FALSE(decoder.HasHardwareFrames());
    if (!c.line.empty()) {
      EXPECT_EQ(test::CountOccurrences(log_.Text(), c.line), 3u) << log_.Text();
    }
  }
}

TEST_F(VideoDecoderTest, RefusedPacketIsLoggedAndTheNextOneDecodes) {
  auto reader = Fixture("intra.mp4", {"-c:v", "libx264", "-g", "1", "-pix_fmt", "yuv420p"});
  AVRational time_base{};
  ASSERT_TRUE(reader->GetTimeBase(time_base));
  std::vector<uint8_t> extradata;
  ASSERT_TRUE(reader->GetExtradata(extradata));
  FFmpegVideoDecoder decoder(AV_CODEC_ID_H264, 1);
  decoder.SetName("app/in");
  decoder.SetTimeBase(time_base);
  decoder.SetDecoderConfig(extradata.data(), static_cast<uint32_t>(extradata.size()));
  auto frames = std::make_shared<test::CountingFrameWriter>();
  decoder.SetOutputs({frames});

  AVPacketWrapperPtr packet;
  ASSERT_TRUE(reader->ReadPacket(packet));
  ASSERT_TRUE(decoder.WritePacket(packet));
  // A unit length far past the packet's end.
  auto broken = std::make_shared<AVPacketWrapper>();
  InitPacket(broken->Get(), 16);
  std::memset(broken->Get()->data, 0xFF, 16);
  broken->Get()->pts = broken->Get()->dts = 512;
  EXPECT_TRUE(decoder.WritePacket(broken));
  EXPECT_NE(log_.Text().find("failed to send video pkt to decoder [app/in]: "), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reader->ReadPacket(packet));
    ASSERT_TRUE(decoder.WritePacket(packet));
  }
  ASSERT_TRUE(decoder.Flush());
  EXPECT_EQ(frames->frames.size(), 4u);
}

TEST(TimecodeToWallClock, TimeOfDayLandsOnTheDayNearestToNow) {
  constexpr int64_t kSecond = kHundredNsPerSecond;
  const int64_t day = 20000 * kHundredNsPerDay;
  struct Case {
    SeiTimecode timecode;
    int64_t now;
    AVRational duration;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {{23, 59, 59, 0}, day + 1 * kSecond, {1, 25}, day - kSecond},
      {{0, 0, 1, 0}, day + 86399 * kSecond, {1, 25}, day + 86401 * kSecond},
      {{12, 0, 0, 0}, day + 43205 * kSecond, {1, 25}, day + 43200 * kSecond},
      {{12, 0, 0, 13}, day + 43205 * kSecond, {1, 25}, day + 43200 * kSecond + 5200000},
      {{12, 0, 0, 13}, day + 43205 * kSecond, {0, 0}, day + 43200 * kSecond},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimecodeToWallClock(c.timecode, c.now, c.duration), c.expected);
  }
}

}  // namespace

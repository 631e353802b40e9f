// Media files and still images read for ever on the reader's own clock.
#include "codecs/file_input_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/video_chain_fixture.h"
#include "support/main_log.h"

namespace {

class FileInputReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(libraries_.loaded()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  test::MainLog log_;
  test::CodecLibraries libraries_;
  test::TempDir dir_;
};

TEST_F(FileInputReaderTest, PictureRepeatsOnOneFramePerTickAndDecodesOnce) {
  const std::string png = Path("picture.png");
  ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", png}));
  FileInputReader reader(png, AVMEDIA_TYPE_VIDEO, 0, 0);
  AVRational time_base{};
  ASSERT_TRUE(reader.GetTimeBase(time_base));
  EXPECT_EQ(av_cmp_q(time_base, AVRational{1, 25}), 0);
  EXPECT_EQ(reader.GetStillImageRate(), 25);

  FFmpegVideoDecoder decoder(AV_CODEC_ID_PNG, -1);
  decoder.SetTimeBase(time_base);
  decoder.SetStillImageRepeat(true);
  auto frames = std::make_shared<test::CountingFrameWriter>();
  decoder.SetOutputs({frames});
  const uint8_t* picture = nullptr;
  for (int i = 0; i < 60; ++i) {
    AVPacketWrapperPtr packet;
    ASSERT_TRUE(reader.ReadPacket(packet));
    EXPECT_EQ(packet->Get()->dts, i);
    EXPECT_EQ(packet->Get()->pts, i);
    if (picture == nullptr) picture = packet->Get()->data;
    EXPECT_EQ(packet->Get()->data, picture);  // one stored picture, never read again
    ASSERT_TRUE(decoder.WritePacket(packet));
  }
  EXPECT_EQ(reader.GetPositionMs(), 60 * 40);
  ASSERT_EQ(frames->frames.size(), 60u);
  for (size_t i = 0; i < frames->frames.size(); ++i) {
    const AVFrame* frame = frames->frames[i]->frame;
    EXPECT_EQ(frame->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(frame->pts, static_cast<int64_t>(i));
    EXPECT_EQ(frame->key_frame, i % 25 == 0 ? 1 : 0) << i;
    EXPECT_EQ(av_cmp_q(frames->frames[i]->frame_duration, AVRational{1, 25}), 0);
    // Clones of the first decoded picture: no packet reached libavcodec again.
    EXPECT_EQ(frame->data[0], frames->frames[0]->frame->data[0]) << i;
  }
}

TEST_F(FileInputReaderTest, AnimatedGifPlaysItsFramesInOrderAndStartsAgain) {
  const std::string gif = Path("anim.gif");
  ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc=s=320x240:r=10", "-frames:v", "4", gif}));
  FileInputReader reader(gif, AVMEDIA_TYPE_VIDEO, 0, 10);
  AVRational time_base{};
  ASSERT_TRUE(reader.GetTimeBase(time_base));
  EXPECT_EQ(av_cmp_q(time_base, AVRational{1, 10}), 0);
  FFmpegVideoDecoder decoder(AV_CODEC_ID_GIF, -1);
  decoder.SetTimeBase(time_base);
  auto frames = std::make_shared<test::CountingFrameWriter>();
  decoder.SetOutputs({frames});
  std::vector<std::vector<uint8_t>> contents;
  for (int i = 0; i < 12; ++i) {
    AVPacketWrapperPtr packet;
    ASSERT_TRUE(reader.ReadPacket(packet));
    EXPECT_EQ(packet->Get()->dts, i);
    EXPECT_EQ(packet->Get()->pts, i);
    contents.emplace_back(packet->Get()->data, packet->Get()->data + packet->Get()->size);
    ASSERT_TRUE(decoder.WritePacket(packet));
  }
  for (int i = 4; i < 12; ++i) EXPECT_EQ(contents[i], contents[i % 4]) << i;
  EXPECT_NE(contents[0], contents[1]);
  ASSERT_TRUE(decoder.Flush());
  ASSERT_EQ(frames->frames.size(), 12u);
  for (size_t i = 0; i < frames->frames.size(); ++i) {
    EXPECT_EQ(frames->frames[i]->frame->format, AV_PIX_FMT_NV12);
    EXPECT_EQ(frames->frames[i]->frame->key_frame, i % 10 == 0 ? 1 : 0) << i;
  }
}

TEST_F(FileInputReaderTest, FileWithBFramesLoopsWithoutTimestampJumps) {
  const std::string file = Path("bframes.mp4");
  ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "1", "-c:v", "libx264", "-bf",
                                 "2", "-pix_fmt", "yuv420p", file}));
  FileInputReader reader(file, AVMEDIA_TYPE_VIDEO, 0, -1);
  AVRational time_base{};
  ASSERT_TRUE(reader.GetTimeBase(time_base));
  EXPECT_EQ(reader.GetStillImageRate(), -1);
  const int64_t step = AvUtilApi().av_rescale_q(1, AVRational{1, 25}, time_base);
  std::vector<int64_t> offsets;
  int64_t previous_dts = -1;
  for (int i = 0; i < 75; ++i) {
    AVPacketWrapperPtr packet;
    ASSERT_TRUE(reader.ReadPacket(packet));
    const AVPacket* p = packet->Get();
    if (previous_dts >= 0) {
      EXPECT_EQ(p->dts - previous_dts, step) << i;
    }
    previous_dts = p->dts;
    offsets.push_back(p->pts - p->dts);
  }
  EXPECT_EQ(previous_dts, 74 * step);
  bool reordered = false;
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(offsets[i + 25], offsets[i]) << i;
    EXPECT_EQ(offsets[i + 50], offsets[i]) << i;
    reordered = reordered || offsets[i] != offsets[0];
  }
  EXPECT_TRUE(reordered);
}

TEST_F(FileInputReaderTest, PositionFollowsTheOwnersWallClock) {
  const std::string file = Path("mpeg2.ts");
  ASSERT_TRUE(test::MakeVideoFixture(
      {"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "1", "-c:v", "mpeg2video", "-f", "mpegts", file}));
  FileInputReader reader(file, AVMEDIA_TYPE_VIDEO, 0, -1);
  AVRational time_base{};
  ASSERT_TRUE(reader.GetTimeBase(time_base));
  ASSERT_EQ(av_cmp_q(time_base, AVRational{1, 90000}), 0);
  reader.SetPositionMs(2000);
  EXPECT_EQ(reader.GetPositionMs(), 2000);
  AVPacketWrapperPtr packet;
  ASSERT_TRUE(reader.ReadPacket(packet));
  EXPECT_EQ(packet->Get()->dts, 180000);
}

TEST_F(FileInputReaderTest, MissingStreamOrFileFailsEveryCall) {
  const std::string file = Path("video.mp4");
  ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "0.2", file}));
  FileInputReader reader(file, AVMEDIA_TYPE_VIDEO, 3, -1);
  AVPacketWrapperPtr packet;
  AVRational time_base{};
  AVCodecID codec_id{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(reader.ReadPacket(packet));
    EXPECT_FALSE(reader.GetTimeBase(time_base));
    EXPECT_FALSE(reader.GetCodecId(codec_id));
  }
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "no stream found, " + file + " stream_id=3"), 1u);
  FileInputReader audio(file, AVMEDIA_TYPE_AUDIO, 0, -1);
  EXPECT_FALSE(audio.ReadPacket(packet));

  FileInputReader missing(Path("none.mp4"), AVMEDIA_TYPE_VIDEO, 0, -1);
  EXPECT_FALSE(missing.ReadPacket(packet));
  EXPECT_FALSE(missing.ReadPacket(packet));
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "failed to open stream " + Path("none.mp4")), 2u);
  // A file that appears later is picked up by the next call.
  std::filesystem::copy_file(file, Path("none.mp4"));
  EXPECT_TRUE(missing.ReadPacket(packet));
}

}  // namespace

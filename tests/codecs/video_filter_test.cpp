// Video filter chains in process: frames made in memory go through
// VideoFilter into x264, and what comes out is muxed into Matroska and read
// back by ffprobe.
#include "codecs/video_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/h264_encoder.h"
#include "codecs/video_chain_fixture.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"

namespace {

using test::CountingFrameWriter;
using test::KeepingPacketWriter;
using test::MakeFrame;

constexpr AVRational kTimeBase{1, 90000};

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

// An x264 encoder behind a frame counter, keeping what it writes.
struct EncodedOutput {
  EncodedOutput() : writer(std::make_shared<KeepingPacketWriter>()), encoder(std::make_shared<H264Encoder>(writer)) {
    encoder->SetName("app/out");
    encoder->SetParameters({{"preset", "ultrafast"}});
    counter = std::make_shared<CountingFrameWriter>(encoder);
  }
  std::shared_ptr<KeepingPacketWriter> writer;
  std::shared_ptr<H264Encoder> encoder;
  std::shared_ptr<CountingFrameWriter> counter;
};

// Adds A/53 side data holding the bytes.
void AddCaptions(const AVFrameWrapperPtr& frame, const std::vector<uint8_t>& bytes) {
  AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, bytes.size());
  ASSERT_NE(side, nullptr);
  std::memcpy(side->data, bytes.data(), bytes.size());
}

std::vector<uint8_t> CaptionsOf(const AVFrameWrapperPtr& frame) {
  const AVFrameSideData* side = AvUtilApi().av_frame_get_side_data(frame->frame, AV_FRAME_DATA_A53_CC);
  if (side == nullptr) return {};
  return std::vector<uint8_t>(side->data, side->data + side->size);
}

class VideoFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(libraries_.loaded()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Text() const { return log_.Text(); }

  test::MainLog log_;
  test::CodecLibraries libraries_;
  test::TempDir dir_;
};

TEST_F(VideoFilterTest, SplitScalesIntoTwoOutputsThatPlayAtTheirSizes) {
  auto filter = std::make_shared<VideoFilter>("[in]split=2[a][b];[a]scale=640:360[o1];[b]scale=320:180[o2]", 2);
  EncodedOutput first, second;
  filter->SetOutputWriters({{"o1", {first.counter}}, {"o2", {second.counter}}});
  VideoFilterInput input(filter, "in", true, "live/src");
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(input.Write(MakeFrame(1280, 720, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase)));
  }
  ASSERT_EQ(first.counter->frames.size(), 25u);
  ASSERT_EQ(second.counter->frames.size(), 25u);
  EXPECT_EQ(filter->GetOutputFrameDuration().num, 1);
  EXPECT_EQ(filter->GetOutputFrameDuration().den, 25);
  const std::vector<std::pair<EncodedOutput*, std::string>> outputs = {{&first, "640x360"}, {&second, "320x180"}};
  int index = 0;
  for (const auto& [output, size] : outputs) {
    ASSERT_TRUE(output->encoder->Flush());
    const AVFrameWrapperPtr& frame = output->counter->frames.back();
    EXPECT_EQ(std::to_string(frame->frame->width) + "x" + std::to_string(frame->frame->height), size);
    EXPECT_EQ(frame->frame_duration.den, 25);
    const std::string path = Path("out" + std::to_string(index++) + ".mkv");
    ASSERT_TRUE(output->writer->WriteMatroska(path, frame->frame->width, frame->frame->height, {25, 1}));
    const std::string probe =
        test::Probe({"-select_streams", "v:0", "-count_frames", "-show_entries",
                     "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", path});
    EXPECT_EQ(test::ProbeValues(probe, "codec_name"), std::vector<std::string>{"h264"}) << probe;
    EXPECT_EQ(test::ProbeValues(probe, "width")[0] + "x" + test::ProbeValues(probe, "height")[0], size);
    EXPECT_EQ(test::ProbeValues(probe, "nb_read_frames"), std::vector<std::string>{"25"}) << probe;
  }
}

TEST_F(VideoFilterTest, OverlayWaitsForItsSecondInputAndOutputsWithoutWritersArePulled) {
  // "unused" has no writers: its frames must still be pulled out.
  auto filter = std::make_shared<VideoFilter>("[i1][i2]overlay,split=2[o][unused]", 1);
  EncodedOutput out;
  filter->SetOutputWriters({{"o", {out.counter}}});
  VideoFilterInput main_input(filter, "i1", true, "live/main");
  VideoFilterInput logo(filter, "i2", false, "live/logo");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(main_input.Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase)));
  }
  EXPECT_FALSE(filter->IsConfigured());
  EXPECT_TRUE(out.counter->frames.empty());
  ASSERT_TRUE(logo.Write(MakeFrame(64, 64, AV_PIX_FMT_YUV420P, 2 * 3600, kTimeBase)));
  EXPECT_TRUE(filter->IsConfigured());
  for (int i = 3; i < 13; ++i) {
    ASSERT_TRUE(main_input.Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase)));
    ASSERT_TRUE(logo.Write(MakeFrame(64, 64, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase)));
  }
  // The frames written before the logo's first one never reached the graph.
  ASSERT_GE(out.counter->frames.size(), 8u);
  EXPECT_GE(out.counter->frames.front()->frame->pts, 3 * 3600);
  for (const AVFrameWrapperPtr& frame : out.counter->frames) EXPECT_EQ(frame->frame->width, 320);
  ASSERT_EQ(filter->GetOutputs().size(), 2u);
  for (const VideoFilterOutput& output : filter->GetOutputs())
    EXPECT_EQ(output.writers.empty(), output.name == "unused");
  ASSERT_TRUE(out.encoder->Flush());
  const std::string path = Path("overlay.mkv");
  ASSERT_TRUE(out.writer->WriteMatroska(path, 320, 240, {25, 1}));
  const std::string probe = test::Probe(
      {"-count_frames", "-show_entries", "stream=width,nb_read_frames", "-of", "default=noprint_wrappers=1", path});
  EXPECT_EQ(test::ProbeValues(probe, "width"), std::vector<std::string>{"320"}) << probe;
  EXPECT_EQ(test::ProbeValues(probe, "nb_read_frames"),
            std::vector<std::string>{std::to_string(out.counter->frames.size())});
}

TEST_F(VideoFilterTest, RunningGraphRefusesAnotherFrameSize) {
  auto filter = std::make_shared<VideoFilter>("[i1]scale=320:240[o]", 1);
  auto out = std::make_shared<CountingFrameWriter>();
  filter->SetOutputWriters({{"o", {out}}});
  VideoFilterInput input(filter, "i1", true, "live/src");
  const AVFrameWrapperPtr big = MakeFrame(1920, 1080, AV_PIX_FMT_YUV420P, 0, kTimeBase);
  const AVFrameWrapperPtr small = MakeFrame(1280, 720, AV_PIX_FMT_YUV420P, 3600, kTimeBase);
  EXPECT_TRUE(input.MatchesFrame(small));  // nothing recorded yet
  ASSERT_TRUE(input.Write(big));
  EXPECT_TRUE(input.MatchesFrame(big));
  EXPECT_FALSE(input.MatchesFrame(small));
  EXPECT_FALSE(input.Write(small));
  EXPECT_NE(Text().find("failed to change frame properties from 1920x1080/0 to 1280x720/0 on the fly for [i1]"),
            std::string::npos)
      << Text();
  EXPECT_EQ(out->frames.size(), 1u);

  // A new graph takes the new size after a rebind; the recorded size stays
  // until its first frame.
  auto rebuilt = std::make_shared<VideoFilter>("[i1]scale=320:240[o]", 1);
  rebuilt->SetOutputWriters({{"o", {out}}});
  input.Rebind(rebuilt);
  EXPECT_TRUE(input.MatchesFrame(small));
  ASSERT_TRUE(input.Write(small));
  EXPECT_EQ(out->frames.size(), 2u);
  EXPECT_FALSE(input.MatchesFrame(big));
}

TEST_F(VideoFilterTest, BufferSourceArguments) {
  EXPECT_EQ(MakeBufferSourceArguments(1920, 1080, AV_PIX_FMT_YUV420P, {1, 90000}, {1, 25}),
            "video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1:frame_rate=25/1");
  EXPECT_EQ(MakeBufferSourceArguments(640, 360, AV_PIX_FMT_NV12, {1, 1000}, {1001, 30000}),
            "video_size=640x360:pix_fmt=23:time_base=1/1000:pixel_aspect=1/1:frame_rate=30000/1001");
  EXPECT_EQ(MakeBufferSourceArguments(640, 360, AV_PIX_FMT_YUV420P, {1, 1000}, {0, 0}),
            "video_size=640x360:pix_fmt=0:time_base=1/1000:pixel_aspect=1/1");
}

struct BuildFailure {
  std::string chain;
  std::string input;
  std::string message;
};

TEST_F(VideoFilterTest, ChainsThatCannotBeBuiltAreReported) {
  const std::vector<BuildFailure> cases = {
      {"[in]scale=foo=bar:[o", "in", "failed to parse filter graph: [in]scale=foo=bar:[o"},
      {"[in]scale=320:240[o]", "other", "failed to get filter input=other from filter=[in]scale=320:240[o], stream=s"},
      {"[in]scale=320:240", "in", "failed to link unnamed filter output: [in]scale=320:240"},
  };
  for (const BuildFailure& c : cases) {
    SCOPED_TRACE(c.chain);
    auto filter = std::make_shared<VideoFilter>(c.chain, 1);
    VideoFilterInput input(filter, c.input, true, "s");
    EXPECT_FALSE(input.Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, kTimeBase)));
    EXPECT_NE(Text().find(c.message), std::string::npos) << Text();
  }
}

TEST_F(VideoFilterTest, ForwardedItemsRideOnTheNextOutputFrame) {
  auto filter = std::make_shared<VideoFilter>("[in]fps=12.5[o]", 1);
  auto out = std::make_shared<CountingFrameWriter>();
  filter->SetOutputWriters({{"o", {out}}});
  VideoFilterInput input(filter, "in", true, "s");
  for (int i = 0; i < 20; ++i) {
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase);
    frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(i));
    ASSERT_TRUE(input.Write(frame));
  }
  ASSERT_GE(out->frames.size(), 8u);
  // Every item reaches exactly one output frame, in order.
  std::vector<int64_t> seen;
  for (const AVFrameWrapperPtr& frame : out->frames) {
    for (const BaseForwardItemPtr& item : frame->forward_items) {
      seen.push_back(std::static_pointer_cast<SeiTimecodeItem>(item)->time);
    }
  }
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i));
  // The sink's rate is the output frame duration once known.
  EXPECT_EQ(out->frames.back()->frame_duration.num, 2);
  EXPECT_EQ(out->frames.back()->frame_duration.den, 25);
}

TEST_F(VideoFilterTest, CaptionsOfDroppedFramesTravelOnTheNextOutputFrame) {
  SetConfig("video_filter_preserve_cc_enabled", "true");
  auto filter = std::make_shared<VideoFilter>("[in]fps=12.5[o]", 1);
  auto out = std::make_shared<CountingFrameWriter>();
  filter->SetOutputWriters({{"o", {out}}});
  VideoFilterInput input(filter, "in", true, "live/cc");
  std::vector<uint8_t> all;
  std::vector<AVFrameWrapperPtr> inputs;
  for (int i = 0; i < 20; ++i) {
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase);
    const std::vector<uint8_t> triplet = {0xFC, static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i)};
    AddCaptions(frame, triplet);
    all.insert(all.end(), triplet.begin(), triplet.end());
    inputs.push_back(frame);
    ASSERT_TRUE(input.Write(frame));
  }
  // The input frames keep their own captions: the graph got clones.
  for (const AVFrameWrapperPtr& frame : inputs) EXPECT_EQ(CaptionsOf(frame).size(), 3u);
  ASSERT_GE(out->frames.size(), 8u);
  std::vector<uint8_t> collected;
  for (size_t i = 1; i < out->frames.size(); ++i) {
    const std::vector<uint8_t> bytes = CaptionsOf(out->frames[i]);
    // Half the rate: each output frame stands for two input frames.
    EXPECT_EQ(bytes.size(), 6u) << i;
  }
  for (const AVFrameWrapperPtr& frame : out->frames) {
    const std::vector<uint8_t> bytes = CaptionsOf(frame);
    collected.insert(collected.end(), bytes.begin(), bytes.end());
  }
  // Nothing lost or repeated, in order, up to what the graph still holds.
  ASSERT_LE(collected.size(), all.size());
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + collected.size()), collected);
  EXPECT_GE(collected.size(), all.size() - 6);
}

TEST_F(VideoFilterTest, CaptionsBeyondTheLimitBetweenTwoOutputFramesAreDropped) {
  SetConfig("video_filter_preserve_cc_enabled", "true");
  // One output frame per four input frames: three frames of 400 bytes
  // already pass the 1000-byte default between two output frames.
  auto filter = std::make_shared<VideoFilter>("[in]fps=6.25[o]", 1);
  auto out = std::make_shared<CountingFrameWriter>();
  filter->SetOutputWriters({{"o", {out}}});
  VideoFilterInput input(filter, "in", true, "live/cc");
  for (int i = 0; i < 12; ++i) {
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, kTimeBase);
    AddCaptions(frame, std::vector<uint8_t>(400, static_cast<uint8_t>(i)));
    ASSERT_TRUE(input.Write(frame));
  }
  EXPECT_NE(Text().find("failed to alloc subtitles buffer f='[in]fps=6.25[o]', size="), std::string::npos) << Text();
  EXPECT_NE(Text().find(", stream=live/cc"), std::string::npos);
  for (const AVFrameWrapperPtr& frame : out->frames) EXPECT_LE(CaptionsOf(frame).size(), 1000u);
}

}  // namespace

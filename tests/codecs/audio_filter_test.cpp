// Audio filter chains on Debian's libavfilter: the samples that come out,
// graphs with several inputs and outputs, forwarded items, and the errors an
// operator's filter text or a changing input runs into.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "codecs/audio_filter.h"
#include "support/main_log.h"

namespace {

AVFrameWrapperPtr Sine(int64_t index, int32_t channels = 2, int32_t rate = 48000) {
  return test::SineFrame(1024, rate, channels, index * 1024, index * 1024, AVRational{1, rate});
}

double Rms(const std::vector<AVFrameWrapperPtr>& frames) {
  double sum = 0;
  int64_t count = 0;
  for (const AVFrameWrapperPtr& wrapper : frames) {
    const AVFrame* frame = wrapper->frame;
    EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
    for (int32_t c = 0; c < GetFrameChannels(frame); ++c) {
      const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
      for (int32_t i = 0; i < frame->nb_samples; ++i) sum += static_cast<double>(plane[i]) * plane[i];
      count += frame->nb_samples;
    }
  }
  return count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

int64_t Samples(const std::vector<AVFrameWrapperPtr>& frames) {
  int64_t total = 0;
  for (const AVFrameWrapperPtr& frame : frames) total += frame->frame->nb_samples;
  return total;
}

}  // namespace

TEST(AudioFilter, VolumeHalvesTheLevel) {
  test::LoadCodecLibraries();
  auto filter = std::make_shared<AudioFilter>("[in]volume=0.5[out]", -1);
  auto out = std::make_shared<test::RecordingFrameWriter>();
  filter->SetOutputWriters({{"out", {out}}});
  AudioFilterInput input(filter, "in", "live/x");
  std::vector<AVFrameWrapperPtr> sent;
  for (int64_t i = 0; i < 20; ++i) {
    sent.push_back(Sine(i));
    ASSERT_TRUE(input.Write(sent.back()));
  }
  ASSERT_TRUE(filter->IsConfigured());
  ASSERT_FALSE(out->frames.empty());
  EXPECT_EQ(out->frames.front()->time_base.den, 48000);
  EXPECT_NEAR(Rms(out->frames) / Rms(sent), 0.5, 0.01);
  // The input frames themselves are not touched by the graph.
  EXPECT_NEAR(Rms(sent), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(AudioFilter, AMixWaitsForBothInputsAndDropsTheEarlyFrames) {
  test::LoadCodecLibraries();
  auto filter = std::make_shared<AudioFilter>("[a][b]amix=inputs=2[out]", -1);
  auto out = std::make_shared<test::RecordingFrameWriter>();
  filter->SetOutputWriters({{"out", {out}}});
  AudioFilterInput a(filter, "a", "live/a");
  AudioFilterInput b(filter, "b", "live/b");
  for (int64_t i = 0; i < 5; ++i) ASSERT_TRUE(a.Write(Sine(i)));
  EXPECT_FALSE(filter->IsConfigured());
  EXPECT_TRUE(out->frames.empty());
  for (int64_t i = 5; i < 25; ++i) {
    ASSERT_TRUE(b.Write(Sine(i)));
    ASSERT_TRUE(a.Write(Sine(i)));
  }
  ASSERT_TRUE(filter->IsConfigured());
  ASSERT_FALSE(out->frames.empty());
  // The five early frames of "a" never reached the graph: no more than
  // what both inputs wrote afterwards comes out.
  EXPECT_LE(Samples(out->frames), 20 * 1024);
  EXPECT_GE(out->frames.front()->frame->pts, 5 * 1024);
}

TEST(AudioFilter, ASplitWritesEveryFrameAndItsItemsToBothOutputs) {
  test::LoadCodecLibraries();
  auto filter = std::make_shared<AudioFilter>("[in]asplit=2[o1][o2]", -1);
  auto first = std::make_shared<test::RecordingFrameWriter>();
  auto second = std::make_shared<test::RecordingFrameWriter>();
  auto second_too = std::make_shared<test::RecordingFrameWriter>();
  filter->SetOutputWriters({{"o1", {first}}, {"o2", {second, second_too}}});
  AudioFilterInput input(filter, "in", "live/x");
  for (int64_t i = 0; i < 10; ++i) {
    AVFrameWrapperPtr frame = Sine(i);
    frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(1000 + i));
    ASSERT_TRUE(input.Write(frame));
  }
  ASSERT_EQ(first->frames.size(), 10u);
  ASSERT_EQ(second->frames.size(), 10u);
  ASSERT_EQ(second_too->frames.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(first->frames[i]->frame->pts, static_cast<int64_t>(i) * 1024);
    EXPECT_EQ(second->frames[i]->frame->pts, static_cast<int64_t>(i) * 1024);
    EXPECT_EQ(second->frames[i], second_too->frames[i]);
    EXPECT_EQ(FindSeiTimecodeItem(*first->frames[i]), 1000 + static_cast<int64_t>(i));
    EXPECT_EQ(FindSeiTimecodeItem(*second->frames[i]), 1000 + static_cast<int64_t>(i));
  }
}

TEST(AudioFilter, AnOutputNobodyAskedForIsPulledAndDropped) {
  test::LoadCodecLibraries();
  auto filter = std::make_shared<AudioFilter>("[in]asplit=2[o1][o2]", -1);
  auto first = std::make_shared<test::RecordingFrameWriter>();
  filter->SetOutputWriters({{"o1", {first}}, {"unused", {first}}});
  AudioFilterInput input(filter, "in", "live/x");
  for (int64_t i = 0; i < 300; ++i) ASSERT_TRUE(input.Write(Sine(i)));
  EXPECT_EQ(first->frames.size(), 300u);

  // Writers given later reach the existing outputs.
  auto late = std::make_shared<test::RecordingFrameWriter>();
  filter->SetOutputWriters({{"o2", {late}}});
  ASSERT_TRUE(input.Write(Sine(300)));
  EXPECT_EQ(first->frames.size(), 300u);
  EXPECT_EQ(late->frames.size(), 1u);
}

TEST(AudioFilter, BadFilterTextsAndChangedFramesFailWithTheirMessages) {
  test::MainLog log;
  test::LoadCodecLibraries();
  struct Case {
    const char* chain;
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"[in]nosuchfilter[out]", "in", "failed to parse filter graph: [in]nosuchfilter[out]"},
      {"[in]volume=0.5[out]", "other", "failed to get filter input=other from filter=[in]volume=0.5[out], stream=s"},
      {"[in]volume=0.5", "in", "failed to link unnamed filter output: [in]volume=0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    auto filter = std::make_shared<AudioFilter>(c.chain, 1);
    AudioFilterInput input(filter, c.input, "s");
    EXPECT_FALSE(input.Write(Sine(0)));
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
  }

  // Without the on-the-fly setting a changed frame reaches the old source,
  // which refuses it; MatchesFrame is how the filter thread tells first.
  auto filter = std::make_shared<AudioFilter>("[in]volume=0.5[out]", 1);
  filter->SetOutputWriters({{"out", {std::make_shared<test::RecordingFrameWriter>()}}});
  AudioFilterInput input(filter, "in", "live/x");
  EXPECT_TRUE(input.MatchesFrame(Sine(0, 1)));  // nothing recorded yet
  ASSERT_TRUE(input.Write(Sine(0)));
  EXPECT_TRUE(input.MatchesFrame(Sine(1)));
  EXPECT_FALSE(input.MatchesFrame(Sine(1, 1)));
  EXPECT_FALSE(input.MatchesFrame(Sine(1, 2, 44100)));
  EXPECT_FALSE(input.Write(Sine(1, 1)));
  EXPECT_NE(log.Text().find("failed to add frame to filtergraph f='[in]volume=0.5[out]', stream=live/x"),
            std::string::npos)
      << log.Text();
}

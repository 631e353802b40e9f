// The video and audio scenario sets with recording threads: which
// decoders, filters and encoders an element list makes, how two sets share
// an encoder, which element claims an output name, how decoder sources and
// resolution filters are chosen, and what reaping and stopping release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario_set_fixture.h"
#include "support/main_log.h"

namespace {

using test::CountLines;
using test::Elements;
using test::HasLine;
using test::LineIndex;
using test::SetPair;
using test::Stream;

const StreamOverrideTable kNoOverrides;

// A direct element: one input, one output, no filter chain.
std::string Direct(const std::string& id, const std::string& input, const std::string& output, bool video = true,
                   const std::string& hash = "1", const std::string& extra_input = "") {
  const std::string slash = input.substr(input.find('/') + 1);
  const std::string app = input.substr(0, input.find('/'));
  return "{\"id\":\"" + id + "\",\"hash\":\"" + hash + "\",\"inputs\":[{\"id\":\"i\",\"app\":\"" + app +
         "\",\"stream\":\"" + slash + "\"" + extra_input + "}],\"outputs\":[{\"id\":\"o\",\"stream\":\"" + output +
         "\",\"codec\":\"" + (video ? "h264\",\"encoder\":\"x264\"" : "AAC\",\"encoder\":\"FFmpeg\"") + "}]}";
}

std::string Filter(const std::string& id, const std::string& input, const std::vector<std::string>& outputs,
                   const std::string& hash = "1") {
  std::string text = "{\"id\":\"" + id + "\",\"hash\":\"" + hash +
                     "\",\"filterchain\":\"[in]split[a][b]\",\"inputs\":[{\"id\":\"in\",\"app\":\"" +
                     input.substr(0, input.find('/')) + "\",\"stream\":\"" + input.substr(input.find('/') + 1) +
                     "\"}],\"outputs\":[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i != 0) text += ",";
    text += "{\"id\":\"o" + std::to_string(i) + "\",\"stream\":\"" + outputs[i] +
            "\",\"codec\":\"h264\",\"encoder\":\"x264\"}";
  }
  return text + "]}";
}

std::string Passthrough(const std::string& id, const std::string& input, const std::string& out_app,
                        const std::string& out_stream) {
  return "{\"id\":\"" + id + "\",\"hash\":\"1\",\"passthrough\":true,\"inputs\":[{\"id\":\"i\",\"app\":\"" +
         input.substr(0, input.find('/')) + "\",\"stream\":\"" + input.substr(input.find('/') + 1) +
         "\"}],\"outputs\":[{\"id\":\"o\",\"app\":\"" + out_app + "\",\"stream\":\"" + out_stream + "\"}]}";
}

std::string List(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (size_t i = 0; i < elements.size(); ++i) text += (i ? "," : "") + elements[i];
  return text + "]";
}

TEST(TranscoderScenarioSet, VideoAndAudioElementsShareOneEncoderUntilBothAreGone) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  sets.video.ApplyScenarios({cam}, Elements(List({Direct("v", "live/cam", "cam_out")})), kNoOverrides, kNoOverrides);
  sets.audio.ApplyScenarios({cam}, Elements(List({Direct("a", "live/cam", "cam_out", false)})), kNoOverrides,
                            kNoOverrides);
  sets.StartAll();
  auto& journal = sets.journal();
  EXPECT_EQ(CountLines(journal, "make encoder live/cam_out"), 1u);
  EXPECT_EQ(CountLines(journal, "register live/cam_out"), 1u);
  ASSERT_EQ(sets.encoders->size(), 1u);
  const LiveStreamBufferUsageInfo& entry = sets.encoders->at("live/cam_out");
  EXPECT_EQ(entry.video_user, "v");
  EXPECT_EQ(entry.audio_user, "a");
  EXPECT_EQ(entry.user_count, 2u);
  EXPECT_TRUE(HasLine(journal, "video encoder live/cam_out o"));
  EXPECT_TRUE(HasLine(journal, "audio encoder live/cam_out o"));
  // Encoders start before the decoders that feed them.
  EXPECT_LT(LineIndex(journal, "start encoder live/cam_out"), LineIndex(journal, "start vdec live/cam"));
  EXPECT_LT(LineIndex(journal, "start vdec live/cam"), LineIndex(journal, "start adec live/cam"));

  // Without the video element only the video track goes.
  sets.video.ApplyScenarios({cam}, {}, kNoOverrides, kNoOverrides);
  EXPECT_TRUE(HasLine(journal, "video encoder live/cam_out off"));
  EXPECT_FALSE(HasLine(journal, "unregister live/cam_out"));
  EXPECT_FALSE(HasLine(journal, "stop encoder live/cam_out"));
  EXPECT_TRUE(HasLine(journal, "stop vdec live/cam"));
  EXPECT_EQ(sets.video.GetDecoderCount(), 0u);
  ASSERT_EQ(sets.encoders->count("live/cam_out"), 1u);
  EXPECT_EQ(sets.encoders->at("live/cam_out").user_count, 1u);
  // The audio decoder still shares the input's context.
  EXPECT_EQ(sets.switches->count("live/cam"), 1u);

  sets.audio.ApplyScenarios({cam}, {}, kNoOverrides, kNoOverrides);
  EXPECT_TRUE(HasLine(journal, "unregister live/cam_out"));
  EXPECT_TRUE(HasLine(journal, "stop encoder live/cam_out"));
  EXPECT_TRUE(sets.encoders->empty());
  EXPECT_TRUE(sets.switches->empty());
}

TEST(TranscoderScenarioSet, TwoElementsOnOneInputShareOneDecoderWithTheFirstElementsSettings) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  sets.video.ApplyScenarios({cam},
                            Elements(List({Direct("first", "live/cam", "one", true, "1",
                                                  ",\"decoder\":\"NVENC\",\"gpu\":\"1\",\"threads\":\"2\""),
                                           Direct("second", "live/cam", "two", true, "1", ",\"threads\":\"8\"")})),
                            kNoOverrides, kNoOverrides);
  EXPECT_EQ(CountLines(sets.journal(), "make vdec live/cam live/cam"), 1u);
  ASSERT_EQ(sets.video.GetDecoderRequests().size(), 1u);
  const DecoderRequest& request = sets.video.GetDecoderRequests().at("live/cam");
  EXPECT_EQ(request.frame_buffers.size(), 2u);
  const ParameterMap expected = {{"decoder", "NVENC"}, {"gpu", "1"}, {"deinterlacing", ""},
                                 {"forward_cea708", "false"}, {"threads", "2"}};
  EXPECT_EQ(request.params, expected);
  auto decoder = sets.factory->Decoder("vdec live/cam");
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->outputs.size(), 2u);
  EXPECT_EQ(decoder->setup.params, expected);

  // Dropping one consumer hands the decoder the smaller list.
  sets.video.ApplyScenarios({cam}, Elements(List({Direct("second", "live/cam", "two", true, "1",
                                                         ",\"threads\":\"8\"")})),
                            kNoOverrides, kNoOverrides);
  EXPECT_TRUE(HasLine(sets.journal(), "outputs vdec live/cam 1"));
  EXPECT_EQ(CountLines(sets.journal(), "make vdec live/cam live/cam"), 1u);
}

TEST(TranscoderScenarioSet, AnEncoderThatEndsWithBothTracksIsReleasedByBothSetsAndMadeAgain) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  const auto video = Elements(List({Filter("ladder", "live/cam", {"cam_720p"})}));
  const auto audio = Elements(List({Direct("a", "live/cam", "cam_720p", false)}));
  sets.video.ApplyScenarios({cam}, video, kNoOverrides, kNoOverrides);
  sets.audio.ApplyScenarios({cam}, audio, kNoOverrides, kNoOverrides);
  sets.StartAll();
  auto encoder = sets.factory->Encoder("encoder live/cam_720p");
  ASSERT_NE(encoder, nullptr);
  EXPECT_FALSE(sets.video.ReapStopped());
  EXPECT_FALSE(sets.audio.ReapStopped());

  encoder->finished = true;
  auto& journal = sets.journal();
  EXPECT_TRUE(sets.video.ReapStopped());
  EXPECT_FALSE(HasLine(journal, "join encoder live/cam_720p"));
  EXPECT_FALSE(HasLine(journal, "unregister live/cam_720p"));
  EXPECT_EQ(sets.encoders->at("live/cam_720p").user_count, 1u);
  EXPECT_TRUE(sets.audio.ReapStopped());
  EXPECT_EQ(CountLines(journal, "join encoder live/cam_720p"), 1u);
  EXPECT_TRUE(HasLine(journal, "unregister live/cam_720p"));
  EXPECT_TRUE(sets.encoders->empty());
  // The filter still runs; it only lost its output.
  EXPECT_FALSE(HasLine(journal, "stop vfilter ladder"));

  // The unchanged lists again: a new encoder with both tracks.
  sets.video.ApplyScenarios({cam}, video, kNoOverrides, kNoOverrides);
  sets.audio.ApplyScenarios({cam}, audio, kNoOverrides, kNoOverrides);
  EXPECT_EQ(CountLines(journal, "make encoder live/cam_720p"), 2u);
  EXPECT_EQ(CountLines(journal, "register live/cam_720p"), 2u);
  EXPECT_TRUE(HasLine(journal, "filter outputs vfilter ladder 1"));
  EXPECT_EQ(CountLines(journal, "make vfilter ladder"), 1u);
  ASSERT_EQ(sets.encoders->count("live/cam_720p"), 1u);
  EXPECT_EQ(sets.encoders->at("live/cam_720p").user_count, 2u);
}

TEST(TranscoderScenarioSet, OutputNamesGoToFilterThenPassthroughThenDirectElements) {
  struct Case {
    const char* name;
    std::vector<std::string> elements;
    const char* winner_line;  // how the winner drives the output's track
    size_t filters;
  };
  // Each element names live/x; list order puts the winner last.
  const std::vector<Case> cases = {
      {"filter first",
       {Direct("d", "live/cam", "x"), Passthrough("p", "live/cam", "live", "x"), Filter("f", "live/cam", {"x"})},
       "video encoder live/x o0", 1},
      {"passthrough before direct",
       {Direct("d", "live/cam", "x"), Passthrough("p", "live/cam", "live", "x")},
       "video encoder live/x passthrough live/cam", 0},
      {"earlier direct", {Direct("d1", "live/cam", "x"), Direct("d2", "live/cam", "x")}, "video encoder live/x o", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPair sets;
    const auto cam = Stream("live", "cam");
    sets.video.ApplyScenarios({cam}, Elements(List(c.elements)), kNoOverrides, kNoOverrides);
    auto& journal = sets.journal();
    EXPECT_EQ(CountLines(journal, "make encoder live/x"), 1u);
    EXPECT_EQ(CountLines(journal, "register live/x"), 1u);
    // The winner is the only one that configured the track.
    size_t configured = 0;
    for (const std::string& line : journal) configured += line.rfind("video encoder live/x", 0) == 0;
    EXPECT_EQ(configured, 1u);
    EXPECT_TRUE(HasLine(journal, c.winner_line));
    EXPECT_EQ(sets.video.GetFilterCount(), c.filters);
  }
}

TEST(TranscoderScenarioSet, AFilterWhoseNamesAreAllClaimedMakesNoThread) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  const auto other = Stream("live", "other");
  sets.video.ApplyScenarios(
      {cam, other},
      Elements(List({Filter("f1", "live/cam", {"x", "y"}), Filter("f2", "live/other", {"x", "y", "x"})})),
      kNoOverrides, kNoOverrides);
  auto& journal = sets.journal();
  EXPECT_TRUE(HasLine(journal, "make vfilter f1"));
  EXPECT_FALSE(HasLine(journal, "make vfilter f2"));
  EXPECT_EQ(sets.video.GetDecoderRequests().count("live/other"), 0u);
  EXPECT_EQ(sets.video.GetDecoderCount(), 1u);
  // One output of a filter that expands twice to one name is made once.
  sets.video.ApplyScenarios({cam}, Elements(List({Filter("f3", "live/cam", {"z", "z"})})), kNoOverrides,
                            kNoOverrides);
  auto f3 = sets.factory->Filter("vfilter f3");
  ASSERT_NE(f3, nullptr);
  EXPECT_EQ(f3->setup.outputs.size(), 1u);
  EXPECT_EQ(CountLines(journal, "make encoder live/z"), 1u);
}

TEST(TranscoderScenarioSet, ARunningFilterIsToldOnlyWhenItsOutputsChange) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  sets.video.ApplyScenarios({cam}, Elements(List({Filter("f", "live/cam", {"a", "b"}, "1")})), kNoOverrides,
                            kNoOverrides);
  auto& journal = sets.journal();
  // A new hash with the same outputs: nothing to tell.
  sets.video.ApplyScenarios({cam}, Elements(List({Filter("f", "live/cam", {"a", "b"}, "2")})), kNoOverrides,
                            kNoOverrides);
  EXPECT_FALSE(HasLine(journal, "filter outputs vfilter f 2"));
  EXPECT_EQ(CountLines(journal, "make vfilter f"), 1u);
  // One output replaced: the kept one stays, the new one is made, the old
  // one released.
  sets.video.ApplyScenarios({cam}, Elements(List({Filter("f", "live/cam", {"a", "c"}, "3")})), kNoOverrides,
                            kNoOverrides);
  EXPECT_TRUE(HasLine(journal, "filter outputs vfilter f 2"));
  EXPECT_EQ(CountLines(journal, "make vfilter f"), 1u);
  EXPECT_EQ(CountLines(journal, "make encoder live/a"), 1u);
  EXPECT_TRUE(HasLine(journal, "unregister live/b"));
  EXPECT_TRUE(HasLine(journal, "register live/c"));
}

TEST(TranscoderScenarioSet, AnApplicationWideInputMakesOneOutputAndDecoderPerMatchingStream) {
  SetPair sets;
  const auto a = Stream("live", "a", 1280, 720);
  const auto b = Stream("live", "b", 640, 360);
  const auto other = Stream("other", "c", 1280, 720);
  const std::string element =
      "{\"id\":\"all\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\",\"filter\":{\"width\":1280,"
      "\"height\":720,\"mode\":3}}],\"outputs\":[{\"id\":\"o\",\"stream\":\"{STREAM}_sd\",\"codec\":\"h264\","
      "\"encoder\":\"x264\"}]}";
  sets.video.ApplyScenarios({a, b, other}, Elements(List({element})), kNoOverrides, kNoOverrides);
  auto& journal = sets.journal();
  EXPECT_TRUE(HasLine(journal, "register live/a_sd"));
  EXPECT_TRUE(HasLine(journal, "make vdec live/a live/a"));
  EXPECT_FALSE(HasLine(journal, "register live/b_sd"));
  EXPECT_FALSE(HasLine(journal, "register other/c_sd"));
  EXPECT_EQ(sets.video.GetDecoderCount(), 1u);

  // b grows into the filter, a falls out of it.
  a->SetResolution(320, 240);
  b->SetResolution(1920, 1080);
  sets.video.ApplyScenarios({a, b, other}, Elements(List({element})), kNoOverrides, kNoOverrides);
  EXPECT_TRUE(HasLine(journal, "unregister live/a_sd"));
  EXPECT_TRUE(HasLine(journal, "stop vdec live/a"));
  EXPECT_TRUE(HasLine(journal, "register live/b_sd"));
  EXPECT_TRUE(HasLine(journal, "make vdec live/b live/b"));
  EXPECT_EQ(sets.video.GetDecoderCount(), 1u);
}

TEST(TranscoderScenarioSet, ResolutionFiltersAdmitByModeAndLogWhatTheyFilter) {
  test::MainLog log(kLogDebug);
  struct Case {
    int mode;
    uint64_t width, height;  // of the filter
    bool allowed;            // for a 1280x720 stream
    const char* line;        // logged when filtered
  };
  const Case cases[] = {
      {0, 1920, 1080, true, ""},
      {0, 1280, 1080, false, "input filtered as stream resolution=1280x720 is '>=' 1280x1080 for [live/s0]"},
      {1, 1280, 720, true, ""},
      {1, 0, 700, false, "input filtered as stream resolution=1280x720 is '>' 0x700 for [live/s1]"},
      {2, 1280, 0, true, ""},
      {2, 1280, 721, false, "input filtered as stream resolution=1280x720 is '!=' 1280x721 for [live/s2]"},
      {3, 1280, 720, true, ""},
      {3, 1281, 0, false, "input filtered as resolution=1280x720 is '<' 1281x0 for [live/s3]"},
      {4, 1279, 0, true, ""},
      {4, 1280, 719, false, "input filtered as resolution=1280x720 is '<=' 1280x719 for [live/s4]"},
      {9, 5000, 5000, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto stream = Stream("live", "s" + std::to_string(c.mode), 1280, 720);
    EXPECT_EQ(IsInputAllowedByResolution(*stream, ScenarioInputFilter{c.width, c.height, c.mode}), c.allowed);
    if (!c.allowed) {
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    }
  }
  // No size yet: not allowed, without a line; no filter allows all.
  const auto unknown = Stream("live", "unknown");
  EXPECT_FALSE(IsInputAllowedByResolution(*unknown, ScenarioInputFilter{1, 1, kFilterGEQ}));
  EXPECT_TRUE(IsInputAllowedByResolution(*unknown, ScenarioInputFilter{0, 0, kFilterEQ}));
  EXPECT_EQ(log.Text().find("[live/unknown]"), std::string::npos);

  // A second, filtered input whose stream is not there.
  SetPair sets;
  const std::string element =
      "{\"id\":\"mix\",\"hash\":\"1\",\"filterchain\":\"[m][x]overlay\",\"inputs\":[{\"id\":\"m\",\"app\":"
      "\"live\",\"stream\":\"y\"},{\"id\":\"x\",\"app\":\"live\",\"stream\":\"x\",\"filter\":{\"width\":640,"
      "\"height\":360,\"mode\":3}}],\"outputs\":[{\"id\":\"o\",\"stream\":\"mixed\",\"codec\":\"h264\","
      "\"encoder\":\"x264\"}]}";
  sets.video.ApplyScenarios({Stream("live", "y", 1280, 720)}, Elements(List({element})), kNoOverrides, kNoOverrides);
  EXPECT_NE(log.Text().find("failed to get stream resolution for [live/x]"), std::string::npos);
  EXPECT_TRUE(sets.encoders->empty());
}

TEST(TranscoderScenarioSet, PassthroughOutputsAreNamedAsConfigured) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  sets.video.ApplyScenarios({cam}, Elements(List({Passthrough("p", "live/cam", "live", "{STREAM}")})), kNoOverrides,
                            kNoOverrides);
  auto& journal = sets.journal();
  EXPECT_TRUE(HasLine(journal, "register live/{STREAM}"));
  EXPECT_TRUE(HasLine(journal, "video encoder live/{STREAM} passthrough live/cam"));
  EXPECT_EQ(sets.video.GetPassthroughCount(), 1u);
  EXPECT_EQ(sets.video.GetDecoderCount(), 0u);

  // A new source object under the same name re-points the track.
  const auto again = Stream("live", "cam");
  sets.video.ApplyScenarios({again}, Elements(List({Passthrough("p", "live/cam", "live", "{STREAM}")})),
                            kNoOverrides, kNoOverrides);
  EXPECT_EQ(CountLines(journal, "video encoder live/{STREAM} passthrough live/cam"), 2u);
  EXPECT_EQ(CountLines(journal, "make encoder live/{STREAM}"), 1u);
  EXPECT_EQ(sets.video.GetPassthroughCount(), 1u);

  // Gone from the list: its only track, so the output goes.
  sets.video.ApplyScenarios({again}, {}, kNoOverrides, kNoOverrides);
  EXPECT_TRUE(HasLine(journal, "unregister live/{STREAM}"));
  EXPECT_TRUE(HasLine(journal, "stop encoder live/{STREAM}"));
}

TEST(TranscoderScenarioSet, ATrackTakenOverByAnotherElementIsLeftAlone) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  sets.video.ApplyScenarios({cam}, Elements(List({Direct("old", "live/cam", "x")})), kNoOverrides, kNoOverrides);
  sets.video.ApplyScenarios({cam}, Elements(List({Direct("new", "live/cam", "x")})), kNoOverrides, kNoOverrides);
  auto& journal = sets.journal();
  EXPECT_EQ(CountLines(journal, "make encoder live/x"), 1u);
  EXPECT_FALSE(HasLine(journal, "unregister live/x"));
  EXPECT_FALSE(HasLine(journal, "stop encoder live/x"));
  EXPECT_FALSE(HasLine(journal, "video encoder live/x off"));
  ASSERT_EQ(sets.encoders->count("live/x"), 1u);
  EXPECT_EQ(sets.encoders->at("live/x").video_user, "new");
  EXPECT_EQ(sets.encoders->at("live/x").user_count, 1u);
  EXPECT_EQ(sets.video.GetOutputBindingCount(), 1u);
  // The decoder keeps running for the new binding.
  EXPECT_EQ(CountLines(journal, "make vdec live/cam live/cam"), 1u);
  EXPECT_FALSE(HasLine(journal, "stop vdec live/cam"));
}

TEST(TranscoderScenarioSet, DecodersReadTheEmergencyThenTheOwnThenTheNormalSource) {
  const auto cam = Stream("live", "cam");
  const auto backup = Stream("live", "backup");
  const auto alarm = Stream("live", "alarm");
  StreamOverrideTable normal;
  normal.by_key["live/cam"] = backup;
  StreamOverrideTable emergency;
  emergency.by_app["live"] = alarm;
  struct Case {
    const char* name;
    bool own;
    bool with_normal;
    bool with_emergency;
    const char* made;  // the journal line of the new decoder, empty: none
  };
  const Case cases[] = {
      {"emergency wins", true, true, true, "make vdec live/cam live/alarm replacement"},
      {"own stream", true, true, false, "make vdec live/cam live/cam"},
      {"normal replacement", false, true, false, "make vdec live/cam live/backup replacement"},
      {"nothing", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPair sets;
    std::vector<RtmpStreamBufferPtr> streams;
    if (c.own) streams.push_back(cam);
    sets.video.ApplyScenarios(streams, Elements(List({Direct("v", "live/cam", "out")})),
                              c.with_normal ? normal : kNoOverrides, c.with_emergency ? emergency : kNoOverrides);
    if (*c.made != 0) {
      EXPECT_TRUE(HasLine(sets.journal(), c.made));
      EXPECT_EQ(sets.video.GetDecoderCount(), 1u);
      ASSERT_EQ(sets.switches->count("live/cam"), 1u);
    } else {
      EXPECT_EQ(sets.video.GetDecoderCount(), 0u);
      // Neither a stream nor a replacement: the element is not admitted.
      EXPECT_TRUE(sets.encoders->empty());
    }
  }

  // A running decoder follows the source: away to the replacement and back.
  SetPair sets;
  const auto elements = Elements(List({Direct("v", "live/cam", "out")}));
  sets.video.ApplyScenarios({cam}, elements, normal, kNoOverrides);
  sets.video.ApplyScenarios({}, elements, normal, kNoOverrides);
  sets.video.ApplyScenarios({cam}, elements, normal, kNoOverrides);
  sets.video.ApplyScenarios({}, elements, kNoOverrides, kNoOverrides);
  auto& journal = sets.journal();
  EXPECT_EQ(CountLines(journal, "make vdec live/cam live/cam"), 1u);
  EXPECT_LT(LineIndex(journal, "source vdec live/cam live/backup replacement"),
            LineIndex(journal, "source vdec live/cam live/cam own"));
  // No source at all: the decoder and the output go.
  EXPECT_TRUE(HasLine(journal, "stop vdec live/cam"));
  EXPECT_TRUE(HasLine(journal, "unregister live/out"));
  EXPECT_TRUE(sets.switches->empty());
}

TEST(TranscoderScenarioSet, RefusedOutputsAndNdiOutputsAreGivenUpAndTriedAgain) {
  test::MainLog log(kLogError);
  SetPair sets;
  const auto cam = Stream("live", "cam");
  // A publisher's stream that may not be replaced holds the name.
  LiveStreamInfoPtr held = sets.factory->registry.registerStream("live", "taken", 0, true, false, "", "", "");
  ASSERT_NE(held, nullptr);
  const std::string ndi_output = "{\"id\":\"n\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\",\"stream\":"
                                 "\"cam\"}],\"outputs\":[{\"id\":\"o\",\"app\":\"" +
                                 std::string(kNdiOutputAppId) +
                                 "\",\"stream\":\"desk\",\"codec\":\"h264\",\"encoder\":\"x264\"}]}";
  const auto elements = Elements(List({Direct("v", "live/cam", "taken"), ndi_output}));
  ASSERT_EQ(elements.size(), 2u);
  sets.video.ApplyScenarios({cam}, elements, kNoOverrides, kNoOverrides);
  auto& journal = sets.journal();
  EXPECT_TRUE(HasLine(journal, "register live/taken refused"));
  EXPECT_TRUE(HasLine(journal, "writer " + std::string(kNdiOutputAppId) + "/desk"));
  EXPECT_NE(log.Text().find("register encoder stream live taken failed"), std::string::npos);
  EXPECT_NE(log.Text().find("register encoder stream " + std::string(kNdiOutputAppId) + " desk failed"),
            std::string::npos);
  EXPECT_TRUE(sets.encoders->empty());
  EXPECT_EQ(sets.video.GetDecoderCount(), 0u);
  EXPECT_EQ(sets.video.GetOutputBindingCount(), 0u);

  // Once the name is free the next application makes the output.
  sets.factory->registry.unregisterStream(held);
  sets.video.ApplyScenarios({cam}, elements, kNoOverrides, kNoOverrides);
  EXPECT_TRUE(HasLine(journal, "register live/taken"));
  EXPECT_EQ(sets.video.GetDecoderCount(), 1u);
}

TEST(TranscoderScenarioSet, ReapingDropsWhatEndedAndStoppingJoinsEverything) {
  SetPair sets;
  const auto cam = Stream("live", "cam");
  const auto elements = Elements(List({Filter("f", "live/cam", {"a"}), Direct("d", "live/cam", "b")}));
  sets.video.ApplyScenarios({cam}, elements, kNoOverrides, kNoOverrides);
  sets.StartAll();
  auto& journal = sets.journal();

  // A decoder that ended: joined, forgotten, its context released.
  sets.factory->Decoder("vdec live/cam")->finished = true;
  EXPECT_TRUE(sets.video.ReapStopped());
  EXPECT_TRUE(HasLine(journal, "join vdec live/cam"));
  EXPECT_EQ(sets.video.GetDecoderCount(), 0u);
  EXPECT_TRUE(sets.switches->empty());
  sets.video.ApplyScenarios({cam}, elements, kNoOverrides, kNoOverrides);
  EXPECT_EQ(CountLines(journal, "make vdec live/cam live/cam"), 2u);

  // A filter that ended: its outputs go and it is made again.
  sets.factory->Filter("vfilter f")->finished = true;
  EXPECT_TRUE(sets.video.ReapStopped());
  EXPECT_TRUE(HasLine(journal, "unregister live/a"));
  sets.video.ApplyScenarios({cam}, elements, kNoOverrides, kNoOverrides);
  EXPECT_EQ(CountLines(journal, "make vfilter f"), 2u);
  EXPECT_EQ(CountLines(journal, "register live/a"), 2u);
  sets.StartAll();

  // Threads asked to stop are joined once they ended, not before.
  sets.video.ApplyScenarios({cam}, {}, kNoOverrides, kNoOverrides);
  const size_t waiting = sets.video.GetStopListSize();
  EXPECT_GE(waiting, 4u);  // filter, two encoders, decoder
  EXPECT_FALSE(sets.video.ReapStopped());
  EXPECT_EQ(sets.video.GetStopListSize(), waiting);
  for (auto& encoder : sets.factory->encoders) encoder->finished = true;
  sets.video.ReapStopped();
  EXPECT_EQ(sets.video.GetStopListSize(), 2u);  // the filter and the decoder

  // StopAll joins the rest whether they ended or not, and an empty set
  // joins nothing.
  const size_t joins_before = CountLines(journal, "join vfilter f");
  sets.video.StopAll();
  EXPECT_EQ(CountLines(journal, "join vfilter f"), joins_before + 1);
  EXPECT_EQ(sets.video.GetStopListSize(), 0u);
  const size_t lines = journal.size();
  sets.audio.StopAll();
  EXPECT_EQ(journal.size(), lines);
}

}  // namespace

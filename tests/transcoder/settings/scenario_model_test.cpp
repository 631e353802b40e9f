// Scenario elements as the panel sends them: which elements are accepted,
// the derived main and app-wide inputs, the output keys the running
// scenarios are compared by, and the written text read back.
#include "transcoder/settings/scenario_model.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>

#include "support/main_log.h"

namespace {

std::vector<ScenarioElementInfo> Read(const std::string& encoders) {
  json_object* object = json_tokener_parse(encoders.c_str());
  EXPECT_NE(object, nullptr) << encoders;
  std::vector<ScenarioElementInfo> elements = ReadScenarioElements(object, encoders);
  json_object_put(object);
  return elements;
}

std::string Write(const std::vector<ScenarioElementInfo>& elements) {
  std::ostringstream out;
  SerializeScenarioElements(out, elements);
  return "[" + out.str() + "]";
}

constexpr const char* kOut = R"({"id":"o1","stream":"s_720","codec":"h264","encoder":"libx264"})";
constexpr const char* kOut2 = R"({"id":"o2","stream":"s_360","codec":"h264","encoder":"libx264"})";

std::string Element(const std::string& inputs, const std::string& outputs, const std::string& extra = "") {
  return R"({"id":"e","hash":"h",)" + extra + R"("inputs":[)" + inputs + R"(],"outputs":[)" + outputs + "]}";
}

TEST(ScenarioModel, AcceptedElements) {
  struct Case {
    const char* name;
    std::string element;
    bool accepted;
  };
  const std::string in = R"({"id":"i1","app":"live","stream":"cam"})";
  const Case cases[] = {
      {"one in, one out", Element(in, kOut), true},
      {"no inputs", Element("", kOut), false},
      {"no outputs", Element(in, ""), false},
      {"two outputs without a filter chain", Element(in, std::string(kOut) + "," + kOut2), false},
      {"two outputs with a filter chain", Element(in, std::string(kOut) + "," + kOut2, R"("filterchain":"split",)"), true},
      {"passthrough with two outputs", Element(in, std::string(kOut) + "," + kOut2, R"("passthrough":true,)"), false},
      {"passthrough with a filter chain", Element(in, kOut, R"("passthrough":true,"filterchain":"x",)"), false},
      {"passthrough output needs no codec",
       Element(in, R"({"id":"o","stream":"s"})", R"("passthrough":true,)"), true},
      {"passthrough to NDI", Element(in, std::string(R"({"id":"o","stream":"s","app":")") + kNdiOutputAppId + "\"}",
                                     R"("passthrough":true,)"), false},
      {"NDI output needs no codec", Element(in, std::string(R"({"id":"o","stream":"s","app":")") + kDanteOutputAppId + "\"}"),
       true},
      {"two main inputs", Element(R"({"app":"a","stream":"1","main":true},{"app":"a","stream":"2","main":true})", kOut,
                                  R"("filterchain":"x",)"), false},
      {"two app-wide inputs", Element(R"({"app":"a"},{"app":"b"})", kOut, R"("filterchain":"x",)"), false},
      {"stream input without app", Element(R"({"stream":"cam"})", kOut), false},
      {"file input without app", Element(R"({"file_name":"/m.mp4","stream_id":"0"})", kOut), true},
      {"decoder in other letter case", Element(R"({"app":"a","stream":"s","decoder":"nvenc"})", kOut), false},
      {"known decoder", Element(R"({"app":"a","stream":"s","decoder":"quicksync-ffmpeg"})", kOut), true},
      {"output without encoder", Element(in, R"({"id":"o","stream":"s","codec":"h264"})"), false},
      {"output without id", Element(in, R"({"stream":"s","codec":"h264","encoder":"x"})"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read("[" + c.element + "]").size(), c.accepted ? 1u : 0u) << c.name;
  }
  // A dropped element leaves the others in place.
  const auto elements = Read("[" + cases[3].element + ",5," + cases[0].element + "]");
  ASSERT_EQ(elements.size(), 1u);
}

// A refused element is named with the reason, so that its outputs missing
// (an audio element with two renditions and no filter chain) is explained.
TEST(ScenarioModel, RefusedElementIsNamed) {
  test::MainLog log(kLogInfo);
  const std::string in = R"({"id":"i1","app":"live","stream":"cam"})";
  EXPECT_TRUE(Read("[" + Element(in, std::string(kOut) + "," + kOut2) + "]").empty());
  EXPECT_NE(log.Text().find("W: transcoder element 'e' refused: without a filterchain an element takes one input and "
                            "one output"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(Read("[" + Element(in, kOut) + "]").size(), 1u);
  EXPECT_EQ(log.Text().find("transcoder element 'e' refused", log.Text().find("refused") + 1), std::string::npos);
}

TEST(ScenarioModel, DerivedMainAndAppWide) {
  auto elements = Read("[" +
                       Element(R"({"id":"a","app":"live","filter":{"width":1280,"height":720,"mode":"GE"}},)"
                               R"({"id":"b","app":"live","stream":"cam"})",
                               kOut, R"("filterchain":"x",)") +
                       "," + Element(R"({"app":"live","stream":"x"},{"app":"vod","stream":"y","main":true})", kOut,
                                     R"("filterchain":"x",)") +
                       "," + Element(R"({"file_name":"f.mp4","stream_id":"1","origin_fps":"25"})", kOut) + "]");
  ASSERT_EQ(elements.size(), 3u);
  // No main input: the first becomes main.
  const ScenarioElementInfo& first = elements[0];
  EXPECT_TRUE(first.inputs[0].main);
  EXPECT_EQ(first.app_wide_app, "live");
  EXPECT_EQ(first.app_wide_filter, (ScenarioInputFilter{1280, 720, kFilterGE}));
  EXPECT_EQ(first.main_key, "live/");
  EXPECT_TRUE(first.main_app_wide);
  EXPECT_EQ(first.inputs[1].key, "live/cam");
  const ScenarioElementInfo& second = elements[1];
  EXPECT_FALSE(second.inputs[0].main);
  EXPECT_EQ(second.main_app, "vod");
  EXPECT_EQ(second.main_stream, "y");
  EXPECT_EQ(second.main_key, "vod/y");
  EXPECT_FALSE(second.main_app_wide);
  const ScenarioElementInfo& file = elements[2];
  EXPECT_TRUE(file.main_is_file);
  EXPECT_EQ(file.main_key, "f.mp4/1/25");
  EXPECT_EQ(file.main_app, "");
  EXPECT_EQ(file.inputs[0].key, "f.mp4/1/25");
}

TEST(ScenarioModel, InputReadings) {
  const auto elements = Read("[" +
                             Element(R"({"app":"a","stream":"s","forward_scte35":false,)"
                                     R"("filter":{"mode":"ge","width":-5}},)"
                                     R"({"app":"a","stream":"t","forward_metadata":true,"forward_scte35":1,)"
                                     R"("params":[{"value":"v"},{"name":"n","value":"1"},{"name":"n","value":"2"},3],)"
                                     R"("filter":[1]},)"
                                     R"({"app":"a","stream":"u","filter":{"mode":"GE"}})",
                                     kOut, R"("filterchain":"x",)") +
                             "]");
  ASSERT_EQ(elements.size(), 1u);
  const auto& inputs = elements[0].inputs;
  EXPECT_EQ(inputs[0].forward_flags, 0);
  EXPECT_EQ(inputs[0].filter, (ScenarioInputFilter{0, 0, kFilterGEQ}));  // lower case keeps GEQ
  EXPECT_EQ(inputs[1].forward_flags, ForwardFlags::kMetadata | ForwardFlags::kScte35);
  EXPECT_EQ(inputs[1].params, (ScenarioParams{{"", "v"}, {"n", "2"}}));
  EXPECT_EQ(inputs[1].filter, ScenarioInputFilter{});
  EXPECT_EQ(inputs[2].filter.mode, kFilterGE);
}

TEST(ScenarioModel, OutputKeys) {
  struct Case {
    std::string output;
    bool passthrough;
    std::string key;
  };
  const Case cases[] = {
      {R"({"id":"o","stream":"s","codec":"c","encoder":"e"})", false, "o##s#c#e#SOURCE#"},
      {R"({"id":"o","app":"x","stream":"s","codec":"c","encoder":"e","key_frame_alignment":"interval",)"
       R"("key_frame_alignment_value":2000,"params":[{"name":"b","value":"2"},{"name":"a","value":"1"}]})",
       false, "o#x#s#c#e#a#1#b#2#TIME#2000#"},
      {R"({"id":"o","stream":"s","codec":"c","encoder":"e","key_frame_alignment":"fps","key_frame_alignment_value":-1})",
       false, "o##s#c#e#FPS#6000#"},  // a negative value would wrap: refused, the default kept
      {R"({"id":"o","stream":"s","codec":"c","encoder":"e","key_frame_alignment":"none"})", false, "o##s#c#e#NONE#"},
      {R"({"id":"o","stream":"s","codec":"c","encoder":"e","key_frame_alignment":"Source"})", false, "o##s#c#e#NONE#"},
      {R"({"id":"o","stream":"s","codec":"c","encoder":"e","params":[{"name":"a","value":"1"}]})", true,
       "o##s#c#e#PASSTHROUGH#"},
      {std::string(R"({"id":"o","stream":"s","codec":"c","app":")") + kNdiOutputAppId + "\"}", false,
       std::string("o#") + kNdiOutputAppId + "#s#"},
  };
  for (const Case& c : cases) {
    const std::string extra = c.passthrough ? R"("passthrough":true,)" : "";
    const auto elements = Read("[" + Element(R"({"app":"a","stream":"s"})", c.output, extra) + "]");
    ASSERT_EQ(elements.size(), 1u) << c.output;
    EXPECT_EQ(elements[0].outputs[0].key, c.key) << c.output;
  }
  ScenarioOutputInfo output;
  output.id = "o";
  EXPECT_FALSE(BuildScenarioKey(output, false));
  EXPECT_EQ(output.key, "o#####SOURCE#");  // filled although it fails
}

TEST(ScenarioModel, OutputReadings) {
  const auto elements = Read("[" +
                             Element(R"({"app":"a","stream":"s"})",
                                     R"({"id":"o","stream":"s","codec":"c","encoder":"e","sync_stream":"audio_to_video",)"
                                     R"("forward_cea708":true,"forward_dvb_subtitles":true,"ndi_sei_timecode_delay":40})") +
                             "]");
  ASSERT_EQ(elements.size(), 1u);
  const ScenarioOutputInfo& output = elements[0].outputs[0];
  EXPECT_EQ(output.key_frame_alignment, kAlignSource);
  EXPECT_EQ(output.key_frame_alignment_value, 6000);
  EXPECT_EQ(output.sync_stream, kSyncAudioToVideo);
  EXPECT_TRUE(output.forward_cea708);
  EXPECT_EQ(output.forward_flags, ForwardFlags::kDvbSubtitles);
  EXPECT_EQ(output.ndi_sei_timecode_delay, 40);
}

// What is written reads back as the same elements, derived fields and keys
// included; texts with quotes and backslashes survive.
TEST(ScenarioModel, WrittenTextReadsBack) {
  const std::string text =
      "[" +
      Element(R"({"id":"i\"1","app":"li\\ve","stream":"c","decoder":"NVENC","gpu":"1","deinterlacing":"adaptive",)"
              R"("forward_cea708":true,"forward_sei_timecodes":true,"threads":"4","params":[{"name":"k","value":"v\""}],)"
              R"("filter":{"height":720,"mode":"LEQ"}},{"id":"i2","app":"live"},)"
              R"({"id":"f","file_name":"/m \"x\".mp4","stream_id":"0","origin_fps":"30"})",
              R"({"id":"o","app":"out","stream":"{STREAM}_1","codec":"h264","encoder":"libx264","sync_stream":"video_to_audio",)"
              R"("forward_scte35":true,"params":[],"key_frame_alignment":"fps","key_frame_alignment_value":30,"ndi_sei_timecode_delay":5},)"
              R"({"id":"o2","app":"out","stream":"b","codec":"aac","encoder":"aac","key_frame_alignment":"none"})",
              R"("scenario_id":"sc","filterchain":"[0:v]split[a][b]",)") +
      "," + Element(R"({"id":"p","app":"live","stream":"s"})", R"({"id":"o","app":"x","stream":"y"})",
                    R"("passthrough":true,)") +
      "]";
  const auto elements = Read(text);
  ASSERT_EQ(elements.size(), 2u);
  const std::string written = Write(elements);
  const auto again = Read(written);
  EXPECT_EQ(again, elements) << written;
  EXPECT_EQ(Write(again), written);
  EXPECT_NE(written.find(R"("id":"i\"1","app":"li\\ve","stream":"c","main":true,"decoder":"NVENC","gpu":"1")"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"({"id":"e","hash":"h","passthrough":true,"inputs":[{"id":"p","app":"live","stream":"s"}],)"
                         R"("outputs":[{"id":"o","app":"x","stream":"y"}]})"),
            std::string::npos)
      << written;
}

TEST(ScenarioModel, OutputNamesExpandTheStreamTemplate) {
  // The main input is live/cam (the second input, marked main).
  const std::string inputs =
      R"({"id":"a","app":"radio","stream":"x"},{"id":"m","app":"live","stream":"cam","main":true})";
  const std::string outputs = R"({"id":"o","stream":"{STREAM}_720p","codec":"h264","encoder":"libx264"})";
  const auto elements = Read("[" + Element(inputs, outputs, R"("filterchain":"[0][1]overlay",)") + "]");
  ASSERT_EQ(elements.size(), 1u);
  const ScenarioElementInfo& element = elements[0];

  struct NameCase {
    std::string output_app;
    std::string output_stream;
    std::optional<std::string> name;
    std::string app;
    std::string stream;
  };
  const std::vector<NameCase> names = {
      {"", "{STREAM}_720p", std::nullopt, "live", "cam_720p"},
      {"", "{STREAM}_720p", "x", "live", "x_720p"},
      // The inserted name is not expanded again.
      {"", "{STREAM}_720p", "{STREAM}", "live", "{STREAM}_720p"},
      {"out", "{STREAM}/{STREAM}", std::nullopt, "out", "cam/cam"},
      {"out", "fixed", "x", "out", "fixed"},
      {"", "{STREAM}_{STREAM}", "", "live", "_"},
  };
  for (const NameCase& c : names) {
    ScenarioOutputInfo output = element.outputs[0];
    output.app = c.output_app;
    output.stream = c.output_stream;
    std::string app = "stale";
    std::string stream = "stale";
    if (c.name) {
      ExpandStreamTemplate(output, element, app, stream, *c.name);
    } else {
      ExpandStreamTemplate(output, element, app, stream);
    }
    EXPECT_EQ(app, c.app) << c.output_stream;
    EXPECT_EQ(stream, c.stream) << c.output_stream << " " << c.name.value_or("(main)");
  }

  struct SourceCase {
    std::string output_app;
    std::string value;
    std::optional<std::string> name;
    std::string expanded;  // empty: no parameter afterwards
  };
  const std::vector<SourceCase> sources = {
      {"", "{STREAM}", std::nullopt, "live/cam"},
      {"out", "{STREAM}", std::nullopt, "out/cam"},
      {"", "{STREAM}", "x", "live/x"},
      {"", "radio/{STREAM}", std::nullopt, "radio/cam"},
      {"", "radio/fixed", std::nullopt, "radio/fixed"},
      {"", " radio / {STREAM} ", std::nullopt, "radio/cam"},
      {"", "radio/sub/{STREAM}", "x", "radio/sub/x"},
      // A value without an app part gets one even without a template.
      {"", "fixed", std::nullopt, "live/fixed"},
      {"", "", std::nullopt, ""},
  };
  for (const SourceCase& c : sources) {
    ScenarioOutputInfo output = element.outputs[0];
    output.app = c.output_app;
    output.params["other"] = "{STREAM}";
    if (!c.value.empty()) output.params["icecast_metadata_source"] = c.value;
    if (c.name) {
      ExpandIcecastMetadataSource(output, element, *c.name);
    } else {
      ExpandIcecastMetadataSource(output, element);
    }
    auto it = output.params.find("icecast_metadata_source");
    EXPECT_EQ(it == output.params.end() ? std::string() : it->second, c.expanded) << "'" << c.value << "'";
    EXPECT_EQ(output.params["other"], "{STREAM}");
  }
}

}  // namespace

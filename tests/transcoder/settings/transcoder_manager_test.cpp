// The transcoder store: hashes decide what is stored, changed flags follow
// stores, the four sections are written with every text escaped and read
// back by their readers.
#include "transcoder/settings/transcoder_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>

namespace {

json_object* Parse(const std::string& text) {
  json_object* object = json_tokener_parse(text.c_str());
  EXPECT_NE(object, nullptr) << text;
  return object;
}

TEST(TranscoderManager, StoreComparesHashes) {
  TranscoderManager manager;
  ScenarioElementInfo element;
  element.id = "e";
  std::string video_hash;
  std::string audio_hash;
  std::vector<RtmpStreamBufferPtr> streams;
  std::vector<ScenarioElementInfo> elements;
  EXPECT_TRUE(manager.StoreEncodersInfo("v1", {element}, true));
  EXPECT_TRUE(manager.GetScenariosIfChanged(video_hash, true, streams, elements));
  EXPECT_EQ(video_hash, "v1");
  EXPECT_FALSE(manager.GetScenariosIfChanged(video_hash, true, streams, elements));
  EXPECT_FALSE(manager.GetScenariosIfChanged(audio_hash, false, streams, elements));
  // The same hash with other content keeps the stored list.
  EXPECT_FALSE(manager.StoreEncodersInfo("v1", {}, true));
  EXPECT_FALSE(manager.GetScenariosIfChanged(video_hash, true, streams, elements));
  EXPECT_EQ(manager.GetElements(true).size(), 1u);
  EXPECT_TRUE(manager.GetElements(false).empty());
  // An empty list with a new hash empties it.
  EXPECT_TRUE(manager.StoreEncodersInfo("v2", {}, true));
  EXPECT_TRUE(manager.GetElements(true).empty());
  EXPECT_EQ(manager.GetVideoEncodersInfoHash(), "v2");
  EXPECT_EQ(manager.GetAudioEncodersInfoHash(), "");
  // The empty hash is the stored one at first: nothing is stored.
  EXPECT_FALSE(manager.StoreEncodersInfo("", {element}, false));

  EXPECT_TRUE(manager.StoreStreamOverrideSettings("o1", {StreamOverrideSetting{"", "s", "", "", false, {}}}));
  StreamOverrideTable normal;
  StreamOverrideTable emergency;
  EXPECT_TRUE(manager.GetStreamOverridesIfChanged(normal, emergency, false));
  EXPECT_FALSE(manager.StoreStreamOverrideSettings("o1", {}));
  EXPECT_FALSE(manager.GetStreamOverridesIfChanged(normal, emergency, false));
  EXPECT_EQ(manager.GetStreamOverrideSettingsHash(), "o1");
  EXPECT_TRUE(manager.StoreEncoderScenariosInfo("s1", {EncoderScenarioInfo{"1", "n", "d"}}));
  EXPECT_FALSE(manager.StoreEncoderScenariosInfo("s1", {}));
  EXPECT_EQ(manager.GetEncoderScenariosInfoHash(), "s1");
  EXPECT_EQ(manager.GetScenarioInfos().size(), 1u);
}

TEST(TranscoderManager, OverrideAndScenarioReaders) {
  const std::string overrides =
      R"([{"stream":"s"},{"app":"a","stream":"s"},{"app":"a","stream":"s","over_app":"x"},)"
      R"({"over_app":"x","over_stream":"y","emergency":true,"params":[{"name":"p","value":"1"},{"value":"e"}]},1,null])";
  json_object* object = Parse(overrides);
  const auto entries = ReadStreamOverrideSettings(object, overrides);
  json_object_put(object);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].stream, "s");
  EXPECT_TRUE(entries[1].emergency);
  EXPECT_EQ(entries[1].params, (ScenarioParams{{"", "e"}, {"p", "1"}}));

  const std::string scenarios = R"([{"name":"no id"},{"id":"2","name":"b"},{"id":"1","description":"d"}])";
  object = Parse(scenarios);
  const auto infos = ReadEncoderScenariosInfo(object, scenarios);
  json_object_put(object);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].id, "2");
  EXPECT_EQ(infos[1].description, "d");
}

TEST(TranscoderManager, SettingsWrittenAndReadBack) {
  TranscoderManager manager;
  const std::string encoders =
      R"([{"id":"e","hash":"h\"","inputs":[{"app":"live","stream":"cam"}],)"
      R"("outputs":[{"id":"o","stream":"s","codec":"h264","encoder":"x264"}]}])";
  json_object* object = Parse(encoders);
  ASSERT_TRUE(manager.StoreEncodersInfo("v\"1\\", ReadScenarioElements(object, encoders), true));
  json_object_put(object);
  ASSERT_TRUE(manager.StoreStreamOverrideSettings(
      "o", {StreamOverrideSetting{"a", "b", "c\"", "d", true, {{"n", "v"}}}, StreamOverrideSetting{"", "s", "", "", false, {}}}));
  ASSERT_TRUE(manager.StoreEncoderScenariosInfo("s", {EncoderScenarioInfo{"1", "n\\", "d"}}));
  std::ostringstream out;
  manager.WriteSettingsJson(out);
  const std::string text = out.str();
  EXPECT_EQ(text,
            R"("VideoEncodersInfo":{"hash":"v\"1\\","encoders":[{"id":"e","hash":"h\"","filterchain":"",)"
            R"("inputs":[{"id":"","app":"live","stream":"cam","main":true}],)"
            R"("outputs":[{"id":"o","app":"","stream":"s","codec":"h264","encoder":"x264","params":[],)"
            R"("key_frame_alignment":"source"}]}]},"AudioEncodersInfo":{"hash":"","encoders":[]},)"
            R"("StreamOverrideSettings":{"hash":"o","settings":[{"app":"a","stream":"b","over_app":"c\"","over_stream":"d",)"
            R"("emergency":true,"params":[{"name":"n","value":"v"}]},{"app":"","stream":"s","over_app":"","over_stream":"",)"
            R"("emergency":false}]},"EncoderScenariosInfo":{"hash":"s","settings":[{"id":"1","name":"n\\","description":"d"}]})");

  // Read back member by member: the same hashes and lists.
  object = Parse("{" + text + "}");
  ASSERT_NE(object, nullptr);
  json_object* video = json_object_object_get(object, "VideoEncodersInfo");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(video, "hash")), "v\"1\\");
  EXPECT_EQ(ReadScenarioElements(json_object_object_get(video, "encoders"), text), manager.GetElements(true));
  json_object* overrides = json_object_object_get(object, "StreamOverrideSettings");
  EXPECT_EQ(ReadStreamOverrideSettings(json_object_object_get(overrides, "settings"), text),
            manager.GetStreamOverrides());
  json_object* scenarios = json_object_object_get(object, "EncoderScenariosInfo");
  EXPECT_EQ(ReadEncoderScenariosInfo(json_object_object_get(scenarios, "settings"), text), manager.GetScenarioInfos());
  json_object_put(object);
}

}  // namespace

// ABR groups: the "abr" list through the reader and the writer against a
// golden text, the name lookups, and the rendition lookups for thumbnails
// and websocket-live stream lists.
#include "core/live/abr_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "abr_test_fakes.h"
#include "core/base/json_file_reader.h"
#include "core/base/json_values.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "support/main_log.h"

namespace {

// A regular group with a repeated key, an element without "stream", a null
// element and a string; a wildcard group; the number 5; a group without
// "app"; a group whose app holds a quote.
const char kFixture[] = R"({"hash":"h1","abr":[
  {"app":"live","stream":"abr","streams":[
    {"app":"live","stream":"s720","bandwidth":"2000000"},
    {"app":"live","stream":"s480","bandwidth":100},
    {"app":"live"},
    null,
    {"app":"live","stream":"s480","bandwidth":800000},
    {"app":"live","stream":"aud","audio_only":true,"audio_group_id":"aac","language":"en","name":"Eng\"lish",
     "default":true,"autoselect":1,"ignored":"x"},
    "x",
    {"app":"live","stream":"big","bandwidth":"4294967296"}]},
  {"app":"live","order":"ASC","streams":[
    {"app":"live","stream":"{STREAM}_720p","bandwidth":" 1500000"},
    {"app":"live","stream":"{STREAM}_480p","bandwidth":"abc"},
    {"app":"live","stream":"{STREAM}_aud","audio_only":"yes"}]},
  5,
  {"stream":"noapp","streams":[{"app":"live","stream":"x"}]},
  {"app":"o\"dd","stream":"s","order":"NONE","streams":[{"app":"a","stream":"b","audio_only":false}]}
]})";

const char kGolden[] =
    R"("abr":[{"app":"live","stream":"","order":"ASC","streams":[)"
    R"({"app":"live","stream":"{STREAM}_720p","bandwidth":"1500000"},{"app":"live","stream":"{STREAM}_480p"},)"
    R"({"app":"live","stream":"{STREAM}_aud","audio_only":true}]},)"
    R"({"app":"live","stream":"abr","order":"DESC","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"},)"
    R"({"app":"live","stream":"s480","bandwidth":"800000"},{"app":"live","stream":"aud","audio_group_id":"aac",)"
    R"("language":"en","name":"Eng\"lish","audio_only":true,"default":true,"autoselect":true},)"
    R"({"app":"live","stream":"big","bandwidth":"4294967296"}]},)"
    R"({"app":"o\"dd","stream":"s","order":"NONE","streams":[{"app":"a","stream":"b"}]}])";

bool Apply(LiveStreamManager& registry, const std::string& text) {
  JsonObjectPtr root = ParseJsonText(text);
  EXPECT_NE(root.get(), nullptr) << text;
  return ApplyRtmpSettings(registry, root.get(), "", text);
}

std::string WriteAbr(const AbrSettings& abr) {
  std::ostringstream out;
  abr.WriteJson(out);
  return out.str();
}

TEST(AbrSettingsJson, FixtureThroughReaderAndWriter) {
  test::MainLog log;
  LiveStreamManager registry;
  ASSERT_TRUE(Apply(registry, kFixture));
  const std::string written = WriteAbr(registry.GetAbrSettings());
  EXPECT_EQ(written, kGolden);

  const std::string logged = log.Text();
  EXPECT_NE(logged.find(std::string("invalid json object type=3\n") + kFixture), std::string::npos);
  EXPECT_NE(logged.find(std::string("invalid json object type=6\n") + kFixture), std::string::npos);

  const auto groups = registry.GetAbrSettings().GetGroups();
  ASSERT_EQ(groups.size(), 3u);
  const AbrGroup& regular = groups.at("live/abr");
  EXPECT_EQ(regular.order, AbrOrder::kDesc);
  EXPECT_EQ(regular.streams.at("live/s480").index, 3u);  // the later one, with the later index
  EXPECT_EQ(regular.streams.at("live/s480").bandwidth, 800000u);
  EXPECT_EQ(regular.streams.at("live/aud").index, 4u);
  EXPECT_EQ(regular.streams.at("live/big").index, 6u);  // "x" used index 5
  EXPECT_TRUE(regular.streams.at("live/aud").is_default);
  EXPECT_TRUE(regular.streams.at("live/aud").autoselect);
  EXPECT_EQ(groups.at("live").streams.at("live/{STREAM}_480p").bandwidth, 0u);

  // The writer's output is read back to the same bytes, and is valid JSON.
  const std::string again_text = "{\"hash\":\"h2\"," + written + "}";
  LiveStreamManager again;
  ASSERT_TRUE(Apply(again, again_text));
  EXPECT_EQ(WriteAbr(again.GetAbrSettings()), written);
  JsonObjectPtr parsed = ParseJsonText(again_text);
  EXPECT_NE(parsed.get(), nullptr);

  // The section writer ends with the list; a section without "abr" clears
  // every group.
  std::ostringstream section;
  registry.WriteRtmpSettingsJson(section);
  EXPECT_NE(section.str().rfind(std::string(",") + kGolden + "}"), std::string::npos);
  ASSERT_TRUE(Apply(registry, R"({"hash":"h3"})"));
  EXPECT_EQ(WriteAbr(registry.GetAbrSettings()), "\"abr\":[]");
  EXPECT_FALSE(registry.GetAbrSettings().IsAbrName("live/abr", "live"));
}

TEST(AbrSettingsJson, SecondWildcardGroupOfAnAppReplacesTheFirst) {
  LiveStreamManager registry;
  ASSERT_TRUE(Apply(registry,
                    R"({"hash":"x","abr":[{"app":"live","stream":"","streams":[{"app":"live","stream":"a_{STREAM}"}]},)"
                    R"({"app":"live","order":"other","streams":[{"app":"live","stream":"b_{STREAM}"}]}]})"));
  const auto groups = registry.GetAbrSettings().GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.at("live").streams.count("live/b_{STREAM}"), 1u);
  EXPECT_EQ(groups.at("live").order, AbrOrder::kDesc);
}

class AbrLookups : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Apply(registry_, kFixture)); }
  AbrSettings& Abr() { return registry_.GetAbrSettings(); }
  LiveStreamManager registry_;
};

TEST_F(AbrLookups, WildcardMatch) {
  test::MainLog log;
  std::string name = "stale";
  AbrStream record;
  std::string text;
  ASSERT_TRUE(Abr().MatchWildcard("live/game1/live/game1_720p", "live", "game1/live/game1_720p", name, &record, &text));
  EXPECT_EQ(name, "live/game1_720p");
  EXPECT_EQ(record.stream, "{STREAM}_720p");
  EXPECT_EQ(record.siblings, (std::vector<std::string>{"live/{STREAM}_480p"}));
  EXPECT_EQ(text, "game1");
  EXPECT_NE(log.Text().find("matched wildcard ABR app='live' stream='live/game1/live/game1_720p' "
                            "live stream='live/game1_720p'"),
            std::string::npos);

  // A stream name without '/' names the group itself, never a rendition;
  // other mismatches find nothing either.
  struct Case {
    const char* key;
    const char* stream;
  };
  const Case misses[] = {{"live/game1", "game1"},
                         {"live/game1/live/game2_720p", "game1/live/game2_720p"},
                         {"live//live/_720p", "/live/_720p"},
                         {"live/game1/live/game1_360p", "game1/live/game1_360p"}};
  for (const Case& c : misses) {
    name = "stale";
    EXPECT_FALSE(Abr().MatchWildcard(c.key, "live", c.stream, name)) << c.key;
    EXPECT_EQ(name, "") << c.key;
  }
  EXPECT_FALSE(Abr().MatchWildcard("tv/game1/live/game1_720p", "tv", "game1/live/game1_720p", name));
}

TEST_F(AbrLookups, StreamMarkerTwiceIsReplacedAtBothPlaces) {
  AbrSettings fresh;
  AbrGroup group;
  group.app = "tv";
  AbrStream stream;
  stream.app = "tv";
  stream.stream = "{STREAM}_hd_{STREAM}";
  group.streams[stream.Key()] = stream;
  fresh.AddGroup(group);
  std::string name;
  ASSERT_TRUE(fresh.MatchWildcard("tv/x/tv/x_hd_x", "tv", "x/tv/x_hd_x", name));
  EXPECT_EQ(name, "tv/x_hd_x");
  EXPECT_EQ(fresh.GetGroups().at("tv").streams.begin()->second.ResolveLiveStreamName("y"), "tv/y_hd_y");
  EXPECT_EQ(fresh.GetGroups().at("tv").streams.begin()->second.variant_path_template,
            "tv/{STREAM}/tv/{STREAM}_hd_{STREAM}");
}

TEST_F(AbrLookups, NamesAndVariants) {
  std::string out;
  EXPECT_FALSE(AbrSettings::ResolveStreamName("live", "abr", out));
  ASSERT_TRUE(AbrSettings::ResolveStreamName("live", "abr/live/s720", out));
  EXPECT_EQ(out, "abr");

  // Any name of an app with a wildcard group is an ABR name.
  EXPECT_TRUE(Abr().IsAbrName("live/anything", "live"));
  EXPECT_TRUE(Abr().IsAbrName("o\"dd/s", "o\"dd"));
  EXPECT_TRUE(Abr().IsAbrName("o\"dd/s/a/b", "o\"dd"));
  EXPECT_FALSE(Abr().IsAbrName("o\"dd/t", "o\"dd"));
  EXPECT_FALSE(Abr().IsAbrName("tv/x", "tv"));

  ASSERT_TRUE(Abr().ResolveVariantKey("live/abr/live/s720", "live", "abr/live/s720", out));
  EXPECT_EQ(out, "live/s720");
  ASSERT_TRUE(Abr().ResolveVariantKey("live/g/live/g_480p", "live", "g/live/g_480p", out));
  EXPECT_EQ(out, "live/g_480p");
  out = "kept";
  EXPECT_FALSE(Abr().ResolveVariantKey("live/abr", "live", "abr", out));
  EXPECT_EQ(out, "kept");

  // Audio renditions are siblings of audio renditions only, video of video.
  const auto variants = Abr().GetVariants();
  ASSERT_EQ(variants.size(), 5u);
  EXPECT_EQ(variants.at("live/abr/live/s720").siblings, (std::vector<std::string>{"live/big", "live/s480"}));
  EXPECT_EQ(variants.at("live/abr/live/aud").siblings, std::vector<std::string>{});
  EXPECT_TRUE(variants.at("live/abr/live/aud").audio_only);
  const auto groups = Abr().GetGroups();
  EXPECT_EQ(groups.at("live").streams.at("live/{STREAM}_aud").siblings, std::vector<std::string>{});
  EXPECT_EQ(groups.at("live").streams.at("live/{STREAM}_480p").siblings,
            (std::vector<std::string>{"live/{STREAM}_720p"}));
  // Regular groups have no templates.
  EXPECT_EQ(groups.at("live/abr").streams.at("live/s720").variant_path_template, "");
}

TEST(AbrRenditionLookups, KwiqStreams) {
  test::AbrRegistry abr;
  AbrKwiqStreamList list;
  list.is_abr_group = true;
  list.streams["x"] = AbrKwiqStream();
  EXPECT_FALSE(abr.Abr().GetKwiqStreams("live", list));
  EXPECT_TRUE(list.streams.empty());
  EXPECT_FALSE(list.is_abr_group);

  ASSERT_TRUE(Apply(abr.registry, kFixture));
  abr.Register("live", "game1_720p");
  abr.Register("live", "game1_480p");
  abr.readings.streams["live/game1_720p"].kwiq = true;
  abr.readings.streams["live/game1_480p"].kwiq = false;  // registered, KWIQ off
  ASSERT_TRUE(abr.Abr().GetKwiqStreams("live/game1", list));
  EXPECT_TRUE(list.is_abr_group);
  ASSERT_EQ(list.streams.size(), 1u);
  const AbrKwiqStream& entry = list.streams.at("live/game1_720p");
  EXPECT_EQ(entry.app, "live");
  EXPECT_EQ(entry.stream, "game1_720p");
  EXPECT_EQ(entry.rendition.stream, "{STREAM}_720p");
  EXPECT_EQ(entry.description.stream, "game1_720p");

  // A regular group; names that are no group.
  abr.Register("live", "s720");
  abr.readings.streams["live/s720"].kwiq = true;
  ASSERT_TRUE(abr.Abr().GetKwiqStreams("live/abr", list));
  ASSERT_EQ(list.streams.size(), 1u);
  EXPECT_EQ(list.streams.begin()->first, "live/s720");
  for (const char* name : {"tv/game1", "live/", "/game1", "o\"dd"}) {
    EXPECT_FALSE(abr.Abr().GetKwiqStreams(name, list)) << name;
    EXPECT_FALSE(list.is_abr_group);
  }
  EXPECT_TRUE(abr.Abr().GetKwiqStreams("live/nobody", list));
  EXPECT_TRUE(list.streams.empty());
}

TEST(AbrRenditionLookups, Thumbnails) {
  test::AbrRegistry abr;
  ASSERT_TRUE(Apply(abr.registry, kFixture));
  abr.Register("live", "s720");
  abr.Register("live", "game1_720p");
  auto jpeg = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{0xFF, 0xD8}, 0});
  abr.readings.streams["live/s720"].jpeg_thumbnail = jpeg;

  EXPECT_EQ(abr.Abr().GetThumbnail("live/abr/live/s720", "live", "abr/live/s720", AbrThumbnailKind::kJpeg), jpeg);
  EXPECT_EQ(abr.Abr().GetThumbnail("live/abr", "live", "abr", AbrThumbnailKind::kJpeg), nullptr);
  EXPECT_EQ(abr.Abr().GetThumbnail("live/abr/live/s480", "live", "abr/live/s480", AbrThumbnailKind::kJpeg),
            nullptr);  // not registered

  abr.Abr().SetJpegThumbnail("live/game1/live/game1_720p", "live", "game1/live/game1_720p", jpeg);
  EXPECT_EQ(abr.readings.streams["live/game1_720p"].jpeg_thumbnail, jpeg);
  EXPECT_EQ(
      abr.Abr().GetThumbnail("live/game1/live/game1_720p", "live", "game1/live/game1_720p", AbrThumbnailKind::kJpeg),
      jpeg);
  abr.Abr().SetJpegThumbnail("live/game1", "live", "game1", nullptr);  // the group itself: dropped
  EXPECT_EQ(abr.readings.streams["live/game1_720p"].jpeg_thumbnail, jpeg);
}

TEST(AbrRenditionLookups, VariantOrderingsAreStable) {
  const std::vector<AbrVariantEntry> input = {{5, "a"}, {0, "b"}, {5, "c"}, {7, "d"}, {0, "e"}, {5, "f"}};
  auto texts = [](const std::vector<AbrVariantEntry>& entries) {
    std::string joined;
    for (const auto& entry : entries) joined += entry.second;
    return joined;
  };
  std::vector<AbrVariantEntry> ascending = input;
  std::stable_sort(ascending.begin(), ascending.end(), VariantOrderLess);
  EXPECT_EQ(texts(ascending), "beacfd");
  std::vector<AbrVariantEntry> descending = input;
  std::stable_sort(descending.begin(), descending.end(), VariantOrderGreater);
  EXPECT_EQ(texts(descending), "dacfbe");
  EXPECT_FALSE(VariantOrderLess({5, "a"}, {5, "z"}));
  EXPECT_FALSE(VariantOrderGreater({5, "a"}, {5, "z"}));
}

}  // namespace

// Names of live files: numbered fMP4 segments, the cache keys of chunks,
// parts and DASH segments, and the leading-number reading the low-latency
// parameters use.
#include <gtest/gtest.h>

#include <string>

#include "core/base/json_file_reader.h"
#include "core/http/live_chunk_names.h"
#include "core/live/abr_settings.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "core/live/live_test_fakes.h"

namespace {

TEST(LiveChunkNames, NumberedFmp4Segments) {
  struct Case {
    const char* path;
    bool video;
    bool audio;
    uint64_t number;
  };
  const Case cases[] = {
      {"/live/s1/video_12.mp4", true, false, 12},
      {"/live/s1/audio_0.mp4", false, true, 0},
      // as lists of earlier versions named them
      {"/live/s1/video_12.fmp4", true, false, 12},
      {"/live/s1/audio_5.fmp4", false, true, 5},
      {"/live/s1/video_12.m4s", false, false, 0},
      {"/a/b/c/video_18446744073709551615.mp4", true, false, UINT64_MAX},
      {"/live/s1/video_18446744073709551616.mp4", false, false, 0},  // beyond 64 bits
      {"/live/s1/video_.mp4", false, false, 0},
      {"/live/s1/xvideo_3.mp4", false, false, 0},
      {"video_3.mp4", false, false, 0},  // no "/" before the name
      {"/video_3.mp4", true, false, 3},
      {"/live/s1/video_3.fmp4x", false, false, 0},
      {"/live/s1/video_3a.mp4", false, false, 0},
      {"/live/s1/video_1_2.mp4", false, false, 0},
      {"/live/s1/v_1_0_17_3.mp4", false, false, 0},
      {"/live/s1/VIDEO_3.mp4", false, false, 0},
      {"", false, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t number = 77;
    EXPECT_EQ(MatchVideoFmp4Name(c.path, number), c.video) << c.path;
    if (c.video) {
      EXPECT_EQ(number, c.number) << c.path;
    }
    number = 77;
    EXPECT_EQ(MatchAudioFmp4Name(c.path, number), c.audio) << c.path;
    if (c.audio) {
      EXPECT_EQ(number, c.number) << c.path;
    }
    if (!c.video && !c.audio) {
      EXPECT_EQ(number, 77u) << c.path;
    }
  }
}

TEST(LiveChunkNames, ReadLeadingInt64) {
  EXPECT_EQ(ReadLeadingInt64("12abc"), 12);
  EXPECT_EQ(ReadLeadingInt64("0"), 0);
  EXPECT_EQ(ReadLeadingInt64("abc"), 0);
  EXPECT_EQ(ReadLeadingInt64(""), 0);
  EXPECT_EQ(ReadLeadingInt64("-4"), -4);
  EXPECT_EQ(ReadLeadingInt64("+4"), 4);
  EXPECT_EQ(ReadLeadingInt64("99999999999999999999"), 0);
}

TEST(LiveChunkNames, CacheKeysByRouteKind) {
  test::FakeStreamFactory factory;
  factory.fixed_id = 42;
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(factory.Get());
  LiveStreamInfoPtr info = registry.registerStream("live", "s1", kLiveProtocolRtmp, false, false, "", "", "");
  ASSERT_NE(info, nullptr);

  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "l_0_17_3.ts", 3), "/live/s1/l_0_17_3.ts");
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "nobody", "l_0_17_3.ts", 3), "/");
  // An old fMP4 name finds the item stored under the current one.
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "v_0_17_3.fmp4", 3), "/live/s1/v_0_17_3.mp4");
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "v_0_17_3.mp4", 3), "/live/s1/v_0_17_3.mp4");
  EXPECT_EQ(BuildLiveChunkPath(registry, "x", "y", "z.ts", 5), "/x/y/z.ts");

  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "v_42_7.m4s", 4), "/live/s1/v_42_7.m4s");
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "a_42_7.m4s", 4), "/live/s1/a_42_7.m4s");
  // The id names a stream, but not the one asked for.
  EXPECT_EQ(BuildLiveChunkPath(registry, "any", "thing", "v_42_7.m4s", 4), "/");
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s", "v_42_7.m4s", 4), "/");
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1x", "v_42_7.m4s", 4), "/");
  for (const char* unknown : {"v_43_7.m4s", "v_0_7.m4s", "v_x_7.m4s", "v_.m4s", "v_1.m4", "v_-42_7.m4s",
                              "v_4294967338_7.m4s"}) {
    EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", unknown, 4), "/") << unknown;
  }
  registry.unregisterStream(info);
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "v_42_7.m4s", 4), "/");
}

// A DASH segment id is served under its own stream, the ABR group that
// lists it and the rendition path that resolves to it; any other name
// gets nothing, so an admitted viewer cannot read other streams by id.
TEST(LiveChunkNames, DashSegmentsOnlyUnderTheirStreamOrGroup) {
  test::FakeStreamFactory factory;
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(factory.Get());
  const std::string text =
      R"({"hash":"h","protocols":["HLS","DASH"],"abr":[{"app":"live","stream":"abr","streams":[)"
      R"({"app":"live","stream":"s1","bandwidth":"800000"},{"app":"live","stream":"s2","bandwidth":"2000000"}]}]})";
  JsonObjectPtr root = ParseJsonText(text);
  ASSERT_NE(root.get(), nullptr);
  ASSERT_TRUE(ApplyRtmpSettings(registry, root.get(), "", text));
  std::vector<LiveStreamInfoPtr> streams;
  for (const char* name : {"s1", "s2", "s3"}) {
    streams.push_back(registry.registerStream("live", name, kLiveProtocolRtmp, false, false, "", "", ""));
    ASSERT_NE(streams.back(), nullptr);
  }
  const std::string id1 = std::to_string(streams[0]->GetDashStreamId());
  const std::string id2 = std::to_string(streams[1]->GetDashStreamId());
  const std::string id3 = std::to_string(streams[2]->GetDashStreamId());
  struct Case {
    const char* stream;
    std::string id;
    const char* owner;  // null: not served
  };
  const Case cases[] = {
      {"s2", id2, "live/s2"},     {"s1", id2, nullptr},          {"s3", id1, nullptr},
      {"abr", id1, "live/s1"},    {"abr", id2, "live/s2"},       {"abr", id3, nullptr},
      {"abr/live/s1", id1, "live/s1"}, {"abr/live/s1", id2, nullptr}, {"nobody", id1, nullptr},
  };
  for (const Case& c : cases) {
    const std::string file = "v_" + c.id + "_7.m4s";
    EXPECT_EQ(BuildLiveChunkPath(registry, "live", c.stream, file, 4),
              c.owner == nullptr ? std::string("/") : "/" + std::string(c.owner) + "/" + file)
        << c.stream << " " << file;
  }
  for (LiveStreamInfoPtr& stream : streams) registry.unregisterStream(stream);
}

}  // namespace

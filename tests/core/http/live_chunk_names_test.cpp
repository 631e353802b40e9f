// Names of live files: numbered fMP4 segments, the cache keys of chunks,
// parts and DASH segments, and the leading-number reading the low-latency
// parameters use.
#include <gtest/gtest.h>

#include <string>

#include "core/http/live_chunk_names.h"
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
      {"/live/s1/video_12.fmp4", true, false, 12},
      {"/live/s1/audio_0.fmp4", false, true, 0},
      {"/a/b/c/video_18446744073709551615.fmp4", true, false, UINT64_MAX},
      {"/live/s1/video_18446744073709551616.fmp4", false, false, 0},  // beyond 64 bits
      {"/live/s1/video_.fmp4", false, false, 0},
      {"/live/s1/xvideo_3.fmp4", false, false, 0},
      {"video_3.fmp4", false, false, 0},  // no "/" before the name
      {"/video_3.fmp4", true, false, 3},
      {"/live/s1/video_3.fmp4x", false, false, 0},
      {"/live/s1/video_3a.fmp4", false, false, 0},
      {"/live/s1/video_1_2.fmp4", false, false, 0},
      {"/live/s1/v_1_0_17_3.fmp4", false, false, 0},
      {"/live/s1/VIDEO_3.fmp4", false, false, 0},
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
  EXPECT_EQ(BuildLiveChunkPath(registry, "x", "y", "z.ts", 5), "/x/y/z.ts");

  EXPECT_EQ(BuildLiveChunkPath(registry, "any", "thing", "v_42_7.m4s", 4), "/live/s1/v_42_7.m4s");
  EXPECT_EQ(BuildLiveChunkPath(registry, "any", "thing", "a_42_7.m4s", 4), "/live/s1/a_42_7.m4s");
  for (const char* unknown : {"v_43_7.m4s", "v_0_7.m4s", "v_x_7.m4s", "v_.m4s", "v_1.m4", "v_-42_7.m4s",
                              "v_4294967338_7.m4s"}) {
    EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", unknown, 4), "/") << unknown;
  }
  registry.unregisterStream(info);
  EXPECT_EQ(BuildLiveChunkPath(registry, "live", "s1", "v_42_7.m4s", 4), "/");
}

}  // namespace

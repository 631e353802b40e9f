// Advertisement chunk names: what the playlists write and what a requested
// name is read back as, including the names a client may make up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/http/ad_chunk_names.h"

namespace {

TEST(AdChunkNamesTest, MadeNamesReadBackToTheirChunk) {
  struct Case {
    std::string name;
    std::string id;
    int32_t duration;
    int32_t index;
    int32_t kind;
    std::string key;
    int64_t live_ms = -1;
  };
  const Case cases[] = {
      {MakeAdChunkName("ad1", 6, 0, 3, ".ts"), "ad1", 6, 0, kAdChunkMpegts, "ad_ad1_6_0.ts"},
      {MakeAdChunkName("ad1", 6, 2, 9, ".aac"), "ad1", 6, 2, kAdChunkAac, "ad_ad1_6_2.aac"},
      {MakeAdChunkName("ad1", 10, 1, 0, ".mp3"), "ad1", 10, 1, kAdChunkMp3, "ad_ad1_10_1.mp3"},
      {MakeAdFmp4InitName("ad1", true), "ad1", 0, 0, kAdChunkVideoInit, "ad_ad1_video.mp4"},
      {MakeAdFmp4InitName("ad1", false), "ad1", 0, 0, kAdChunkAudioInit, "ad_ad1_audio.mp4"},
      {MakeAdFmp4SegmentName("ad1", 6, true, 4, 12), "ad1", 6, 4, kAdChunkVideoFmp4, "ad_ad1_6_v_4.mp4"},
      {MakeAdFmp4SegmentName("ad1", 6, false, 4, 12), "ad1", 6, 4, kAdChunkAudioFmp4, "ad_ad1_6_a_4.mp4"},
      // The id takes what it can: underscores and digits stay in it.
      {"ad_x_1_6_0_3.ts", "x_1", 6, 0, kAdChunkMpegts, "ad_x_1_6_0.ts"},
      {"ad_x_6_v_1_video.mp4", "x_6_v_1", 0, 0, kAdChunkVideoInit, "ad_x_6_v_1_video.mp4"},
      {"ad_a.b_2_v_0_0.mp4", "a.b", 2, 0, kAdChunkVideoFmp4, "ad_a.b_2_v_0.mp4"},
      // Names of earlier versions' lists find the same items.
      {"ad_ad1_video.fmp4", "ad1", 0, 0, kAdChunkVideoInit, "ad_ad1_video.mp4"},
      {"ad_ad1_6_a_4_12.fmp4", "ad1", 6, 4, kAdChunkAudioFmp4, "ad_ad1_6_a_4.mp4"},
      {"ad_x_0006_07_1.ts", "x", 6, 7, kAdChunkMpegts, "ad_x_6_7.ts"},
      {"ad_x_2147483647_1_2.ts", "x", 2147483647, 1, kAdChunkMpegts, "ad_x_2147483647_1.ts"},
      // An MPEG-TS chunk placed on the live timeline: its own cache item.
      {MakeAdChunkName("ad1", 6, 0, 3, ".ts", 966032), "ad1", 6, 0, kAdChunkMpegts, "ad_ad1_6_0_t966032.ts", 966032},
      {"ad_x_t1_6_0_3_t0.ts", "x_t1", 6, 0, kAdChunkMpegts, "ad_x_t1_6_0_t0.ts", 0},
      {"ad_x_6_0_3_t999999999999999.ts", "x", 6, 0, kAdChunkMpegts, "ad_x_6_0_t999999999999999.ts",
       999999999999999},
  };
  for (const Case& c : cases) {
    AdChunkName parsed;
    ASSERT_TRUE(ParseAdChunkName(c.name, parsed)) << c.name;
    EXPECT_EQ(parsed.content_id, c.id) << c.name;
    EXPECT_EQ(parsed.duration, c.duration) << c.name;
    EXPECT_EQ(parsed.index, c.index) << c.name;
    EXPECT_EQ(parsed.kind, c.kind) << c.name;
    EXPECT_EQ(parsed.cache_key, c.key) << c.name;
    EXPECT_EQ(parsed.live_ms, c.live_ms) << c.name;
    // A chunk on the live timeline is made only as listed to the viewer;
    // any other is the same whoever asks.
    EXPECT_TRUE(IsAdChunkNameServable(parsed, true)) << c.name;
    EXPECT_EQ(IsAdChunkNameServable(parsed, false), c.live_ms < 0) << c.name;
  }
  EXPECT_EQ(MakeAdChunkName("c", 6, 1, 2, ".ts"), "ad_c_6_1_2.ts");
  EXPECT_EQ(MakeAdChunkName("c", 6, 1, 2, ".ts", 5), "ad_c_6_1_2_t5.ts");
  EXPECT_EQ(MakeAdFmp4SegmentName("c", 6, false, 1, 2), "ad_c_6_a_1_2.mp4");
}

TEST(AdChunkNamesTest, NamesOutsideTheThreeFormsFail) {
  const char* names[] = {
      "ad_abc.ts",
      "ad_x_6_0.ts",             // one number short
      "ad__6_0_1.ts",            // empty id
      "ad_x y_6_0_1.ts",         // the id holds no space
      "ad_x_6_0_1.mp4",
      "ad_x_6_0_1.TS",
      "ad_x_6_0_1",
      "xad_x_6_0_1.ts",
      "ad_x_6_b_0_1.mp4",       // track other than v or a
      "ad_x_6_v_0.mp4",
      "ad_x_6_0_1.mp4",
      "ad__video.mp4",
      "ad_x_2147483648_0_1.ts",  // beyond 32 bits signed
      "ad_x_6_0_99999999999999999999.ts",
      "ad_x_-6_0_1.ts",
      "ad_x_+6_0_1.ts",
      "ad_x_6__1.ts",
      "ad_x_6_0_1_t.ts",         // a live time without digits
      "ad_x_6_0_1_t1000000000000000.ts",
      "ad_x_6_0_t5.ts",          // a live time in the counter's place
      "",
      "ad_",
  };
  for (const char* name : names) {
    AdChunkName parsed;
    EXPECT_FALSE(ParseAdChunkName(name, parsed)) << name;
  }
}

TEST(AdChunkNamesTest, LongNamesAnswerAtOnce) {
  // A client's path is read in one pass from its end: no backtracking and
  // no recursion, whatever its length.
  const std::string long_id(4000, 'a');
  const std::string names[] = {"ad_" + long_id + "_6_0_1.ts", "ad_" + std::string(4000, '_') + ".ts",
                               "ad_" + long_id + "_video.mp4", "ad_" + std::string(4000, '1') + "_1_1.ts"};
  const auto start = std::chrono::steady_clock::now();
  AdChunkName parsed;
  EXPECT_TRUE(ParseAdChunkName(names[0], parsed));
  EXPECT_EQ(parsed.content_id, long_id);
  EXPECT_FALSE(ParseAdChunkName(names[1], parsed));
  EXPECT_TRUE(ParseAdChunkName(names[2], parsed));
  EXPECT_FALSE(ParseAdChunkName(names[3], parsed));  // the id is empty
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(AdChunkNamesTest, PlaylistKeysPerKind) {
  std::string key;
  ASSERT_TRUE(MakeAdContentKey("c1", 6, kAdPlaylistTs, key));
  EXPECT_EQ(key, "c1_6ts");
  ASSERT_TRUE(MakeAdContentKey("c1", 6, kAdPlaylistAudio, key));
  EXPECT_EQ(key, "c1_6audio");
  ASSERT_TRUE(MakeAdContentKey("c1", 10, kAdPlaylistVideo, key));
  EXPECT_EQ(key, "c1_10video");
  key = "kept";
  EXPECT_FALSE(MakeAdContentKey("c1", 6, 3, key));
  EXPECT_FALSE(MakeAdContentKey("c1", 6, -1, key));
  EXPECT_EQ(key, "kept");
  EXPECT_EQ(MakeAdPlaylistKeyText("c1", 6, "ts"), "c1_6ts");
}

}  // namespace

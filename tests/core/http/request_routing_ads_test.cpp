// Which request paths name advertisement chunks: the hand-written test must
// accept exactly what the whole-path pattern ".*/ad_(\S+)\.(ext)$" accepts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/http/request_routing.h"

namespace {

TEST(RequestRoutingAdsTest, AdFileNamesMatchThePattern) {
  const std::regex chunks(R"(.*/ad_(\S+)\.(ts|aac|mp3|fmp4)$)");
  const std::regex subtitles(R"(.*/ad_(\S+)\.(webvtt)$)");
  const std::string paths[] = {
      "/live/s1/ad_ad1_2_0_0.ts",
      "/live/s1/ad_ad1_2_0_0.aac",
      "/live/s1/ad_ad1_2_0_0.mp3",
      "/vod/mp4:a.mp4/ad_x_6_v_1_3.mp4",
      "/vod/a.mp4/ad_x_1_0.webvtt",
      "ad_x_2_0_0.ts",             // no slash before the name
      "/live/s1/ad_.ts",           // empty id
      "/live/s1/ad_x.tsx",         // other extension
      "/live/s1/ad_x_ts",          // no dot
      "/live/s1/ad_x y_2_0_0.ts",  // space inside the id
      "/live/s1/ad_x\t_2_0_0.ts",
      "/live/ad_s1/chunk.ts",  // the id may run over a slash
      "/live/ad_ s1/chunk.ts",
      "/a b/live/s1/ad_x_2_0_0.ts",
      "/a\nb/live/s1/ad_x_2_0_0.ts",  // ".*" takes no line break
      "/live/s1/ad_a.b.ts",
      "/live/s1/ad_x_2_0_0.ts.ts",
      "/live/s1/chunk_ad_x.ts",
      "/live/s1//ad_x.mp4",
      "/ad_/ad_x.ts",
      "/ad_.ts/ad_.ts",
      "/live/s1/ad_x.TS",
      "/live/s1/ad_x.",
      ".ts",
      "",
  };
  for (const std::string& path : paths) {
    EXPECT_EQ(MatchAdFileName(path, {"ts", "aac", "mp3", "fmp4"}), std::regex_match(path, chunks)) << path;
    EXPECT_EQ(MatchAdFileName(path, {"webvtt"}), std::regex_match(path, subtitles)) << path;
  }
}

TEST(RequestRoutingAdsTest, LongPathsAreDecidedInOnePass) {
  // A path of a million non-space bytes that never ends in an extension,
  // and one made of "/ad_" repeated: both answered without backtracking.
  std::string path(1000000, 'a');
  path.insert(0, "/ad_");
  EXPECT_FALSE(MatchAdFileName(path, {"ts"}));
  path += ".ts";
  EXPECT_TRUE(MatchAdFileName(path, {"ts"}));
  std::string repeated;
  for (int i = 0; i < 200000; ++i) repeated += "/ad_";
  EXPECT_TRUE(MatchAdFileName(repeated + ".ts", {"ts"}));  // the id is "/ad_/ad_..."
  EXPECT_TRUE(MatchAdFileName(repeated + "x.ts", {"ts"}));
}

}  // namespace

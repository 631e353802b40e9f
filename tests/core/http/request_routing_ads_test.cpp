// Which request paths name advertisement chunks: the hand-written test must
// accept exactly what the whole-path pattern ".*/ad_(\S+)\.(ext)$" accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/http/request_routing.h"
#include "support/test_support.h"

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

// On a file route the disk tells a made chunk (under a source file's own
// path) from a stored file of the same name: the file is a progressive
// download and never an ad chunk. An edge leaves it to its origin; remote
// storage goes by the name of the source a made chunk would lie under.
TEST(RequestRoutingAdsTest, ChunkShapedNamesOfStoredFilesAreFiles) {
  std::istringstream settings("advertising_url = file:///ads/rules.json\n");
  ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
  test::TempDir dir;
  const std::string root = dir.File("root");
  std::filesystem::create_directories(root);
  for (const char* name : {"/movie.mp4", "/song.mp3", "/ad_promo_1_v_0_1.mp4", "/v_1_2.mp4", "/n_0.mp3", "/song.aac"}) {
    std::ofstream(root + name) << "x";
  }
  const struct {
    std::string path;  // under the route "/vod/", whose directory is root
    const char* origin;
    uint32_t session_type;  // 0: no playlist or supported video
    bool ad_chunk;
  } cases[] = {
      {"/ad_promo_1_v_0_1.mp4", "file://", 2, false},
      {"/v_1_2.mp4", "file://", 2, false},
      {"/n_0.mp3", "file://", 2, false},
      {"/movie.mp4/ad_promo_1_v_0_1.mp4", "file://", 0, true},
      {"/movie.mp4/v_1_2.mp4", "file://", 0, false},
      {"/song.mp3/n_0.mp3", "file://", 0, false},
      {"/movie.mp4/ad_promo_1_2_0_0.ts", "file://", 0, true},
      {"/ad_promo_1_v_0_1.mp4", "127.0.0.1:8080", 2, false},
      {"/movie.mp4/v_1_2.mp4", "127.0.0.1:8080", 2, false},
      {"/movie.mp4/ad_promo_1_v_0_1.mp4", "file_http://h:81/base/", 0, true},
      {"/movie.mp4/v_1_2.mp4", "file_http://h:81/base/", 0, false},
      {"/Movie.MOV/a_0_1_2.mp4", "file_https://h/base/", 0, false},
      {"/song.mp3/n_0.mp3", "file_http://h:81/base/", 0, false},
      {"/song.aac/n_3.aac", "file_http://h:81/base/", 0, false},
      {"/set.smil/clip__1.mp4-v_1_2.mp4", "file_http://h:81/base/", 0, false},
      {"/movie.mp4/video.mp4", "file_http://h:81/base/", 0, false},
      {"/video_1.mp4", "file_http://h:81/base/", 2, false},
      {"/audio_12.mp4", "file_https://h/base/", 2, false},
      {"/v_1_2.mp4", "file_http://h:81/base/", 2, false},
      {"/a_0_1_2.mp4", "file_http://h:81/base/", 2, false},
      {"/season.1/video.mp4", "file_http://h:81/base/", 2, false},
      {"/dvr_v_p1_2.mp4", "file_http://h:81/base/", 2, false},
      {"/n_0.mp3", "file_http://h:81/base/", 2, false},
      {"/ad_promo_1_v_0_1.mp4", "file_http://h:81/base/", 2, false},
      {"/song.aac", "file_http://h:81/base/", 2, false},
      {"/song.aac", "file://", 2, false},
  };
  for (const auto& c : cases) {
    const std::string routing_path = "/vod" + c.path;
    const std::string origin_path = std::string(c.origin) == "file://" ? root + c.path : c.path;
    SessionTypeChoice choice;
    const bool chosen =
        ChooseSessionType(RouteKind::Origin, false, routing_path, routing_path, c.origin, origin_path, choice);
    EXPECT_EQ(chosen ? choice.type : 0u, c.session_type) << c.origin << routing_path;
    EXPECT_EQ(IsVodAdChunkPath(routing_path, c.origin, origin_path), c.ad_chunk) << c.origin << routing_path;
  }
  // Left as the other cases of this binary expect it.
  std::istringstream off("advertising_url = \n");
  LoadConfigFile(off, GetConfig());
}

}  // namespace

// SMIL sets: renditions read from the document, index filters, entries
// outside the route's directory dropped, and the HLS masters made of them.
#include "vod/vod_smil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/url_query.h"
#include "support/test_support.h"

namespace {

const char kSet[] =
    "<?xml version=\"1.0\"?><smil><head/><body><switch>"
    "<video src=\"mp4:movie_320.mp4\" systemLanguage=\"eng\"><param name=\"videoBitrate\" value=\"300000\"/>"
    "<param name=\"audioBitrate\" value=\"64000\"/><param name=\"videoIndex\" value=\"0\"/></video>"
    "<video src=\"sub_dir/movie.mp4\"><param name=\"videoBitrate\" value=\"800000\"/>"
    "<param name=\"audioBitrate\" value=\"64000\"/><param name=\"videoIndex\" value=\"1\"/></video>"
    "<textstream src=\"movie.webvtt\" systemLanguage=\"fre\"/><textstream src=\"movie.srt\"/>"
    "<video src=\"\"/></switch></body></smil>";

TEST(VodSmil, RenditionsOfADocument) {
  const auto info = ParseSmilRenditions(kSet, "set.smil", "/r/", -1, -1);
  ASSERT_EQ(info->renditions.size(), 3u);
  const DashSmilRendition& first = info->renditions[0];
  EXPECT_EQ(first.file_name, "movie_320.mp4");
  EXPECT_EQ(first.path, "/r/movie_320.mp4");
  EXPECT_EQ(first.language, "eng");
  EXPECT_EQ(first.video_bitrate, 300000);
  EXPECT_EQ(first.audio_bitrate, 64000);
  EXPECT_EQ(first.video_index, 0);
  EXPECT_EQ(first.audio_index, -1);
  EXPECT_TRUE(info->renditions[2].subtitle);
  EXPECT_EQ(info->renditions[2].language, "fre");

  // A requested index keeps entries that have it or name none.
  const auto filtered = ParseSmilRenditions(kSet, "set.smil", "/r/", 1, -1);
  ASSERT_EQ(filtered->renditions.size(), 2u);
  EXPECT_EQ(filtered->renditions[0].file_name, "sub_dir/movie.mp4");

  for (const char* bad : {"", "not xml", "<html/>", "<smil><head/></smil>", "<smil><body><seq/></body></smil>"}) {
    EXPECT_TRUE(ParseSmilRenditions(bad, "bad.smil", "/r/", -1, -1)->renditions.empty()) << bad;
  }
}

TEST(VodSmil, MastersNameOneVariantPerVideoRendition) {
  const auto info = ParseSmilRenditions(kSet, "set.smil", "/r/", -1, -1);
  EXPECT_EQ(WriteSmilHlsMaster(*info, false, "", "", "tarvexsessionid=5"),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=364000\nmovie__320.mp4_chunk.m3u8?tarvexsessionid=5\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=864000\nsub__dir_movie.mp4_chunk.m3u8?tarvexsessionid=5\n");
  const std::string fmp4 = WriteSmilHlsMaster(*info, true, "http://h", "/vod/set.smil/", "");
  EXPECT_EQ(fmp4.rfind("#EXTM3U\n#EXT-X-VERSION:6\n", 0), 0u) << fmp4;
  EXPECT_NE(fmp4.find("URI=\"http://h/vod/set.smil/movie__320.mp4_audio.m3u8\""), std::string::npos) << fmp4;
  EXPECT_NE(fmp4.find("\nhttp://h/vod/set.smil/sub__dir_movie.mp4_video.m3u8\n"), std::string::npos) << fmp4;
  EXPECT_EQ(WriteSmilHlsMaster(DashSmilInfo{}, false, "", "", "q=1"), "");
}

TEST(VodSmil, EntriesOutsideTheDirectoryAreDropped) {
  test::TempDir dir;
  const std::string root = dir.File("root");
  std::filesystem::create_directories(root);
  test::WriteFile(root + "/movie.mp4", "x");
  test::WriteFile(dir.File("canary.mp4"), "x");
  std::filesystem::create_symlink("../canary.mp4", root + "/link.mp4");
  test::WriteFile(root + "/set.smil",
                  "<smil><body><switch><video src=\"movie.mp4\"/><video src=\"../canary.mp4\"/>"
                  "<video src=\"link.mp4\"/><video src=\"missing.mp4\"/></switch></body></smil>");
  VodRoot vod_root;
  ASSERT_TRUE(MakeVodRoot(root, vod_root));
  VodSmilServices services;
  const auto info = services.LoadSmilRenditions(vod_root, root + "/set.smil", root + "/", "", "");
  ASSERT_EQ(info->renditions.size(), 1u);
  EXPECT_EQ(info->renditions[0].file_name, "movie.mp4");
  std::string master;
  QueryParams params;
  ASSERT_TRUE(services.MakeSmilHlsPlaylist(vod_root, false, root + "/set.smil", "", "", master, "9", "", -1, -1,
                                           params));
  EXPECT_EQ(master, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmovie.mp4_chunk.m3u8?tarvexsessionid=9\n");
  EXPECT_FALSE(services.MakeSmilHlsPlaylist(vod_root, false, root + "/none.smil", "", "", master, "9", "", -1, -1,
                                            params));
}

}  // namespace

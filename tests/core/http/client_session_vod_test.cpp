// Local VOD answers of the HTTP/1.x session, checked with curl on loopback:
// stored playlists rewritten for the viewer (the rewriter's edge cases as a
// viewer gets them), HEAD of a playlist, and the containment of paths under
// the route's directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <chrono>

#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/net/net_fixture.h"
#include "core/sessions/session_test_support.h"

namespace {

using sessiontest::Curl;
using sessiontest::CurlResult;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

class LocalVodSessionTest : public nettest::LoggedTest {
 protected:
  LocalVodSessionTest() : cache_(16 << 20, &clock_) {
    cache_.SetCachePath(cache_dir_.path());
    root_ = files_.File("root");
    std::filesystem::create_directories(root_);
    mapper_.Add("/vod/", {RouteKind::Origin, "file://", root_ + "/"});
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    return shared;
  }
  // The playlist at root/<name>/chunk.m3u8 as an HLS viewer gets it, with
  // the viewer's session id written as N.
  CurlResult Playlist(SessionHarness& harness, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(root_ + "/" + name);
    test::WriteFile(root_ + "/" + name + "/chunk.m3u8", text);
    CurlResult result = Curl(dir_, {harness.Url("/vod/" + name + "/chunk.m3u8")});
    result.body = std::regex_replace(result.body, std::regex("tarvexsessionid=[0-9]+"), "tarvexsessionid=N");
    return result;
  }

  test::TempDir dir_;
  test::TempDir files_;
  test::TempDir cache_dir_;
  std::string root_;
  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
};

TEST_F(LocalVodSessionTest, StoredPlaylistsAreRewrittenForTheViewer) {
  SessionHarness harness(Shared());
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"crlf", "#EXTM3U\r\n#EXTINF:2,\r\nseg0.ts\r\n", "#EXTM3U\n#EXTINF:2,\nseg0.ts?tarvexsessionid=N\n"},
      {"own-query", "#EXTM3U\nseg1.ts?a=b\n", "#EXTM3U\nseg1.ts?tarvexsessionid=N\n"},
      {"key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key?a=b&x=y\"\nseg.ts\n",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key?a=b&x=y&tarvexsessionid=N\"\nseg.ts?tarvexsessionid=N\n"},
      {"skd", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key1\"\n",
       "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key1\"\n"},
      {"digit-tag", "#EXTM3U\n#EXT-X-SCTE35:CUE=\"abc\"\nseg.ts\n",
       "#EXTM3U\n#EXT-X-SCTE35:CUE=\"abc\"\nseg.ts?tarvexsessionid=N\n"},
      {"endlist", "#EXTM3U\nseg.ts\n#EXT-X-ENDLIST", "#EXTM3U\nseg.ts?tarvexsessionid=N\n#EXT-X-ENDLIST\n"},
      {"map", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4?tarvexsessionid=N\"\n"},
  };
  for (const Case& c : cases) {
    const CurlResult result = Playlist(harness, c.name, c.text);
    EXPECT_EQ(result.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << c.name << result.headers;
    EXPECT_NE(result.headers.find("Content-Type: application/vnd.apple.mpegurl\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(result.body, c.expected) << c.name;
  }
  // Not a playlist: the viewer gets an error, not a half-rewritten text.
  const CurlResult broken = Playlist(harness, "broken", "#EXTM3U \nseg.ts\n");
  EXPECT_EQ(broken.headers.find("HTTP/1.1 500 "), 0u) << broken.headers;

  // HEAD: the whole length, nothing after the header.
  const CurlResult head = Curl(dir_, {"-I", harness.Url("/vod/own-query/chunk.m3u8")});
  EXPECT_NE(head.headers.find("Content-Length: "), std::string::npos) << head.headers;
  EXPECT_EQ(head.body, head.headers);
}

TEST_F(LocalVodSessionTest, PathsStayUnderTheRouteDirectory) {
  test::WriteFile(files_.File("canary.mp4"), "CANARY");
  test::WriteFile(root_ + "/movie.mp4", "movie");
  std::filesystem::create_symlink("../canary.mp4", root_ + "/link.mp4");
  std::filesystem::create_directories(root_ + "/x");
  std::filesystem::create_symlink("../../canary.mp4", root_ + "/x/chunk.m3u8");
  SessionHarness harness(Shared());
  for (const std::string path : {"/vod/link.mp4", "/vod/x/chunk.m3u8", "/vod/mp4:../canary.mp4/chunk.m3u8",
                                 "/vod/s.smil/.._canary.mp4_chunk.m3u8", "/vod/movie.mp4/"}) {
    const CurlResult result = Curl(dir_, {"--path-as-is", harness.Url(path)});
    EXPECT_EQ(result.headers.find("HTTP/1.1 404 "), 0u) << path << result.headers;
    EXPECT_EQ(result.body.find("CANARY"), std::string::npos) << path;
  }
  const CurlResult movie = Curl(dir_, {"-L", harness.Url("/vod/movie.mp4")});
  EXPECT_EQ(movie.body, "movie");
}

// The worker keeps the file open between ranges; once the open-file cache's
// validity (1 s by default) has passed, a file replaced on disk is read
// anew and a removed one answers 404.
TEST_F(LocalVodSessionTest, RangesFollowAFileReplacedOrRemovedOnDisk) {
  test::WriteFile(root_ + "/movie.mp4", "first file");
  SessionHarness harness(Shared());
  auto range = [&](const char* bytes) { return Curl(dir_, {"-L", "-r", bytes, harness.Url("/vod/movie.mp4")}); };
  CurlResult result = range("0-4");
  EXPECT_NE(result.headers.find("HTTP/1.1 206 "), std::string::npos) << result.headers;
  EXPECT_EQ(result.body, "first");
  test::WriteFile(root_ + "/next.tmp", "second file!");
  std::filesystem::rename(root_ + "/next.tmp", root_ + "/movie.mp4");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  result = range("0-5");
  EXPECT_EQ(result.body, "second");
  EXPECT_NE(result.headers.find("Content-Range: bytes 0-5/12\r\n"), std::string::npos) << result.headers;
  std::filesystem::remove(root_ + "/movie.mp4");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  result = range("0-5");
  EXPECT_NE(result.headers.find("HTTP/1.1 404 "), std::string::npos) << result.headers;
}

}  // namespace

namespace {

TEST_F(LocalVodSessionTest, StoredManifestsCarryTheViewerQuery) {
  std::filesystem::create_directories(root_ + "/d");
  test::WriteFile(root_ + "/d/manifest.mpd",
                  "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\"><Period>"
                  "<AdaptationSet><SegmentTemplate media=\"c_$Number$.m4s?x=1\" initialization=\"init.m4s\"/>"
                  "</AdaptationSet></Period></MPD>\n");
  test::WriteFile(root_ + "/d/plain.mpd", "<MPD type=\"static\"><Period/></MPD>");
  SessionHarness harness(Shared());
  CurlResult result = Curl(dir_, {harness.Url("/vod/d/manifest.mpd")});
  EXPECT_EQ(result.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << result.headers;
  EXPECT_NE(result.headers.find("Content-Type: application/dash+xml\r\n"), std::string::npos) << result.headers;
  const std::regex media("media=\"c_\\$Number\\$\\.m4s\\?tarvexsessionid=[0-9]+\"");
  EXPECT_TRUE(std::regex_search(result.body, media)) << result.body;
  EXPECT_NE(result.body.find("initialization=\"init.m4s?tarvexsessionid="), std::string::npos) << result.body;
  EXPECT_EQ(result.body.find("<Location>"), std::string::npos) << result.body;
  // No SegmentTemplate to rewrite: an error, not the stored text.
  result = Curl(dir_, {harness.Url("/vod/d/plain.mpd")});
  EXPECT_EQ(result.headers.find("HTTP/1.1 500 "), 0u) << result.headers;
}

}  // namespace

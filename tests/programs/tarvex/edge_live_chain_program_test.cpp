// A live stream through a chain of two servers: the origin server takes an
// RTMP publish and packages HLS; a second server in edge mode serves it
// from a route whose origin is the first. The live playlists are fetched
// per bucket and rewritten with the edge's own session ids, and the chunks
// are asked of the origin under the origin's session. An AES-128 stream of
// an HTTP-origin server plays through the edge with the key of its
// key_url, while the origin's own key route refuses requests without a
// viewer session.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class EdgeLiveChainTest : public test::LiveHttpTest {
 protected:
  void TearDown() override {
    StopEdgeServer();
    LiveHttpTest::TearDown();
  }
  // The edge server: route /edge/ asks this fixture's server for "/...".
  void StartEdge(const std::string& route_extra) {
    do edge_port_ = test::FreeTcpPort();
    while (edge_port_ == port_ || edge_port_ == rtmp_plain_ || edge_port_ == rtmp_tls_);
    StartEdgeServer(edge_port_, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"e1\",\"Routes\":["
                                "{\"path\":\"/edge/\",\"origin\":\"127.0.0.1:" + std::to_string(port_) +
                                    "\",\"origin_path\":\"/\"" + route_extra + "}]}}\n");
  }
  std::string Edge(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(edge_port_) + path; }
  // ffmpeg plays 6 s of the stream's master list through the edge, without
  // a word on standard error.
  void ExpectPlaysThroughTheEdge() {
    const test::RunResult play = test::Run(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-nostdin", "-v", "error", "-i", Edge("/edge/live/s1/playlist.m3u8"), "-t", "6", "-f", "null",
         "-"},
        90s);
    EXPECT_EQ(play.exit_code, 0) << play.output;
    EXPECT_EQ(play.output, "") << EdgeLog();
  }

  int edge_port_ = 0;
};

TEST_F(EdgeLiveChainTest, LiveHlsPlaysThroughTheEdge) {
  Start();
  Publish("live");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
  StartEdge(",\"playlist_caching_interval\":\"2\"");

  const test::HttpAnswer master = WaitFor200(Edge("/edge/live/s1/playlist.m3u8"));
  ASSERT_EQ(master.status, 200) << EdgeLog();
  EXPECT_TRUE(master.Has("tarvexsessionid=")) << master.body;
  EXPECT_EQ(master.body.find("#EXT-X-ENDLIST"), std::string::npos) << master.body;

  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", Edge("/edge/live/s1/playlist.m3u8")},
      60s);
  EXPECT_EQ(probe.exit_code, 0) << probe.output << EdgeLog();
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;

  ExpectPlaysThroughTheEdge();
}

// The key never goes to a request without a viewer session: an HTTP-origin
// server answers its hls.key 403; the lists name the operator's key_url
// (here a small key server), where ffmpeg, playing through the edge, gets
// the key.
TEST_F(EdgeLiveChainTest, Aes128StreamPlaysThroughTheEdgeWithTheKeyOfItsKeyUrl) {
  int key_port = test::FreeTcpPort();
  while (key_port == port_ || key_port == rtmp_plain_ || key_port == rtmp_tls_) key_port = test::FreeTcpPort();
  const std::string keys = dir_.File("keys");
  std::filesystem::create_directories(keys);
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
  test::WriteFile(keys + "/k1", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  const std::string key_log = dir_.File("keys.out");
  test::ChildProcess key_server("/bin/sh",
                                {"-c", "exec /usr/bin/python3 -m http.server " + std::to_string(key_port) +
                                           " --bind 127.0.0.1 --directory '" + keys + "' 2>&1"},
                                key_log);
  const std::string key_url = "http://127.0.0.1:" + std::to_string(key_port) + "/k1";
  test::WriteFile(conf_ + "/drm.conf",
                  "drm {\napp = live\ntype = hls_aes128\nkey = " + key_hex + "\nkey_url = " + key_url + "\n}\n");
  extra_conf_ = "http_origin = true\n";
  Start();
  Publish("live");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Get(key_url, 5s).status == 200; }, 20s)) << test::ReadFile(key_log);

  // No session of the origin's own, none asked for: 403, and no key bytes.
  for (const char* path : {"/live/s1/hls.key", "/live/s1/hls.key?tarvexsessionid=1"}) {
    const test::HttpAnswer key = Get(path);
    EXPECT_EQ(key.status, 403) << path;
    EXPECT_EQ(key.body.find(std::string("\x00\x01\x02\x03", 4)), std::string::npos) << path;
  }

  StartEdge(",\"playlist_caching_interval\":\"2\"");
  const test::HttpAnswer master = WaitFor200(Edge("/edge/live/s1/playlist.m3u8"));
  ASSERT_EQ(master.status, 200) << EdgeLog();
  ExpectPlaysThroughTheEdge();
  // The key came from the key server, asked with the edge viewer's session.
  EXPECT_NE(test::ReadFile(key_log).find("GET /k1?tarvexsessionid="), std::string::npos) << test::ReadFile(key_log);
  key_server.Signal(SIGTERM);
  key_server.Wait(10s);
}

}  // namespace

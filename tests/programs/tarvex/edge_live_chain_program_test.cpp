// A live stream through a chain of two servers: the origin server takes an
// RTMP publish and packages HLS; a second server in edge mode serves it
// from a route whose origin is the first. The live playlists are fetched
// per bucket and rewritten with the edge's own session ids, and the chunks
// are asked of the origin under the origin's session.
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

  const test::RunResult play = test::Run(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-nostdin", "-v", "error", "-i", Edge("/edge/live/s1/playlist.m3u8"), "-t", "6", "-f", "null", "-"},
      90s);
  EXPECT_EQ(play.exit_code, 0) << play.output;
  EXPECT_EQ(play.output, "") << EdgeLog();
}

}  // namespace

// docs/scaling.md followed as an operator would: the origin takes the
// guide's settings ("<!-- scaling-example: origin-conf -->"), a second
// server is an edge of it under the guide's route ("edge-rules") and nginx
// caches in front of it with the guide's blocks ("nginx-cache",
// "nginx-location"). Viewers play through both edges; the origin's access
// log must show about one request per edge for each segment, part and
// blocking reload, whatever the number of viewers behind the edge.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

std::string ScalingDoc() { return test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/scaling.md"); }

std::map<std::string, std::string> ScalingExamples(const std::string& doc) {
  std::map<std::string, std::string> blocks;
  const std::regex marked(R"(<!-- scaling-example: ([a-z-]+) -->\n```[a-z]*\n([\s\S]*?)```)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), marked), end; it != end; ++it) blocks[(*it)[1]] = (*it)[2];
  return blocks;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The paths (without query) of the GETs in an access log whose path
// matches, and how often each was asked; with_query keeps the query.
std::map<std::string, int> CountRequests(const std::string& log, const std::regex& path, bool with_query = false) {
  std::map<std::string, int> counts;
  const std::regex request("\"GET ([^ \"]+) HTTP/[0-9.]+\"");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (!std::regex_search(line, found, request)) continue;
    std::string target = found[1];
    if (!with_query) target = target.substr(0, target.find('?'));
    if (std::regex_search(target, path)) ++counts[target];
  }
  return counts;
}

class ScalingDocsProgramTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    examples_ = ScalingExamples(ScalingDoc());
  }
  void TearDown() override {
    if (nginx_) {
      nginx_->Signal(SIGTERM);
      if (nginx_->Wait(30s) < 0) {
        nginx_->Signal(SIGKILL);
        nginx_->Wait(5s);
      }
    }
    StopEdgeServer();
    LiveHttpTest::TearDown();
  }
  // The guide's host names become the test's servers; its fallback origin
  // is a port nobody listens on.
  std::string Localize(std::string text) {
    text = ReplaceAll(text, "origin2.example:8081", "127.0.0.1:" + std::to_string(test::FreeTcpPort()));
    return ReplaceAll(text, "origin.example:8081", "127.0.0.1:" + std::to_string(port_));
  }
  std::string OriginAccessLog() const { return test::ReadFile(log_ + "/access.log"); }

  void StartOrigin() {
    ASSERT_EQ(examples_.count("origin-conf"), 1u);
    // The fixture names the port; the rest is the guide's.
    extra_conf_ = std::regex_replace(examples_["origin-conf"], std::regex("(^|\n)port = [0-9]+\n"), "$1") +
                  "log_access = true\n";
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void StartEdge() {
    ASSERT_EQ(examples_.count("edge-rules"), 1u);
    edge_port_ = test::FreeTcpPort();
    StartEdgeServer(edge_port_, Localize(examples_["edge-rules"]));
  }
  void StartNginx() {
    ASSERT_EQ(examples_.count("nginx-cache"), 1u);
    ASSERT_EQ(examples_.count("nginx-location"), 1u);
    const std::string prefix = dir_.File("nginx");
    std::filesystem::create_directories(prefix + "/logs");
    nginx_port_ = test::FreeTcpPort();
    const std::string cache = ReplaceAll(examples_["nginx-cache"], "/var/cache/nginx/hls", prefix + "/cache");
    // As root (how the suite runs) the workers must be able to enter the
    // test's private directory.
    const std::string user = geteuid() == 0 ? "user root;\n" : "";
    test::WriteFile(prefix + "/nginx.conf",
                    user + "worker_processes 1;\nerror_log " + prefix + "/logs/error.log;\npid " + prefix +
                        "/nginx.pid;\nevents { worker_connections 512; }\nhttp {\n  access_log off;\n"
                        "  proxy_temp_path " + prefix + "/proxy;\n" + cache + "  server {\n    listen 127.0.0.1:" +
                        std::to_string(nginx_port_) + ";\n" + Localize(examples_["nginx-location"]) + "  }\n}\n");
    nginx_ = std::make_unique<test::ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"},
        prefix + "/out.txt");
    ASSERT_TRUE(test::WaitFor([&] { return Get(Nginx("/")).status != 0; }, 10s))
        << test::ReadFile(prefix + "/out.txt") << test::ReadFile(prefix + "/logs/error.log");
  }
  std::string Edge(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(edge_port_) + path; }
  std::string Nginx(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx_port_) + path; }

  // ffmpeg players at their defaults, copying (not decoding) what they get.
  std::vector<test::RunResult> PlayTogether(const std::vector<std::string>& urls) {
    std::vector<test::RunResult> results(urls.size());
    std::vector<std::thread> players;
    for (size_t i = 0; i < urls.size(); ++i) {
      players.emplace_back([&, i] {
        results[i] = test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", urls[i], "-t", "8",
                                                   "-c", "copy", "-f", "null", "-"},
                               90s);
      });
    }
    for (std::thread& player : players) player.join();
    return results;
  }

  std::map<std::string, std::string> examples_;
  int edge_port_ = 0, nginx_port_ = 0;
  std::unique_ptr<test::ChildProcess> nginx_;
};

TEST_F(ScalingDocsProgramTest, ViewersOfBothEdgesCostTheOriginAboutOneRequestPerEdge) {
  ASSERT_EQ(examples_.size(), 4u) << "docs/scaling.md lost a marked example";
  ASSERT_NO_FATAL_FAILURE(StartOrigin());
  Publish("live");
  Publish("ll");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
  ASSERT_EQ(WaitFor200("/ll/s1/playlist.m3u8").status, 200) << MainLog();
  // The guide's settings are in force.
  const HttpAnswer origin_list = Get("/live/s1/chunks.m3u8");
  EXPECT_EQ(origin_list.Header("Cache-Control"), "public, max-age=1") << origin_list.headers;
  EXPECT_FALSE(origin_list.Has("tarvexsessionid")) << origin_list.body;
  ASSERT_NO_FATAL_FAILURE(StartEdge());
  ASSERT_NO_FATAL_FAILURE(StartNginx());

  // Four viewers behind each edge.
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    urls.push_back(Edge("/live/s1/playlist.m3u8"));
    urls.push_back(Nginx("/live/s1/playlist.m3u8"));
  }
  const std::vector<test::RunResult> played = PlayTogether(urls);
  for (size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i].exit_code, 0) << urls[i] << ": " << played[i].output << EdgeLog();
    EXPECT_EQ(played[i].output, "") << urls[i];
  }

  // Blocking reloads of the LL-HLS list for a part that does not exist
  // yet, four viewers per edge waiting together.
  const HttpAnswer ll = Get("/ll/s1/chunks.m3u8");
  std::string part_name;
  int64_t segment = 0, part = 0;
  ASSERT_TRUE(test::LastPart(ll.body, part_name, segment, part)) << ll.body;
  const std::string directives = "_HLS_msn=" + std::to_string(segment + 1) + "&_HLS_part=0";
  std::vector<std::string> reloads;
  for (int i = 0; i < 4; ++i) {
    // Each viewer of the Tarvex edge with its own session, from its list.
    const HttpAnswer master = Get(Edge("/ll/s1/playlist.m3u8"));
    std::smatch chunks;
    ASSERT_TRUE(std::regex_search(master.body, chunks, std::regex("chunks\\.m3u8\\?[^\n]*"))) << master.body;
    reloads.push_back(Edge("/ll/s1/" + chunks[0].str() + "&" + directives));
    reloads.push_back(Nginx("/ll/s1/chunks.m3u8?" + directives));
  }
  std::vector<HttpAnswer> answers(reloads.size());
  {
    std::vector<std::thread> viewers;
    for (size_t i = 0; i < reloads.size(); ++i) viewers.emplace_back([&, i] { answers[i] = Get(reloads[i], 20s); });
    for (std::thread& viewer : viewers) viewer.join();
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << reloads[i];
    EXPECT_TRUE(answers[i].Has("_" + std::to_string(segment + 1) + "_0.ts")) << reloads[i] << "\n" << answers[i].body;
  }
  // The edge's own viewers get its session ids on the LL-HLS parts too.
  EXPECT_NE(answers[0].body.find(".ts?tarvexsessionid="), std::string::npos) << answers[0].body;

  // The origin's view: each segment and part asked once per edge (a
  // segment named in a list one edge read just before it expired may be
  // asked once more), each blocking reload once per edge.
  std::this_thread::sleep_for(1s);  // the access log is written behind the answers
  const std::string access = OriginAccessLog();
  const std::map<std::string, int> segments = CountRequests(access, std::regex("^/live/s1/.*\\.ts$"));
  ASSERT_GE(segments.size(), 3u) << access;
  for (const auto& [path, count] : segments) EXPECT_LE(count, 2) << path << "\n" << access;
  const std::map<std::string, int> held =
      CountRequests(access, std::regex("^/ll/s1/chunks\\.m3u8\\?.*" + directives + "$"), true);
  int held_total = 0;
  for (const auto& [path, count] : held) held_total += count;
  EXPECT_GE(held_total, 2) << access;
  EXPECT_LE(held_total, 2) << access;
  // Viewers' session ids and signed-link parameters never reach the origin.
  EXPECT_EQ(access.find("tarvexsessionid"), std::string::npos) << access;
}

}  // namespace

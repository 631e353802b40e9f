// HTTP/2 answers to real clients over TLS on loopback: curl, nghttp and
// h2load against routed requests (OPTIONS, a 1 MiB live thumbnail, the
// references to HTTP/1.1).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log_files.h"
#include "core/base/file_locations.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"
#include "tests/core/http2/h2_harness.h"
#include "tests/core/http2/h2_table_mapper.h"

namespace {

using namespace std::chrono_literals;
using h2test::H2Test;

class H2PeersTest : public H2Test {
 protected:
  void SetUp() override {
    H2Test::SetUp();
    mapper_.Add("/thumbs/", {RouteKind::ThumbnailMp4, "cameras://", "/ll/"});
    mapper_.Add("/vod/", {RouteKind::Origin, "file://", "/media/"});
    mapper_.Add("/remote/", {RouteKind::Origin, "file_http://storage:81/", "/"});
    mapper_.Add("/jpg/", {RouteKind::ThumbnailJpg, "cameras://", "/ll/"});
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    stream_ = registry_.registerStream("ll", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    thumbnail_.resize(1 << 20);
    for (size_t i = 0; i < thumbnail_.size(); ++i) thumbnail_[i] = static_cast<char>(i * 7 + i / 999);
    test::AsFake(stream_).mp4_thumbnail = std::make_shared<const LiveThumbnailImage>(
        LiveThumbnailImage{std::vector<uint8_t>(thumbnail_.begin(), thumbnail_.end()), 1700000100});
    test::AsFake(stream_).jpeg_thumbnail = std::make_shared<const LiveThumbnailImage>(
        LiveThumbnailImage{std::vector<uint8_t>(2000, 0x5a), 1700000100});
    shared_objects_.url_mapper = &mapper_;
    shared_objects_.session_manager = &sessions_;
  }
  void TearDown() override {
    H2Test::TearDown();
    registry_.unregisterStream(stream_);
  }
  void Start() { StartServer(); }
  test::RunResult Curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sk", "--http2", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return test::Run("/usr/bin/curl", all, 30s);
  }

  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  h2seam::TableMapper mapper_;
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr stream_;
  std::string thumbnail_;
};

TEST_F(H2PeersTest, CurlGetsOptionsThumbnailAndRanges) {
  Start();
  const test::RunResult options = Curl({"-X", "OPTIONS", "-D", "-", "-o", "/dev/null", Https("/x")});
  EXPECT_NE(options.output.find("HTTP/2 200"), std::string::npos) << options.output;
  EXPECT_NE(options.output.find("allow: OPTIONS, GET, HEAD"), std::string::npos) << options.output;
  EXPECT_NE(options.output.find("access-control-allow-methods: OPTIONS, GET, HEAD"), std::string::npos);

  const std::string body = dir_.File("body");
  const test::RunResult whole = Curl({"-o", body, "-w", "%{http_code} %{content_type}", Https("/thumbs/s1/thumbnail.mp4")});
  EXPECT_EQ(whole.output, "200 video/mp4");
  EXPECT_TRUE(test::ReadFile(body) == thumbnail_);

  struct Case {
    const char* range;
    const char* code;
    size_t first, length;
  };
  for (const Case& c : {Case{"100-", "206", 100, 1048476}, Case{"-500", "206", 1048076, 500},
                        Case{"0-0", "206", 0, 1}, Case{"1048576-", "416", 0, 0}}) {
    SCOPED_TRACE(c.range);
    const test::RunResult part = Curl({"-r", c.range, "-o", body, "-w", "%{http_code}", Https("/thumbs/s1/thumbnail.mp4")});
    EXPECT_EQ(part.output, c.code);
    if (c.length != 0) {
      EXPECT_TRUE(test::ReadFile(body) == thumbnail_.substr(c.first, c.length));
    }
  }
  const test::RunResult range = Curl({"-r", "100-", "-D", "-", "-o", "/dev/null", Https("/thumbs/s1/thumbnail.mp4")});
  EXPECT_NE(range.output.find("content-range: bytes 100-1048575/1048576"), std::string::npos) << range.output;
  const test::RunResult head = Curl({"-I", Https("/thumbs/s1/thumbnail.mp4")});
  EXPECT_NE(head.output.find("content-length: 1048576"), std::string::npos) << head.output;
}

// A client header table of 0, ten streams at once, and h2load's load.
TEST_F(H2PeersTest, NghttpAndH2load) {
  Start();
  const test::RunResult small =
      Bash("nghttp -nv -c 0 -m 3 " + Https("/thumbs/s1/thumbnail.mp4") + " 2>&1", 60s);
  EXPECT_EQ(test::CountOccurrences(small.output, ":status: 200"), 3u) << small.output.substr(0, 4000);
  EXPECT_EQ(test::CountOccurrences(small.output, "recv RST_STREAM"), 0u);
  EXPECT_EQ(test::CountOccurrences(small.output, "recv GOAWAY"), 0u);

  const test::RunResult ten = Bash("nghttp -ns -m 10 " + Https("/thumbs/s1/thumbnail.mp4") + " 2>&1", 60s);
  EXPECT_EQ(test::CountOccurrences(ten.output, "  200   1M /thumbs/s1/thumbnail.mp4"), 10u) << ten.output;

  const test::RunResult load = Bash("h2load -n 200 -c 4 -m 10 " + Https("/thumbs/s1/thumbnail.mp4") + " 2>&1", 120s);
  EXPECT_NE(load.output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << load.output;
  EXPECT_NE(load.output.find("status codes: 200 2xx"), std::string::npos) << load.output;
}

// Many small replies over many multiplexed connections.
TEST_F(H2PeersTest, H2loadManySmallReplies) {
  Start();
  const test::RunResult load = Bash("h2load -n 2000 -c 10 -m 10 " + Https("/jpg/s1/thumbnail.jpg") + " 2>&1", 180s);
  EXPECT_NE(load.output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << load.output;
  EXPECT_NE(load.output.find("status codes: 2000 2xx"), std::string::npos) << load.output;
}

// A reply waits on a spent window and goes on by exactly what the client's
// WINDOW_UPDATE frames and INITIAL_WINDOW_SIZE changes allow: a server that
// overran a window, or missed the difference of a changed setting, shows in
// the byte counts h2_client.py prints after each step.
TEST_F(H2PeersTest, RepliesFollowTheClientsWindows) {
  Start();
  struct Step {
    const char* name;
    const char* s1;
    const char* s3;
  };
  struct Case {
    const char* scenario;
    std::vector<Step> steps;
    const char* ended;
  };
  const std::vector<Case> cases = {
      {"window_stream", {{"initial", "1024", "0"}, {"updated", "5120", "0"}, {"opened", "1048576", "0"}}, "[1]"},
      // The connection window of 65535 is shared: only the sum is fixed.
      {"window_connection", {{"initial", nullptr, nullptr}, {"opened", "1048576", "1048576"}}, "[1, 3]"},
      // 16384 sent; lowered to 4096 (window -12288) and updated by 8192:
      // still blocked; raised to 65535: 57343 more.
      {"window_shrink",
       {{"initial", "16384", "0"}, {"lowered", "16384", "0"}, {"raised", "73727", "0"}, {"opened", "1048576", "0"}},
       "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const h2test::ClientRun run = RunClient(c.scenario, {"--path", "/thumbs/s1/thumbnail.mp4"}, 90s);
    std::vector<const h2test::ClientLine*> steps;
    for (const h2test::ClientLine& line : run.lines) {
      if (!line.Field("step").empty()) steps.push_back(&line);
    }
    ASSERT_EQ(steps.size(), c.steps.size()) << run.Text();
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(c.steps[i].name);
      EXPECT_EQ(steps[i]->Field("step"), c.steps[i].name);
      if (c.steps[i].s1 != nullptr) {
        EXPECT_EQ(steps[i]->Field("s1"), c.steps[i].s1) << run.Text();
        EXPECT_EQ(steps[i]->Field("s3"), c.steps[i].s3) << run.Text();
      } else {
        EXPECT_EQ(std::stoul(steps[i]->Field("s1")) + std::stoul(steps[i]->Field("s3")), 65535u) << run.Text();
      }
    }
    EXPECT_NE(steps.back()->json.find(std::string("\"ended\": ") + c.ended), std::string::npos) << run.Text();
    EXPECT_EQ(run.Find("error"), nullptr) << run.Text();
  }
}

// The access log of HTTP/2 requests: a request nothing routes is logged
// with its protocol, credentials in the query are masked, and a refused
// method is reset without a line.
TEST_F(H2PeersTest, AccessLogLines) {
  StartServer("log_access = true\n");
  OpenAuxiliaryLogFiles();
  const std::string log_path = GetMainLogFilePath().substr(0, GetMainLogFilePath().rfind('/')) + "/access.log";
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", Https("/x")}).output, "404");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", Https("/x?whipauth=viewer:secret&a=1")}).output, "404");
  const test::RunResult put = Bash("curl -skv --http2 --max-time 20 -X PUT -o /dev/null " + Https("/y") + " 2>&1");
  EXPECT_NE(put.output.find("REFUSED_STREAM"), std::string::npos) << put.output;
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = test::ReadFile(log_path);
    if (text.find("whipauth") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(text.find("\"GET /x HTTP/2\" 404"), std::string::npos) << text;
  EXPECT_NE(text.find("\"GET /x?whipauth=***&a=1 HTTP/2\" 404"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("PUT"), std::string::npos) << text;
  EXPECT_EQ(text.find("/y"), std::string::npos) << text;
}

}  // namespace

// The external authorisation handler with the real server: ffmpeg publishes
// live/t over RTMP, curl asks for the HLS playlist, and ppv_stub.py plays
// the handler (records each POST, answers what the test tells it).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth_service_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct CurlResult {
  int status = 0;
  std::string location;
};

class ExtAuthProgramTest : public test::AuthServiceProgramTest {
 protected:
  // auth: the "AuthHandlerSettings" members after the URL.
  void Start(const std::string& auth) {
    StartServerAndPublish(R"(["HLS","RTMP"])", R"(,"AuthHandlerSettings":{"hash":"1","auth_handler_url":")" +
                                                  stub_.Url("/auth") + "\"" + auth + "}");
    if (HasFatalFailure()) return;
    // Admitted until the stream has chunks.
    stub_.Answer(200, "{\"return_code\":200}");
    ASSERT_TRUE(test::WaitFor([&] { return Get("/live/t/playlist.m3u8").status == 200; }, 40s)) << MainLog();
  }

  CurlResult Get(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const std::string output = test::Run("/usr/bin/curl", args, 40s).output;
    CurlResult result;
    result.status = std::atoi(output.c_str());
    const size_t space = output.find(' ');
    if (space != std::string::npos) result.location = output.substr(space + 1);
    return result;
  }

  // curl asking for the playlist in the background (40 s at most); its -w
  // output (format) goes to the file name.
  std::unique_ptr<test::ChildProcess> StartViewer(const std::string& name,
                                                  const std::string& format = "%{http_code}") {
    return std::make_unique<test::ChildProcess>(
        "/usr/bin/curl",
        std::vector<std::string>{"-s", "-m", "40", "-o", "/dev/null", "-w", format,
                                 "http://127.0.0.1:" + std::to_string(port_) + "/live/t/playlist.m3u8"},
        dir_.File(name));
  }
};

TEST_F(ExtAuthProgramTest, HandlerAnswersDecide) {
  Start(R"(,"auth_handler_apps":["live"],"auth_handler_concurrency":2,"allow_by_default":false)");
  stub_.ClearRequests();
  EXPECT_EQ(Get("/live/t/playlist.m3u8", {"-A", "a\"b"}).status, 200);
  auto requests = stub_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/auth");
  const std::regex body(
      "\\{\"server_id\":\"u1\",\"host\":\"127\\.0\\.0\\.1:" + std::to_string(port_) +
      "\",\"url\":\"\\\\/live\\\\/t\\\\/playlist\\.m3u8\",\"ip\":\"127\\.0\\.0\\.1\",\"user_agent\":\"a\\\\\"b\","
      "\"session_id\":[1-9][0-9]*,\"session_type\":\"HLS\"\\}");
  EXPECT_TRUE(std::regex_match(requests[0].body, body)) << requests[0].body;

  struct Case {
    const char* name;
    int stub_status;
    std::string answer;
    int status;
    std::string location;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"admitted", 200, R"({"return_code":200})", 200, "", ""},
      {"empty body", 200, "", 200, "", ""},
      {"redirect", 200, R"({"return_code":302,"redirect_location":"http://x.test/"})", 302, "http://x.test/", ""},
      {"location alone", 200, R"({"redirect_location":"http://x.test/"})", 403, "", ""},
      {"204", 200, R"({"return_code":204})", 403, "", ""},
      {"HTTP 500", 500, R"({"return_code":200})", 403, "", ""},
      {"not JSON", 200, "nope", 403, "", "failed to process response from auth handler body='nope'"},
      {"beyond 16 bits", 200, R"({"return_code":65736})", 403, "", ""},
  };
  for (const Case& c : cases) {
    stub_.Answer(c.stub_status, c.answer);
    const CurlResult result = Get("/live/t/playlist.m3u8");
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.location, c.location) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << c.name;
    }
  }
  // Other applications are not asked about.
  stub_.ClearRequests();
  Get("/vod/x.mp4");
  EXPECT_TRUE(stub_.Requests().empty());

  // A handler that never answers: its request idles out and the waiting
  // viewer is refused.
  stub_.Answer(200, "", false, 30);
  EXPECT_EQ(Get("/live/t/playlist.m3u8").status, 403);
  stub_.Stop();
  EXPECT_EQ(Get("/live/t/playlist.m3u8").status, 403);
}

TEST_F(ExtAuthProgramTest, AllowByDefaultAdmitsWhenTheHandlerFails) {
  Start(R"(,"auth_handler_apps":[],"allow_by_default":true)");
  const std::pair<int, std::string> failures[] = {
      {200, R"({"return_code":204})"}, {500, ""}, {200, "nope"}, {200, R"({"return_code":65736})"}};
  for (const auto& [status, answer] : failures) {
    stub_.Answer(status, answer);
    EXPECT_EQ(Get("/live/t/playlist.m3u8").status, 200) << answer;
  }
  // A handler that never answers admits too, once its request idles out.
  stub_.Answer(200, "", false, 30);
  EXPECT_EQ(Get("/live/t/playlist.m3u8").status, 200);
  // A refusal still refuses.
  stub_.Answer(200, R"({"return_code":403})");
  EXPECT_EQ(Get("/live/t/playlist.m3u8").status, 403);
  stub_.Stop();
  EXPECT_EQ(Get("/live/t/playlist.m3u8").status, 200);
}

TEST_F(ExtAuthProgramTest, ConcurrencyLimitQueuesAndCancelledRequestsFreeTheirSlots) {
  Start(R"(,"auth_handler_concurrency":2)");
  stub_.ClearRequests();
  stub_.Answer(200, R"({"return_code":200})", true);
  std::vector<std::unique_ptr<test::ChildProcess>> curls;
  for (int i = 0; i < 3; ++i) curls.push_back(StartViewer("curl" + std::to_string(i)));
  ASSERT_TRUE(test::WaitFor([&] { return stub_.Requests().size() >= 2; }, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(stub_.Requests().size(), 2u);
  stub_.Release();
  ASSERT_TRUE(test::WaitFor([&] { return stub_.Requests().size() == 3; }, 20s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curls[i]->Wait(40s), 0);
    EXPECT_EQ(test::ReadFile(dir_.File("curl" + std::to_string(i))), "200");
  }

  // Two viewers give up while the handler holds them: their slots free.
  stub_.ClearRequests();
  stub_.Answer(200, R"({"return_code":200})", true);
  for (int i = 0; i < 2; ++i) Get("/live/t/playlist.m3u8", {"-m", "2"});
  ASSERT_EQ(stub_.Requests().size(), 2u);
  const std::unique_ptr<test::ChildProcess> third = StartViewer("curl3");
  EXPECT_TRUE(test::WaitFor([&] { return stub_.Requests().size() == 3; }, 20s)) << MainLog();
  stub_.Release();
  EXPECT_EQ(third->Wait(40s), 0);
  EXPECT_EQ(test::ReadFile(dir_.File("curl3")), "200");
}

// A handler that holds its answer (as one answering after 40 s would) while
// the request's inactivity timeout is a minute: every viewer it holds, posted
// or queued behind the concurrency limit, gets allow_by_default once the
// handler's 2-s deadline passes, and the stall is logged once for all of them.
TEST_F(ExtAuthProgramTest, AStalledHandlerGetsTheDefaultDecisionAtItsDeadline) {
  inactivity_timeout_ = 60;
  extra_conf_ = "auth_handler_timeout = 2\n";
  const char kStall[] = "did not answer within 2000 ms: the default decision";
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed by default" : "refused by default");
    Start(std::string(R"(,"auth_handler_concurrency":2,"allow_by_default":)") + (allow ? "true" : "false"));
    if (HasFatalFailure()) return;
    stub_.ClearRequests();
    // Held answers redirect: neither default decision does.
    stub_.Answer(200, R"({"return_code":302,"redirect_location":"http://x.test/"})", true);
    std::vector<std::unique_ptr<test::ChildProcess>> viewers;
    for (int i = 0; i < 3; ++i) {
      viewers.push_back(StartViewer("viewer" + std::to_string(i), "%{http_code} %{time_total}"));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(viewers[i]->Wait(40s), 0);
      const std::string result = test::ReadFile(dir_.File("viewer" + std::to_string(i)));
      EXPECT_EQ(std::atoi(result.c_str()), allow ? 200 : 403) << result;
      // The deadline answered, not the handler nor the inactivity timeout:
      // 2 s, with generous slack for a loaded machine.
      const double seconds = std::atof(result.c_str() + result.find(' ') + 1);
      EXPECT_GE(seconds, 1.9) << result;
      EXPECT_LT(seconds, 10.0) << result;
    }
    // Two posts reached the handler; the queued viewer was answered too.
    EXPECT_EQ(stub_.Requests().size(), 2u);
    EXPECT_EQ(test::CountOccurrences(MainLog(), kStall), 1u) << MainLog();
    EXPECT_TRUE(Logged(std::string("E: auth handler url='") + stub_.Url("/auth") + "' " + kStall +
                       " (allow_by_default=" + (allow ? "true" : "false") + ") applies to its waiting viewers"))
        << MainLog();

    // The late answers decide nothing; the handler answering in time again
    // (released, it answers at once) decides and is told in the log.
    stub_.Release();
    EXPECT_TRUE(test::WaitFor([&] { return Get("/live/t/playlist.m3u8").status == 302; }, 20s));
    EXPECT_TRUE(Logged("auth handler url='" + stub_.Url("/auth") + "' answers in time again")) << MainLog();
  }
}

}  // namespace

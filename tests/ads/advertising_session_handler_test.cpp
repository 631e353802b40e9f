// Per-viewer rules end to end in the process: the rules manager's "advh"
// thread posts through a real HTTP worker (the requests processor) to a
// python3 session handler on 127.0.0.1 that records every POST and answers
// from a file the test writes; the sessions' observers are told on the
// worker's thread. Every wait is bounded.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ads/advertising_handler_thread.h"
#include "ads/advertising_rules_manager.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/session_types.h"
#include "core/base/time_service.h"
#include "core/http/worker_thread.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

AdvertisingRulesManager& Manager() { return AdvertisingRulesManager::Instance(); }

class CountingObserver final : public IAdvertisingRulesRequestObserver {
 public:
  void OnAdvertisingRulesRequestCompleted(uint32_t session_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[session_id];
  }
  int Calls(uint32_t session_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[session_id];
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, int> calls_;
};

class ManualClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

struct Post {
  std::string path;
  std::string type;
  std::string body;
};

std::vector<std::string> Ids(const AdvertisingRulesRequest& request) {
  std::vector<std::string> ids;
  for (const auto& rule : request.rules) ids.push_back(rule->id);
  return ids;
}

class SessionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Manager().ResetForTest();
    test::WriteFile(dir_.File("reply.json"), "{}");
    handler_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/session_handler_stub.py",
                                 dir_.File("reply.json"), dir_.File("posts.log"), dir_.File("port")});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(dir_.File("port")); }));
    url_ = "http://127.0.0.1:" + test::ReadFile(dir_.File("port")) + "/s";
    std::istringstream settings("advertising_url = file://" + dir_.File("rules.json") +
                                "\nadvertising_sync_interval = 1\nadvertising_session_rules_request_interval = 30\n");
    ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
    UseDocument(url_, "");

    worker_.CreateRequestQueue();
    server_.SetRequestsProcessor(&worker_);
    ASSERT_TRUE(worker_.Start());
    ASSERT_TRUE(advh_.Start());
    for (uint32_t session : {7u, 8u, 9u, 10u, 11u, 21u, 22u}) Manager().AddRulesRequestObserver(session, &observer_);
  }
  void TearDown() override {
    server_.Stop();
    advh_.Join();
    worker_.Join();
    for (uint32_t session : {7u, 8u, 9u, 10u, 11u, 21u, 22u}) {
      Manager().RemoveRulesRequestObserver(session, &observer_);
    }
    server_.SetRequestsProcessor(nullptr);
    Manager().ResetForTest();
  }

  // The rules document, in the file the handler thread reloads and in
  // force at once.
  void UseDocument(const std::string& url, const std::string& handler_extra) {
    const std::string document =
        R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}],
            "rules": [{"id": "r1", "protocols": ["hls"], "contents": [{"id": "c1"}]}],
            "session_handler": {"url": ")" +
        url + R"(", "apps": ["live"])" + handler_extra + "}}";
    test::WriteFile(dir_.File("rules.json"), document);
    ASSERT_TRUE(Manager().ProcessApiResponse(document));
  }
  void Answer(const std::string& entries) {
    test::WriteFile(dir_.File("reply.json"),
                    R"({"rules": [{"id": "r2", "type": "session", "contents": [{"id": "c1"}]}], "rules_response": [)" +
                        entries + "]}");
  }
  static AdvertisingRulesRequestPtr Refresh(uint32_t session, uint64_t stream_time = 0,
                                            const std::string& app = "live") {
    auto request = std::make_shared<AdvertisingRulesRequest>();
    request->session_id = session;
    request->protocol = kAdvertisingHls;
    request->app = app;
    request->stream = "s1";
    request->client_ip = "127.0.0.1";
    request->user_agent = "curl/7.88.1";
    request->stream_time = stream_time;
    Manager().RefreshSessionRules(request);
    return request;
  }
  std::vector<Post> Posts() const {
    std::vector<Post> posts;
    std::istringstream lines(test::FileExists(dir_.File("posts.log")) ? test::ReadFile(dir_.File("posts.log")) : "");
    for (std::string line; std::getline(lines, line);) {
      json_object* root = json_tokener_parse(line.c_str());
      if (root == nullptr) continue;
      auto text = [&](const char* key) {
        json_object* value = nullptr;
        return json_object_object_get_ex(root, key, &value) ? std::string(json_object_get_string(value))
                                                             : std::string();
      };
      posts.push_back({text("path"), text("type"), text("body")});
      json_object_put(root);
    }
    return posts;
  }
  bool WaitPosts(size_t count) {
    return test::WaitFor([&] { return Posts().size() >= count; }, 10s);
  }
  bool WaitCalls(uint32_t session, int count) {
    return test::WaitFor([&] { return observer_.Calls(session) >= count; }, 10s);
  }
  // A request's rules are read once its state is no longer pending.
  static bool WaitAnswered(const AdvertisingRulesRequestPtr& request) {
    return test::WaitFor([&] { return request->state.load() != kAdvertisingRequestPending; }, 10s);
  }

  test::MainLog log_;
  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> handler_;
  std::string url_;
  Server server_;
  AcceptedClientsQueue queue_{10};
  WorkerThread worker_{&server_, "work1", &queue_, WorkerSharedObjects()};
  AdvertisingHandlerThread advh_{&server_};
  CountingObserver observer_;
};

TEST_F(SessionHandlerTest, FirstRequestsOfTwoSessions) {
  Answer(R"({"session": 7, "rules": ["r2"], "request_interval": 30})");
  AdvertisingRulesRequestPtr seven = Refresh(7);
  EXPECT_EQ(seven->state.load(), kAdvertisingRequestPending);
  ASSERT_TRUE(WaitCalls(7, 1)) << log_.Text();
  ASSERT_TRUE(WaitAnswered(seven));
  EXPECT_EQ(seven->state.load(), kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*seven), (std::vector<std::string>{"r1", "r2"}));
  std::vector<Post> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/s");
  EXPECT_EQ(posts[0].type, "application/json");
  // The shared writer escapes "/" in strings: the same text once decoded.
  EXPECT_EQ(posts[0].body, R"({"rules_request":[{"session":7,"protocol":"hls","app":"live","stream":"s1",)"
                           R"("client_ip":"127.0.0.1","user_agent":"curl\/7.88.1","stream_time":0}]})");

  // Session 8 of the same application is not in the reply: main rules.
  AdvertisingRulesRequestPtr eight = Refresh(8);
  ASSERT_TRUE(WaitCalls(8, 1)) << log_.Text();
  ASSERT_TRUE(WaitAnswered(eight));
  EXPECT_EQ(eight->state.load(), kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*eight), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_EQ(observer_.Calls(7), 1);
}

TEST_F(SessionHandlerTest, OnePostForEarlyRequestsThenUpdatesByInterval) {
  Answer(R"({"session": 7, "rules": ["r2"], "request_interval": 30})");
  AdvertisingRulesRequestPtr first = Refresh(7);
  AdvertisingRulesRequestPtr second = Refresh(7);
  ASSERT_TRUE(WaitCalls(7, 1)) << log_.Text();
  ASSERT_TRUE(WaitAnswered(first));
  ASSERT_TRUE(WaitAnswered(second));
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(Ids(*second), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(observer_.Calls(7), 1);

  // Each later request after the previous reply; an update goes out only
  // when stream time crosses a multiple of 30.
  int calls = 1;
  for (uint64_t stream_time : {30u, 45u, 59u, 60u}) {
    if (stream_time == 60) Answer(R"({"session": 7, "rules": ["r2"], "request_interval": 0})");
    AdvertisingRulesRequestPtr request = Refresh(7, stream_time);
    EXPECT_EQ(request->state.load(), kAdvertisingRequestDone) << stream_time;
    EXPECT_EQ(Ids(*request), (std::vector<std::string>{"r1", "r2"})) << stream_time;
    if (stream_time % 30 == 0) {
      ASSERT_TRUE(WaitCalls(7, ++calls)) << stream_time;
    }
  }
  std::vector<Post> posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[1].body.find(R"("stream_time":30})"), std::string::npos) << posts[1].body;
  EXPECT_NE(posts[2].body.find(R"("stream_time":60})"), std::string::npos) << posts[2].body;

  // "request_interval": 0 stops the updates; -1 or none restores 30.
  Answer(R"({"session": 21, "rules": ["r2"], "request_interval": -1}, {"session": 22, "rules": ["r2"]})");
  Refresh(21);
  Refresh(22);
  ASSERT_TRUE(WaitCalls(21, 1) && WaitCalls(22, 1)) << log_.Text();
  const size_t before = Posts().size();
  for (uint32_t session : {7u, 21u, 22u}) Refresh(session, 90);
  ASSERT_TRUE(WaitCalls(21, 2) && WaitCalls(22, 2)) << log_.Text();
  std::this_thread::sleep_for(1500ms);  // past the next pass of the handler thread
  posts = Posts();
  std::string bodies;
  for (size_t i = before; i < posts.size(); ++i) bodies += posts[i].body;
  EXPECT_NE(bodies.find(R"("session":21)"), std::string::npos) << bodies;
  EXPECT_NE(bodies.find(R"("session":22)"), std::string::npos) << bodies;
  EXPECT_EQ(bodies.find(R"("session":7)"), std::string::npos) << bodies;
  EXPECT_EQ(observer_.Calls(7), calls);
}

TEST_F(SessionHandlerTest, HandlerDownAndApplicationsWithoutIt) {
  const std::string down = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/s";
  struct Case {
    uint32_t session;
    const char* handler_extra;
    int first_state;
    int later_state;
  };
  const Case cases[] = {{9, R"(, "onerror": "stop")", kAdvertisingRequestFailed, kAdvertisingRequestFailed},
                        {10, "", kAdvertisingRequestDone, kAdvertisingRequestDone}};
  for (const Case& c : cases) {
    UseDocument(down, c.handler_extra);
    AdvertisingRulesRequestPtr first = Refresh(c.session);
    ASSERT_TRUE(WaitCalls(c.session, 1)) << log_.Text();
    ASSERT_TRUE(WaitAnswered(first));
    EXPECT_EQ(first->state.load(), c.first_state) << c.session;
    if (c.first_state == kAdvertisingRequestDone) {
      EXPECT_EQ(Ids(*first), (std::vector<std::string>{"r1"}));
    }
    EXPECT_EQ(Refresh(c.session, 5)->state.load(), c.later_state) << c.session;
  }
  // Not an application of the handler: the main rules at once.
  AdvertisingRulesRequestPtr other = Refresh(11, 0, "other");
  EXPECT_EQ(other->state.load(), kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*other), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(Posts().empty());
}

TEST_F(SessionHandlerTest, SessionInfosAndEndedSessions) {
  Manager().SetSessionInfo(5, "live", "s1", "", "10.0.0.5", "UA", "c1", "r1", "http://x/c1.mp4");
  ASSERT_TRUE(WaitPosts(1)) << log_.Text();
  EXPECT_EQ(Posts()[0].body, R"({"session_info":[{"session":5,"app":"live","stream":"s1","client_ip":"10.0.0.5",)"
                             R"("user_agent":"UA","views":[{"rule":"r1","content":"c1","uri":"http:\/\/x\/c1.mp4"}],)"
                             R"("state":"active"}]})");
  Manager().SetSessionInactive(5, "live", "s1", "", "10.0.0.5", "UA");
  ASSERT_TRUE(WaitPosts(2)) << log_.Text();
  EXPECT_EQ(Posts()[1].body, R"({"session_info":[{"session":5,"app":"live","stream":"s1","client_ip":"10.0.0.5",)"
                             R"("user_agent":"UA","state":"inactive"}]})");

  // A viewer session of the real registry that ends does the same.
  ManualClock clock;
  Statistics statistics(&clock);
  SessionManager sessions(&statistics, &clock, nullptr);
  sessions.SetAdvertising(&GetAdvertisingSessions());
  int32_t status = 0;
  const uint32_t id = sessions.OpenSession(SessionTypes::kHls, "10.0.0.6", "example.com", "/live/s1/playlist.m3u8",
                                           "UA6", "", "", status, "GET /live/s1/playlist.m3u8 HTTP/1.1", false,
                                           nullptr, false);
  ASSERT_NE(id, 0u);
  sessions.UpdateStatistics(id, 0, 5000, true);
  clock.now += 31;
  sessions.InvalidateSessions();
  ASSERT_TRUE(WaitPosts(3)) << log_.Text();
  EXPECT_EQ(Posts()[2].body, R"({"session_info":[{"session":)" + std::to_string(id) +
                                 R"(,"app":"live","stream":"s1","client_ip":"10.0.0.6","user_agent":"UA6",)"
                                 R"("state":"inactive"}]})");
}

TEST_F(SessionHandlerTest, RepliesThatAreNotRules) {
  test::WriteFile(dir_.File("reply.json"), "<html>oops</html>");
  AdvertisingRulesRequestPtr seven = Refresh(7);
  ASSERT_TRUE(WaitCalls(7, 1)) << log_.Text();
  ASSERT_TRUE(WaitAnswered(seven));
  EXPECT_NE(log_.Text().find("failed to parse advertising API response='<html>oops</html>'"), std::string::npos);
  // Completed as failed: without "onerror": "stop" the session is ready
  // with the main rules.
  EXPECT_EQ(seven->state.load(), kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*seven), (std::vector<std::string>{"r1"}));

  Answer(R"("nope", {"session": 8, "rules": ["r2"]})");
  AdvertisingRulesRequestPtr eight = Refresh(8);
  ASSERT_TRUE(WaitCalls(8, 1)) << log_.Text();
  ASSERT_TRUE(WaitAnswered(eight));
  EXPECT_NE(log_.Text().find("invalid rules_response type=6"), std::string::npos);
  EXPECT_EQ(Ids(*eight), (std::vector<std::string>{"r1", "r2"}));
}

}  // namespace

// Viewer sessions asking for their rules on their own threads while a
// handler thread posts and a worker thread answers, as in the server: every
// request that waits is completed, the rules it gets stay readable, and
// sessions that end and start over leave no state behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/advertising_rules_manager.h"
#include "core/http_common/http_response.h"
#include "core/server/server.h"

namespace {

using namespace std::chrono_literals;

constexpr char kUrl[] = "http://127.0.0.1:1/s";
constexpr uint32_t kSessions = 3;

// Hands the POSTs to the test's worker thread.
class QueueProcessor final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor*) override {
    std::lock_guard<std::mutex> lock(mutex);
    posts.push_back(std::move(request));
    return true;
  }
  std::unique_ptr<UrlRequest> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (posts.empty()) return nullptr;
    std::unique_ptr<UrlRequest> post = std::move(posts.front());
    posts.pop_front();
    return post;
  }
  std::mutex mutex;
  std::deque<std::unique_ptr<UrlRequest>> posts;
};

class CountingObserver final : public IAdvertisingRulesRequestObserver {
 public:
  void OnAdvertisingRulesRequestCompleted(uint32_t) override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

TEST(AdvertisingSessionRulesTsanTest, SessionsHandlerAndWorkerTogether) {
  AdvertisingRulesManager& manager = AdvertisingRulesManager::Instance();
  manager.ResetForTest();
  ASSERT_TRUE(manager.ProcessApiResponse(R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}],
    "rules": [{"id": "r1", "protocols": ["hls"], "contents": [{"id": "c1"}]}],
    "session_handler": {"url": "http://127.0.0.1:1/s", "apps": ["live"]}})"));
  QueueProcessor processor;
  Server server;
  server.SetRequestsProcessor(&processor);
  CountingObserver observer;
  for (uint32_t session = 1; session <= kSessions; ++session) manager.AddRulesRequestObserver(session, &observer);

  std::atomic<bool> stop{false};
  std::thread handler([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      manager.RequestSessionRules(&server);
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread worker([&] {
    const std::string reply = R"({"rules": [{"id": "r2", "type": "session", "time_offset": "5",
      "contents": [{"id": "c1"}]}], "rules_response": [{"session": 1, "rules": ["r2"], "request_interval": 2},
      {"session": 2, "rules": ["r2"], "request_interval": 3}, {"session": 3, "rules": ["r2"]}]})";
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      std::unique_ptr<UrlRequest> post = processor.Take();
      if (post == nullptr) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      HttpResponseParser response;
      response.SetBodyPointer(reply.data());
      response.SetBodyLength(reply.size());
      manager.OnRequestProcessed(kUrlRequestPost, kUrl, 0, 0, response, 1, nullptr);
    }
  });

  std::atomic<int> unanswered{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> sessions;
  for (uint32_t session = 1; session <= kSessions; ++session) {
    sessions.emplace_back([&, session] {
      for (uint64_t round = 0; round < 1000; ++round) {
        auto request = std::make_shared<AdvertisingRulesRequest>();
        request->session_id = session;
        request->protocol = kAdvertisingHls;
        request->app = "live";
        request->stream = "s";
        request->stream_time = round;
        manager.RefreshSessionRules(request);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (request->state.load() == kAdvertisingRequestPending && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(100us);
        }
        if (request->state.load() == kAdvertisingRequestPending) {
          unanswered.fetch_add(1);
          continue;
        }
        answered.fetch_add(1);
        for (const AdvertisingRulePtr& rule : request->rules) (void)rule->id.size();
        std::vector<AdvertisingScheduledContent> out;
        manager.GetScheduledContents(out, {"r1", "r2"}, 0, 10, 0, 0, 0, true, session);
        if (round % 20 == 0) manager.SetSessionInfo(session, "live", "s", "", "127.0.0.1", "UA", "c1", "r2", "u");
        if (round % 70 == 69) manager.SetSessionInactive(session, "live", "s", "", "127.0.0.1", "UA");
      }
    });
  }
  for (std::thread& session : sessions) session.join();
  stop.store(true);
  handler.join();
  worker.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(answered.load(), int(kSessions * 1000));
  EXPECT_GT(observer.calls.load(), 0);
  for (uint32_t session = 1; session <= kSessions; ++session) manager.RemoveRulesRequestObserver(session, &observer);
  server.SetRequestsProcessor(nullptr);
  manager.ResetForTest();
}

// Viewers of an application the session handler no longer serves are
// answered from the main rules without the rules lock, while documents keep
// replacing the handler's list and the rules, and the states their sessions
// had from before are dropped on their next request.
TEST(AdvertisingSessionRulesTsanTest, OtherApplicationsAnsweredWhileDocumentsChangeTheHandler) {
  AdvertisingRulesManager& manager = AdvertisingRulesManager::Instance();
  manager.ResetForTest();
  const auto document = [](const char* apps) {
    return std::string(R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}],
      "rules": [{"id": "r1", "protocols": ["hls"], "contents": [{"id": "c1"}]}],
      "session_handler": {"url": "http://127.0.0.1:1/s", "apps": [)") + apps + "]}}";
  };
  ASSERT_TRUE(manager.ProcessApiResponse(document(R"("vod")")));
  const auto ask = [&](uint32_t session) {
    auto request = std::make_shared<AdvertisingRulesRequest>();
    request->session_id = session;
    request->protocol = kAdvertisingHls;
    request->app = "vod";
    request->stream = "s";
    manager.RefreshSessionRules(request);
    return request;
  };
  // Each session's first request makes it a state of the handler (left
  // pending: nothing posts here).
  for (uint32_t session = 1; session <= kSessions; ++session) {
    ASSERT_EQ(ask(session)->state.load(), kAdvertisingRequestPending);
  }
  ASSERT_TRUE(manager.ProcessApiResponse(document(R"("live")")));
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> sessions;
  for (uint32_t session = 1; session <= kSessions; ++session) {
    sessions.emplace_back([&, session] {
      for (int round = 0; round < 2000 && !stop.load(); ++round) {
        const AdvertisingRulesRequestPtr request = ask(session);
        if (request->state.load() != kAdvertisingRequestDone || request->rules.size() != 1 ||
            request->rules[0]->id != "r1") {
          faults.fetch_add(1);
        }
        std::vector<AdvertisingScheduledContent> out;
        manager.GetScheduledContents(out, {"r1"}, 0, 10, 0, 0, 0, true, session);
        if (out.size() != 1) faults.fetch_add(1);
        manager.SetSessionInfo(session, "vod", "s", "", "127.0.0.1", "UA", "c1", "r1", "u");
        if (round % 50 == 49) manager.SetSessionInactive(session, "vod", "s", "", "127.0.0.1", "UA");
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(manager.ProcessApiResponse(document(i % 2 ? R"("live")" : R"("live", "other")")));
  }
  stop.store(true);
  for (std::thread& session : sessions) session.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_FALSE(manager.IsSessionHandlerApp("vod"));
  manager.ResetForTest();
}

}  // namespace

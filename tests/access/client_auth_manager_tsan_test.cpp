// The authorisation manager under concurrent use: worker threads ask and
// cancel while the requests processor's thread answers and settings change,
// with and without a deadline thread answering at the same time. Every
// request ends exactly once (an answer or its cancellation) and the
// concurrency limit holds throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/client_auth_manager.h"
#include "core/http_common/http_response.h"

namespace {

constexpr uint32_t kConcurrency = 3;

class QueueHandler final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor*) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(request->request_id);
    return true;
  }
  bool Pop(uint64_t& id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ids.empty()) return false;
    id = ids.front();
    ids.pop_front();
    return true;
  }
  std::mutex mutex;
  std::deque<uint64_t> ids;
};

// Counts the ends of each id; the callbacks arrive on other threads.
class CountingClient final : public ClientAuthClient {
 public:
  void OnAuthSuccess(uint64_t id) override { End(id); }
  void OnAuthFail(uint64_t id, uint16_t, const std::string&) override { End(id); }
  void OnAuthRequestFailed(uint64_t id) override {
    End(id);
    ++failures;
  }
  void End(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    ++ends[id];
  }
  std::mutex mutex;
  std::map<uint64_t, int> ends;
  std::atomic<int> failures{0};
};

class ClientAuthManagerRaces : public ::testing::TestWithParam<int> {};

TEST_P(ClientAuthManagerRaces, EveryRequestEndsOnceUnderConcurrentUse) {
  QueueHandler handler;
  ClientAuthManager manager([&handler] { return &handler; });
  manager.SetAnswerDeadline(std::chrono::milliseconds(GetParam()));
  ClientAuthSettings settings;
  settings.auth_handler_url = "http://127.0.0.1:1/auth";
  settings.concurrency = kConcurrency;
  manager.ApplySettings("1", settings);

  CountingClient client;
  std::atomic<bool> asking{true};
  std::atomic<bool> over_limit{false};
  std::mutex cancelled_mutex;
  std::vector<uint64_t> cancelled;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        const uint64_t id = manager.RequestAuth("u1", "h", "/live/t/playlist.m3u8", "127.0.0.1", "ua", "", 1, 1, &client);
        ASSERT_NE(id, 0u);
        if ((i + w) % 4 == 0) {
          manager.CancelRequest(id);
          std::lock_guard<std::mutex> lock(cancelled_mutex);
          cancelled.push_back(id);
        }
        if (manager.GetPendingCount() > kConcurrency) over_limit = true;
      }
    });
  }
  std::thread settings_thread([&] {
    for (int i = 0; asking && i < 200; ++i) {
      std::ostringstream out;
      manager.ToJson(out);
      manager.GetHash();
      manager.IsAuthRequired("/live/t/playlist.m3u8", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The processor's thread: answers in turn, a failure every fifth.
  std::thread processor([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int answered = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t id = 0;
      if (!handler.Pop(id)) {
        if (!asking && manager.GetPendingCount() == 0 && manager.GetQueuedCount() == 0) break;
        std::this_thread::yield();
        continue;
      }
      // With a deadline, a slow handler: the deadline thread answers most.
      if (GetParam() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (++answered % 5 == 0) {
        manager.OnRequestFailed(kUrlRequestPost, "", nullptr, id, nullptr);
        continue;
      }
      const std::string body = "{\"return_code\":200}";
      HttpResponseParser response;
      response.SetBodyPointer(body.data());
      response.SetBodyLength(body.size());
      manager.OnRequestProcessed(kUrlRequestPost, "", 0, 0, response, id, nullptr);
    }
  });
  for (std::thread& worker : workers) worker.join();
  asking = false;
  processor.join();
  settings_thread.join();

  EXPECT_FALSE(over_limit);
  EXPECT_EQ(manager.GetPendingCount(), 0u);
  EXPECT_EQ(manager.GetQueuedCount(), 0u);
  std::lock_guard<std::mutex> lock(client.mutex);
  std::set<uint64_t> ids;
  for (const auto& [id, count] : client.ends) {
    EXPECT_EQ(count, 1) << id;
    ids.insert(id);
  }
  // A cancelled request is answered only when its answer came first.
  ids.insert(cancelled.begin(), cancelled.end());
  EXPECT_EQ(ids.size(), 900u);
  // The processor fails one in five of what reaches it; the deadline fails
  // the queue it cannot drain in time.
  if (GetParam() != 0) EXPECT_GT(client.failures.load(), 300);
}

// Milliseconds of the answer deadline; 0: none. 2 ms: most waiting viewers
// are answered by the deadline thread while the processor still replies.
INSTANTIATE_TEST_SUITE_P(Deadlines, ClientAuthManagerRaces, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("NoDeadline") : "Deadline" + std::to_string(info.param);
                         });

}  // namespace

// The sender thread's shared edges under the thread sanitizer: producers
// push contexts and advertising threads report while the thread runs its
// loop and delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "sender_thread_fakes.h"
#include "support/test_support.h"

namespace {

using namespace sendertest;

// Counts what the thread delivers (read by the test while it runs).
class CountingClient final : public IAdvertisingContentObserverClient, public IAdvertisingRuleRequestObserverClient {
 public:
  void OnAdContentLoaded(const std::string&, int64_t) override { ++content; }
  void OnAdTimerExpired(uint64_t, int64_t) override {}
  void OnAdRulesRequestCompleted(uint32_t, int64_t) override { ++rules; }
  std::atomic<int> content{0};
  std::atomic<int> rules{0};
};

TEST(SenderThreadRaceTest, ProducersAndAdvertisingThreadsMeetTheLoop) {
  constexpr int kProducers = 2;
  constexpr int kContextsEach = 200;
  Server server;
  TimeService time_service;
  SessionContextQueue<FakeContext> queue(kProducers * kContextsEach);
  FakeAdvertisingRegistry registry;
  FakeSenderThread thread(&server, "snd", &time_service, queue, nullptr, kProducers * kContextsEach, nullptr);
  thread.SetAdvertisingRegistry(&registry);
  CountingClient client;
  ASSERT_TRUE(thread.AddContentObserver("ad", &client));
  thread.AddRulesRequestObserver(7, &client);
  ASSERT_TRUE(thread.Start());

  std::vector<std::shared_ptr<Script>> scripts(kProducers * kContextsEach);
  for (auto& script : scripts) {
    script = std::make_shared<Script>();
    script->playing = true;
    script->has_data = true;
  }
  std::vector<std::thread> others;
  for (int p = 0; p < kProducers; ++p) {
    others.emplace_back([&, p] {
      for (int i = 0; i < kContextsEach; ++i) {
        const int index = p * kContextsEach + i;
        EXPECT_TRUE(queue.Push(FakeContext{10000 + index, scripts[index]}));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    others.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        thread.OnAdvertisingContentLoaded("ad");
        thread.OnAdvertisingRulesRequestCompleted(7);
      }
    });
  }
  for (std::thread& other : others) other.join();
  EXPECT_TRUE(test::WaitFor([&] {
    return thread.GetSessionCount() == scripts.size() && client.content.load() > 0 && client.rules.load() > 0;
  }));
  server.Stop();
  thread.Join();
  for (const auto& script : scripts) {
    EXPECT_TRUE(script->created);
    EXPECT_TRUE(script->destroyed);
  }
}

}  // namespace

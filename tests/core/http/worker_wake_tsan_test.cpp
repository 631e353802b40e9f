// The HTTP worker's wake path against producers on other threads, also run
// under the thread sanitizer: reports queued while the worker is between
// its wait and its delivery, or between its delivery and its next wait,
// must each end a wait that would otherwise last a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http/worker_thread.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

// Counts the cache reports delivered to it (on the worker's thread).
class Counter : public ISession {
 public:
  bool IsFinished() const override { return false; }
  void ProcessEvent(int, uint32_t, int64_t) override {}
  void Finish() override {}
  int64_t GetLastActivityTime() const override { return 0; }
  void OnCacheItemUpdated(const std::string&, int64_t) override { ++delivered; }
  int delivered = 0;
};

TEST(WorkerWakeTsan, EveryQueuedReportEndsASleepingPass) {
  FixedClock clock;
  DataCache cache(16 << 20, &clock);
  Server server;
  AcceptedClientsQueue clients(10);
  WorkerSharedObjects shared;
  shared.data_cache = &cache;
  WorkerThread worker(&server, "work1", &clients, shared);
  Counter counter;
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 300;
  std::vector<std::string> keys;
  for (int i = 0; i < kProducers * kPerProducer; ++i) keys.push_back("/vod/k" + std::to_string(i));
  for (const std::string& key : keys) ASSERT_TRUE(worker.AddObserver(key, &counter));

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        worker.OnCacheItemUpdated(keys[p * kPerProducer + i]);
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30 + (i % 4) * 50));
      }
    });
  }
  // Each pass sleeps until woken: a lost wake costs the full minute.
  const auto start = std::chrono::steady_clock::now();
  while (counter.delivered < kProducers * kPerProducer && std::chrono::steady_clock::now() - start < 30s) {
    ASSERT_TRUE(worker.RunPass(60000));
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(counter.delivered, kProducers * kPerProducer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (const std::string& key : keys) worker.RemoveObserver(key, &counter);
}

}  // namespace

// The HTTP worker's wake path against producers on other threads, also run
// under the thread sanitizer: reports queued while the worker is between
// its wait and its delivery, or between its delivery and its next wait,
// must each end a wait that would otherwise last a minute; and parked
// blocking reloads on two workers against the packager publishing parts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http/blocking_reload.h"
#include "core/http/worker_thread.h"
#include "core/live/hls_sequence_tracker.h"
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

// A viewer that parks on each next part of its tracker once the last one
// came, up to a count of parts (on its worker's thread).
class Parker : public ISession {
 public:
  Parker(WorkerThread& worker, std::shared_ptr<HlsSequenceTracker> tracker, int64_t parts)
      : worker_(worker), tracker_(std::move(tracker)), parts_(parts) {}
  bool IsFinished() const override { return false; }
  void ProcessEvent(int, uint32_t, int64_t) override {}
  void Finish() override {}
  int64_t GetLastActivityTime() const override { return 0; }
  void Park() {
    worker_.AddConditionChecker(this, std::make_unique<HlsSequencePartCondition>(tracker_, 0, reached_ + 1, 600000));
  }
  void OnConditionResult(int64_t, IHighFrequencyConditionChecker* checker, int64_t) override {
    const auto* condition = static_cast<HlsSequencePartCondition*>(checker);
    if (condition->GetResult() != HlsSequencePartCondition::kReached) return;
    reached_ = tracker_->GetSequence().current_part;
    if (reached_ < parts_) Park();
  }
  int64_t reached() const { return reached_; }

 private:
  WorkerThread& worker_;
  std::shared_ptr<HlsSequenceTracker> tracker_;
  int64_t parts_;
  int64_t reached_ = 0;
};

// Each pass sleeps until woken: a part whose wake was lost (or a worker that
// left the tracker's list too early) costs the full minute.
TEST(WorkerWakeTsan, PublishedPartsWakeTheWorkersOfParkedViewers) {
  constexpr int64_t kParts = 200;
  auto tracker = std::make_shared<HlsSequenceTracker>(2, 200);
  tracker->Publish(0, 0);
  Server server;
  AcceptedClientsQueue clients(10);
  WorkerThread first(&server, "work1", &clients, WorkerSharedObjects());
  WorkerThread second(&server, "work2", &clients, WorkerSharedObjects());
  std::atomic<int> done{0};
  const auto start = std::chrono::steady_clock::now();
  const auto run = [&](WorkerThread& worker, std::atomic<int64_t>& reached) {
    std::vector<std::unique_ptr<Parker>> viewers;
    for (int i = 0; i < 3; ++i) viewers.push_back(std::make_unique<Parker>(worker, tracker, kParts));
    for (auto& viewer : viewers) viewer->Park();
    const auto all_there = [&] {
      for (auto& viewer : viewers) {
        if (viewer->reached() < kParts) return false;
      }
      return true;
    };
    while (!all_there() && std::chrono::steady_clock::now() - start < 30s) worker.RunPass(60000);
    reached = viewers.front()->reached();
    ++done;
  };
  std::atomic<int64_t> first_reached{0}, second_reached{0};
  std::thread one([&] { run(first, first_reached); });
  std::thread two([&] { run(second, second_reached); });
  for (int64_t part = 1; part <= kParts; ++part) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (part % 4) * 100));
    tracker->Publish(0, part);
  }
  // A worker still waiting (it should not be) is let go by the close.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (done < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  tracker->Close();
  server.Stop();
  one.join();
  two.join();
  EXPECT_EQ(first_reached, kParts);
  EXPECT_EQ(second_reached, kParts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace

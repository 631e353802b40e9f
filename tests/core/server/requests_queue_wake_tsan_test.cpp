// The sleep of idle queue consumers against pushes and wakes from other
// threads, also run under the thread sanitizer. Every sleep has a timeout
// far beyond the test's bound: a wake lost between a consumer's empty
// check and its sleep would hold a round for that long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/server/requests_queue.h"

namespace {

using namespace std::chrono_literals;

struct Item {
  int value = 0;
};

constexpr auto kLongSleep = 60s;
constexpr auto kRoundBound = 20s;

// Consumers pop until empty, then sleep; producers push with pauses so
// that many pushes land while a consumer is between its check and its
// sleep. Every item is taken exactly once, soon.
TEST(RequestsQueueWakeTsan, PushesWakeSleepingConsumers) {
  for (const int consumers : {1, 3}) {
    constexpr int kProducers = 2;
    constexpr int kPerProducer = 400;
    RequestsQueue<std::shared_ptr<Item>> queue(100000);
    std::atomic<bool> done{false};
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&] {
        while (!done.load()) {
          while (std::shared_ptr<Item> item = queue.Pop()) {
            ++seen[item->value];
            ++taken;
          }
          queue.WaitForItem(kLongSleep, [&] { return done.load(); });
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          EXPECT_TRUE(queue.Push(std::make_shared<Item>(Item{p * kPerProducer + i})));
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 + (i % 5) * 40));
        }
      });
    }
    while (taken.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() - start < kRoundBound) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(taken.load(), kProducers * kPerProducer) << consumers << " consumers: a push found nobody awake";
    done.store(true);
    queue.WakeWaiters();
    for (std::thread& thread : threads) thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kRoundBound) << "the stop woke every consumer";
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
}

// A consumer's own notification: the flag set, then WakeWaiters. The
// consumer clears the flag before it looks, as the threads do, and sleeps
// only while nothing is flagged.
TEST(RequestsQueueWakeTsan, FlaggedWakesAreNeverLost) {
  RequestsQueue<std::shared_ptr<Item>> queue(16);
  std::atomic<bool> flagged{false};
  std::atomic<bool> done{false};
  std::atomic<int> notes{0};
  std::atomic<int> handled{0};
  constexpr int kRounds = 2000;
  std::thread consumer([&] {
    while (!done.load()) {
      flagged.store(false);
      handled.store(notes.load());
      queue.WaitForItem(kLongSleep, [&] { return flagged.load() || done.load(); });
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int round = 1; round <= kRounds; ++round) {
    notes.store(round);
    flagged.store(true);
    queue.WakeWaiters();
    // Each note is seen before the next: a lost wake stalls here.
    while (handled.load() < round && std::chrono::steady_clock::now() - start < kRoundBound) {
      std::this_thread::yield();
    }
    if (handled.load() < round) {
      ADD_FAILURE() << "note " << round << " was never looked at";
      break;
    }
  }
  done.store(true);
  queue.WakeWaiters();
  consumer.join();
}

}  // namespace

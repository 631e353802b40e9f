// Readers on several threads while a writer publishes: every read gives a
// whole value, never one being replaced, and values only move forward (the
// thread sanitizer build checks the slots and the hand-over of old values).
#include "core/base/thread_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Pair {
  int first;
  int second;
};

void ReadersAgainstWriter(size_t thread_slots) {
  ThreadSnapshot<Pair> snapshot(std::make_shared<const Pair>(Pair{0, 0}), thread_slots);
  constexpr int kPublications = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      // Bounded: at most this many reads.
      for (int i = 0; i < 1000000 && !done.load(); ++i) {
        const SnapshotView<Pair> view = snapshot.Read();
        if (view->first != view->second || view->first < last) faults.fetch_add(1);
        last = view->first;
      }
    });
  }
  for (int i = 1; i <= kPublications; ++i) snapshot.Publish(std::make_shared<const Pair>(Pair{i, i}));
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(snapshot.Read()->first, kPublications);
}

// Readers keep references to what they read and pass them round: one taken
// through a thread's slot is dropped on other threads while that thread
// keeps counting on it and renewing its slot.
void ReferencesPassedBetweenReaders(size_t thread_slots) {
  ThreadSnapshot<Pair> snapshot(std::make_shared<const Pair>(Pair{0, 0}), thread_slots);
  constexpr int kPublications = 1000;
  constexpr size_t kShelf = 16;
  std::mutex shelf_lock;
  std::vector<std::shared_ptr<const Pair>> shelf(kShelf);
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200000 && !done.load(); ++i) {
        std::shared_ptr<const Pair> taken;
        {
          const SnapshotView<Pair> view = snapshot.Read();
          taken = view.Owner();
        }
        std::shared_ptr<const Pair> dropped;
        {
          std::lock_guard<std::mutex> lock(shelf_lock);
          shelf[size_t(i + t) % kShelf].swap(taken);
          dropped = std::move(taken);
        }
        if (dropped != nullptr && dropped->first != dropped->second) faults.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= kPublications; ++i) snapshot.Publish(std::make_shared<const Pair>(Pair{i, i}));
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  for (const auto& kept : shelf) {
    if (kept != nullptr && kept->first != kept->second) faults.fetch_add(1);
  }
  EXPECT_EQ(faults.load(), 0);
}

TEST(ThreadSnapshotConcurrency, ReadersSeeWholeValuesWhilePublished) { ReadersAgainstWriter(256); }

TEST(ThreadSnapshotConcurrency, ReferencesTakenThroughSlotsMoveBetweenThreads) {
  ReferencesPassedBetweenReaders(256);
  ReferencesPassedBetweenReaders(1);
}

TEST(ThreadSnapshotConcurrency, ReadersWithoutSlotsSeeWholeValues) { ReadersAgainstWriter(1); }

}  // namespace

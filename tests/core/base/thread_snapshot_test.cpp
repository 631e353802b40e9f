// Per-thread references to a published value: a reader sees each new value
// on its next read, a view it holds keeps the value it was given, and
// threads beyond the slots still read correctly.
#include "core/base/thread_snapshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the live values, to see when an old one goes.
struct Counted {
  explicit Counted(int v, std::shared_ptr<int> live_in) : value(v), live(std::move(live_in)) { ++*live; }
  ~Counted() { --*live; }
  int value;
  std::shared_ptr<int> live;
};

TEST(ThreadSnapshot, ReadsFollowPublishedValues) {
  auto live = std::make_shared<int>(0);
  ThreadSnapshot<Counted> snapshot(std::make_shared<const Counted>(1, live));
  EXPECT_EQ(snapshot.Read()->value, 1);
  {
    const SnapshotView<Counted> held = snapshot.Read();
    snapshot.Publish(std::make_shared<const Counted>(2, live));
    // The held view keeps its value until this thread reads again.
    EXPECT_EQ(held->value, 1);
    EXPECT_EQ(snapshot.Get()->value, 2);
  }
  EXPECT_EQ(*live, 2);
  EXPECT_EQ(snapshot.Read()->value, 2);
  // The old value went when this thread, its last reader, renewed.
  EXPECT_EQ(*live, 1);

  // Another thread's first read after a publication sees the new value.
  snapshot.Publish(std::make_shared<const Counted>(3, live));
  int seen = 0;
  std::thread([&] { seen = snapshot.Read()->value; }).join();
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(snapshot.Read()->value, 3);
}

TEST(ThreadSnapshot, ThreadsBeyondTheSlotsReadTheValue) {
  // One slot: every thread but the first to read uses counted references.
  ThreadSnapshot<std::string> snapshot(std::make_shared<const std::string>("a"), 1);
  std::vector<std::string> seen(4);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        const SnapshotView<std::string> first = snapshot.Read();
        seen[i] = *first + *snapshot.Read();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& text : seen) EXPECT_EQ(text, round == 0 ? "aa" : "bb");
    snapshot.Publish(std::make_shared<const std::string>("b"));
  }
}

// References taken through a view (whole, or aliasing a part of the value)
// keep the value after the publication that replaced it and after the
// reading thread renewed its slot, on either read path.
TEST(ThreadSnapshot, OwnerReferencesOutliveRenewal) {
  for (const size_t slots : {size_t(256), size_t(0)}) {
    auto live = std::make_shared<int>(0);
    ThreadSnapshot<Counted> snapshot(std::make_shared<const Counted>(1, live), slots);
    std::shared_ptr<const Counted> whole;
    std::shared_ptr<const int> part;
    {
      const SnapshotView<Counted> view = snapshot.Read();
      ASSERT_TRUE(view.Owner());
      EXPECT_EQ(view.Owner().get(), view.get());
      whole = view.Owner();
      part = std::shared_ptr<const int>(view.Owner(), &view->value);
    }
    snapshot.Publish(std::make_shared<const Counted>(2, live));
    EXPECT_EQ(snapshot.Read()->value, 2);
    EXPECT_EQ(*live, 2) << slots;
    EXPECT_EQ(whole->value, 1);
    EXPECT_EQ(*part, 1);
    whole.reset();
    EXPECT_EQ(*live, 2) << slots;
    // Dropped on another thread than the one that took it.
    std::thread([&] { part.reset(); }).join();
    EXPECT_EQ(*live, 1) << slots;
  }
}

TEST(ThreadSnapshot, SlotNumbersOfEndedThreadsAreReused) {
  const int main_slot = snapshot_detail::ThisThreadSlot();
  int first = -1;
  int second = -1;
  std::thread([&] { first = snapshot_detail::ThisThreadSlot(); }).join();
  std::thread([&] { second = snapshot_detail::ThisThreadSlot(); }).join();
  EXPECT_GE(first, 0);
  EXPECT_NE(first, main_slot);
  EXPECT_EQ(second, first);
}

// A replaced value stays in the slot of a thread that read it and ended,
// until the run's end lets the slots go; reading afterwards still works.
TEST(ThreadSnapshot, DroppingTheSlotsReleasesWhatEndedThreadsHeld) {
  auto live = std::make_shared<int>(0);
  ThreadSnapshot<Counted> snapshot(std::make_shared<const Counted>(1, live));
  std::thread([&] { EXPECT_EQ(snapshot.Read()->value, 1); }).join();
  EXPECT_EQ(snapshot.Read()->value, 1);
  snapshot.Publish(std::make_shared<const Counted>(2, live));
  EXPECT_EQ(*live, 2);
  snapshot.DropReaderSlots();
  EXPECT_EQ(*live, 1);
  EXPECT_EQ(snapshot.Read()->value, 2);
  std::thread([&] { EXPECT_EQ(snapshot.Read()->value, 2); }).join();
  snapshot.Publish(nullptr);
  snapshot.DropReaderSlots();
  EXPECT_EQ(*live, 0);
}

}  // namespace

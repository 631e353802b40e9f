#include "core/http/worker_send_copies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "core/cache/cache_test_util.h"

namespace {

constexpr uint64_t kKiB = 1024;

class WorkerSendCopiesTest : public test::CacheTest {
 protected:
  void SetUp() override { MakeCache(64 * test::kMiB, 0); }
  void TearDown() override {
    for (CacheItem* item : items_) item->Release();
  }
  // A ready live item in shared memory, every byte fill.
  CacheItem* Item(const std::string& key, uint64_t size, uint8_t fill) {
    CacheItem* item = Produce(key, size, CacheItemKind::Live, 0, kCacheProtocolHls, 0, fill);
    if (item != nullptr) items_.push_back(item);
    return item;
  }
  // Whether fd holds exactly size bytes of fill.
  static bool Holds(int fd, uint64_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size + 1);
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(size)) return false;
    for (uint64_t i = 0; i < size; ++i) {
      if (bytes[i] != fill) return false;
    }
    return true;
  }

  std::vector<CacheItem*> items_;
};

// The first answers of an item go from the shared pages; then the worker
// sends from a copy of its own, the same one each time, holding the item's
// bytes.
TEST_F(WorkerSendCopiesTest, CopiesAnItemPastItsFirstAnswers) {
  WorkerSendCopies copies;
  CacheItem* item = Item("/live/s/1.ts", 180 * kKiB, 0x3C);
  ASSERT_NE(item, nullptr);
  for (uint32_t answer = 0; answer < WorkerSendCopies::kSharedAnswers; ++answer) {
    EXPECT_EQ(copies.ForItem(*item, 100), nullptr);
  }
  const WorkerSendCopies::CopyPtr copy = copies.ForItem(*item, 100);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(Holds(copy->Fd(), 180 * kKiB, 0x3C));
  EXPECT_EQ(copies.ForItem(*item, 101), copy);
  EXPECT_EQ(copies.Bytes(), 180 * kKiB);
}

// A bounded number of bytes: a new copy pushes out the one used longest
// ago, and an item larger than the whole budget gets none. A session still
// sending from a dropped copy keeps reading its bytes.
TEST_F(WorkerSendCopiesTest, StaysWithinItsBudgetLeastRecentlyUsedFirst) {
  WorkerSendCopies copies(400 * kKiB);
  CacheItem* a = Item("/live/s/a.ts", 180 * kKiB, 0xA1);
  CacheItem* b = Item("/live/s/b.ts", 180 * kKiB, 0xB2);
  CacheItem* c = Item("/live/s/c.ts", 180 * kKiB, 0xC3);
  CacheItem* huge = Item("/live/s/huge.ts", 500 * kKiB, 0xD4);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr && huge != nullptr);
  auto copy_of = [&](CacheItem* item, int64_t now) {
    WorkerSendCopies::CopyPtr copy;
    for (uint32_t answer = 0; answer <= WorkerSendCopies::kSharedAnswers && !copy; ++answer) {
      copy = copies.ForItem(*item, now);
    }
    return copy;
  };
  const WorkerSendCopies::CopyPtr held_a = copy_of(a, 10);
  ASSERT_NE(held_a, nullptr);
  ASSERT_NE(copy_of(b, 11), nullptr);
  EXPECT_EQ(copies.Bytes(), 360 * kKiB);
  // c needs room: a, used longest ago, goes.
  ASSERT_NE(copy_of(c, 12), nullptr);
  EXPECT_EQ(copies.Bytes(), 360 * kKiB);
  EXPECT_TRUE(Holds(held_a->Fd(), 180 * kKiB, 0xA1));
  // a comes back as a new record: its first answers are shared again.
  EXPECT_EQ(copies.ForItem(*a, 13), nullptr);
  EXPECT_EQ(copy_of(huge, 14), nullptr);
  EXPECT_EQ(copies.Bytes(), 360 * kKiB);
}

// Copies take their descriptors from a budget: past it, the shared pages
// serve, and a descriptor given back by a dropped copy serves the next one.
TEST_F(WorkerSendCopiesTest, TakesItsDescriptorsFromABudget) {
  Platform::OpenFileBudget descriptors(1, 2);
  WorkerSendCopies copies(WorkerSendCopies::kDefaultBudget, &descriptors);
  CacheItem* items[3] = {Item("/live/s/1.ts", 180 * kKiB, 1), Item("/live/s/2.ts", 180 * kKiB, 2),
                         Item("/live/s/3.ts", 180 * kKiB, 3)};
  WorkerSendCopies::CopyPtr last[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(items[i], nullptr);
    for (uint32_t answer = 0; answer <= WorkerSendCopies::kSharedAnswers; ++answer) {
      last[i] = copies.ForItem(*items[i], 100 + i);
    }
  }
  EXPECT_NE(last[0], nullptr);
  EXPECT_NE(last[1], nullptr);
  EXPECT_EQ(last[2], nullptr);
  EXPECT_EQ(copies.Bytes(), 360 * kKiB);
  last[0].reset();
  copies.DropIdle(100 + WorkerSendCopies::kIdleSeconds);  // the first one goes
  EXPECT_EQ(copies.Bytes(), 180 * kKiB);
  const WorkerSendCopies::CopyPtr third = copies.ForItem(*items[2], 100 + WorkerSendCopies::kIdleSeconds);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(Holds(third->Fd(), 180 * kKiB, 3));
}

// Copies no answer used for a while go (a segment that left the playlist);
// those in use stay.
TEST_F(WorkerSendCopiesTest, DropsWhatWasNotSentForAWhile) {
  WorkerSendCopies copies;
  CacheItem* old_item = Item("/live/s/old.ts", 180 * kKiB, 0x11);
  CacheItem* new_item = Item("/live/s/new.ts", 180 * kKiB, 0x22);
  ASSERT_TRUE(old_item != nullptr && new_item != nullptr);
  WorkerSendCopies::CopyPtr held;
  for (uint32_t answer = 0; answer <= WorkerSendCopies::kSharedAnswers; ++answer) {
    held = copies.ForItem(*old_item, 100);
    copies.ForItem(*new_item, 100 + WorkerSendCopies::kIdleSeconds);
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(copies.Count(), 2u);
  copies.DropIdle(100 + WorkerSendCopies::kIdleSeconds);
  EXPECT_EQ(copies.Count(), 1u);
  EXPECT_EQ(copies.Bytes(), 180 * kKiB);
  EXPECT_TRUE(Holds(held->Fd(), 180 * kKiB, 0x11));
  copies.DropIdle(100 + 2 * WorkerSendCopies::kIdleSeconds);
  EXPECT_EQ(copies.Count(), 0u);
  EXPECT_EQ(copies.Bytes(), 0u);
}

}  // namespace

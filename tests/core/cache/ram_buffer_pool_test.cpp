// Recycling of RAM item buffers: which kept buffer a new item gets, what is
// kept at all, and that the cache reports, limits and serves exactly what it
// did with fresh memory.
#include "core/cache/ram_buffer_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cache/cache_test_util.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = test::kMiB;
constexpr uint64_t kNoLimit = ~uint64_t{0};

uint8_t* Fresh(uint64_t size) { return new uint8_t[size]; }

TEST(RamBufferPoolTest, TakesTheClosestBufferAtMostAQuarterLarger) {
  const struct {
    const char* name;
    uint64_t size;
    uint64_t largest;
    uint64_t expected;  // 0: none
  } cases[] = {
      {"exact", kMiB, kNoLimit, kMiB},
      {"smaller request, within a quarter", 900 * kKiB, kNoLimit, kMiB},
      {"closest of two that fit", 1100 * kKiB, kNoLimit, 1200 * kKiB},
      {"next power of two", 2500 * kKiB, kNoLimit, 3 * kMiB},
      {"more than a quarter larger", 2300 * kKiB, kNoLimit, 0},
      {"larger than everything", 4 * kMiB, kNoLimit, 0},
      {"below the kept minimum", 64 * kKiB, kNoLimit, 0},
      {"fitting ones past the largest allowed", 1100 * kKiB, 1100 * kKiB, 0},
      {"the one within the largest allowed", 1000 * kKiB, 1100 * kKiB, kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RamBufferPool pool;
    for (uint64_t capacity : {kMiB, 1200 * kKiB, 3 * kMiB}) pool.Give(Fresh(capacity), capacity, kNoLimit, 0);
    ASSERT_EQ(pool.GetCount(), 3u);
    uint64_t capacity = 0;
    uint8_t* data = pool.Take(c.size, c.largest, &capacity);
    if (c.expected == 0) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(pool.GetCount(), 3u);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(capacity, c.expected);
    EXPECT_EQ(pool.GetCount(), 2u);
    EXPECT_EQ(pool.GetBytes(), kMiB + 1200 * kKiB + 3 * kMiB - c.expected);
    data[capacity - 1] = 1;  // the whole capacity is the caller's
    delete[] data;
  }
}

TEST(RamBufferPoolTest, KeepsOnlyLargeBuffersWithinBudgetAndListBounds) {
  RamBufferPool pool;
  pool.Give(Fresh(RamBufferPool::kMinKept - 1), RamBufferPool::kMinKept - 1, kNoLimit, 0);
  EXPECT_EQ(pool.GetCount(), 0u);
  pool.Give(Fresh(kMiB), kMiB, kMiB - 1, 0);  // past the budget
  EXPECT_EQ(pool.GetCount(), 0u);
  pool.Give(Fresh(kMiB), kMiB, kMiB, 0);
  EXPECT_EQ(pool.GetBytes(), kMiB);
  // One list (a power of two) holds a bounded number.
  for (size_t i = 0; i < RamBufferPool::kPerClass + 3; ++i) pool.Give(Fresh(kMiB + i), kMiB + i, kNoLimit, 0);
  EXPECT_EQ(pool.GetCount(), RamBufferPool::kPerClass);
  pool.Give(Fresh(4 * kMiB), 4 * kMiB, kNoLimit, 0);
  EXPECT_EQ(pool.GetCount(), RamBufferPool::kPerClass + 1);

  // Idle ones go after a while.
  pool.Give(Fresh(8 * kMiB), 8 * kMiB, kNoLimit, 100);
  pool.TrimIdle(100 + RamBufferPool::kKeptSeconds);
  EXPECT_EQ(pool.GetCount(), 1u);
  EXPECT_EQ(pool.GetBytes(), 8 * kMiB);
  pool.Give(Fresh(kMiB), kMiB, kNoLimit, 0);
  pool.Give(Fresh(4 * kMiB), 4 * kMiB, kNoLimit, 0);

  // The largest go first.
  pool.Trim(pool.GetBytes() - 1);
  EXPECT_EQ(pool.GetCount(), 2u);
  uint64_t capacity = 0;
  EXPECT_EQ(pool.Take(8 * kMiB, kNoLimit, &capacity), nullptr);
  uint8_t* data = pool.Take(4 * kMiB, kNoLimit, &capacity);
  EXPECT_NE(data, nullptr);
  delete[] data;
  pool.Trim(0);
  EXPECT_EQ(pool.GetCount(), 0u);
  EXPECT_EQ(pool.GetBytes(), 0u);
}

class RamRecyclingTest : public test::CacheTest {
 protected:
  void ExpireAll() {
    clock_.now += 30 * 86400;
    for (int pass = 0; pass < 1000 && cache_->Invalidate(); ++pass) {
    }
    ASSERT_EQ(cache_->GetItemCount(), 0u);
  }
  CacheItem* Reserve(const std::string& key, uint64_t size) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->GetOrReserve(key, &item, false), 2);
    if (item == nullptr) return nullptr;
    EXPECT_TRUE(cache_->AllocateItemData(item, size, kCacheProtocolHls, CacheItemKind::Other));
    item->SetBeingDownloaded();
    return item;
  }
};

TEST_F(RamRecyclingTest, ReusedBufferIsReportedAsTheNewItemsSize) {
  MakeCache(64 * kMiB, 0);
  CacheItem* first = Produce("/a/1.ts", kMiB, CacheItemKind::Other);
  ASSERT_NE(first, nullptr);
  const uint8_t* memory = first->Data();
  first->Release();
  ExpireAll();
  EXPECT_EQ(cache_->GetRamSize(), 0u);
  EXPECT_EQ(DataCacheInspector::KeptBytes(*cache_), kMiB);

  CacheItem* second = Produce("/a/2.ts", kMiB - 4096, CacheItemKind::Other, 0, kCacheProtocolHls, 0, 0x11);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Data(), memory);
  EXPECT_EQ(second->GetCapacity(), kMiB - 4096);
  EXPECT_EQ(second->GetSize(), kMiB - 4096);
  DataCacheStats stats;
  cache_->GetStats(&stats);
  EXPECT_EQ(stats.ram_used, kMiB - 4096);
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 0u);
  EXPECT_EQ(DataCacheInspector::RamHeld(*cache_), kMiB);
  second->Release();
  ExpireAll();
  EXPECT_EQ(cache_->GetRamSize(), 0u);
  EXPECT_EQ(DataCacheInspector::KeptBytes(*cache_), kMiB);
  EXPECT_EQ(DataCacheInspector::RamHeld(*cache_), kMiB);
  // Nobody took it for a while: the expiry pass gives it back.
  clock_.now += RamBufferPool::kKeptSeconds + 1;
  cache_->Invalidate();
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 0u);
  EXPECT_EQ(DataCacheInspector::RamHeld(*cache_), 0u);
}

TEST_F(RamRecyclingTest, UnwrittenBytesOfAReusedBufferAreCleared) {
  MakeCache(64 * kMiB, 0);
  CacheItem* first = Produce("/a/1.ts", kMiB, CacheItemKind::Other, 0, kCacheProtocolHls, 0, 0xAB);
  ASSERT_NE(first, nullptr);
  first->Release();
  ExpireAll();

  // A producer that stops short of its capacity: readers that send a ready
  // item's capacity must not get the previous item's bytes.
  const uint64_t capacity = kMiB - 100;
  const uint64_t written = capacity / 2;
  CacheItem* second = Reserve("/a/2.ts", capacity);
  ASSERT_NE(second, nullptr);
  std::memset(second->Data(), 0x11, written);
  second->SetSize(written);
  second->SetReady();
  const uint8_t* data = second->Data();
  EXPECT_EQ(std::count(data, data + written, 0x11), static_cast<long>(written));
  EXPECT_EQ(std::count(data + written, data + capacity, 0), static_cast<long>(capacity - written));
  second->Release();
}

TEST_F(RamRecyclingTest, KeptBuffersAndItemsStayWithinTheLimit) {
  const uint64_t limit = 8 * kMiB;
  MakeCache(limit, 0);
  for (int i = 0; i < 6; ++i) {
    CacheItem* item = Produce("/big/" + std::to_string(i), kMiB, CacheItemKind::Other);
    ASSERT_NE(item, nullptr);
    item->Release();
  }
  ExpireAll();
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 6u);

  // Items of a size no kept buffer fits fill the cache: the kept ones give
  // way so that everything together never passes the limit.
  int stored = 0;
  for (int i = 0; i < 40; ++i) {
    CacheItem* item = Produce("/small/" + std::to_string(i), 300 * kKiB, CacheItemKind::Other);
    if (item == nullptr) break;
    ++stored;
    item->Release();
    ASSERT_LE(DataCacheInspector::RamHeld(*cache_), limit) << i;
  }
  EXPECT_EQ(stored, static_cast<int>(limit / (300 * kKiB)));
  EXPECT_EQ(cache_->GetRamSize(), stored * 300 * kKiB);
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 0u);

  // A lower limit takes back what is kept beyond it.
  ExpireAll();
  EXPECT_GT(DataCacheInspector::KeptBytes(*cache_), 0u);
  cache_->SetRamLimit(kMiB);
  EXPECT_LE(DataCacheInspector::RamHeld(*cache_), kMiB);
}

TEST_F(RamRecyclingTest, EvictedLiveItemsMemoryGoesToTheNextLiveItem) {
  MakeCache(3 * kMiB, 0);
  std::vector<CacheItem*> listed;
  for (int i = 0; i < 3; ++i) {
    CacheItem* item = Produce("/live/a/" + std::to_string(i) + ".ts", kMiB, CacheItemKind::Live);
    ASSERT_NE(item, nullptr);
    item->HoldForList();
    listed.push_back(item);
  }
  const uint8_t* oldest = listed[0]->Data();
  CacheItem* next = Produce("/live/a/3.ts", kMiB, CacheItemKind::Live, 0, kCacheProtocolHls, 0, 0x22);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(listed[0]->WasEvicted());
  EXPECT_EQ(next->Data(), oldest);
  EXPECT_EQ(cache_->GetRamSize(), 3 * kMiB);
  EXPECT_EQ(DataCacheInspector::RamHeld(*cache_), 3 * kMiB);
  EXPECT_EQ(std::count(next->Data(), next->Data() + kMiB, 0x22), static_cast<long>(kMiB));
  next->Release();
  for (CacheItem* item : listed) item->ReleaseListHold();
}

// Live chunks of one stream differ by a few per cent: a kept shared buffer
// up to a quarter smaller or larger than the next one is fitted to it (new
// pages reserved), rather than the next chunk paying for fresh shared memory,
// both when the expiry gave the buffer back and when a full cache evicts
// the oldest released item for the new one.
TEST_F(RamRecyclingTest, SharedBuffersAreFittedToTheNextLiveItem) {
  const uint64_t larger = kMiB + 100 * kKiB;
  struct Case {
    const char* name;
    uint64_t limit;
    bool expire_first;  // else the full cache evicts the released items
    uint64_t next;
    bool recycled;
    uint64_t ram_used;  // with the next item
  };
  const Case cases[] = {
      {"expired, a tenth larger", 64 * kMiB, true, larger, true, larger},
      // Two go for the room; one of them is the new item's.
      {"evicted for room, a tenth larger", 3 * kMiB, false, larger, true, kMiB + larger},
      {"evicted for room, same size", 3 * kMiB, false, kMiB, true, 3 * kMiB},
      {"evicted for room, a tenth smaller", 3 * kMiB, false, kMiB - 100 * kKiB, true, 3 * kMiB - 100 * kKiB},
      {"more than a quarter larger", 64 * kMiB, true, kMiB + kMiB / 3 + 4096, false, kMiB + kMiB / 3 + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCache(c.limit, 0);
    for (int i = 0; i < 3; ++i) {
      CacheItem* item = Produce("/live/g/" + std::to_string(i) + ".ts", kMiB, CacheItemKind::Live);
      ASSERT_NE(item, nullptr);
      item->Release();  // left its list: kept until it expires or room is needed
    }
    if (c.expire_first) ExpireAll();
    CacheItem* next = Produce("/live/g/3.ts", c.next, CacheItemKind::Live, 0, kCacheProtocolHls, 0, 0x44);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->HasRecycledData(), c.recycled);
    EXPECT_EQ(next->GetCapacity(), c.next);
    EXPECT_EQ(cache_->GetRamSize(), c.ram_used);
    // Fitted to the item: a full cache makes live room by the items' sizes,
    // and slack would carry it past its limit.
    EXPECT_EQ(DataCacheInspector::RamHeld(*cache_) - DataCacheInspector::KeptBytes(*cache_), c.ram_used);
    EXPECT_LE(DataCacheInspector::RamHeld(*cache_), c.limit);
    // Every byte, the grown ones too, is the new item's, in memory and
    // through the descriptor sockets send from.
    EXPECT_EQ(std::count(next->Data(), next->Data() + c.next, 0x44), static_cast<long>(c.next));
    int fd = -1;
    for (int answer = 0; answer < 3; ++answer) fd = next->TakeSendFileDescriptor();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> read(c.next);
    ASSERT_EQ(pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(std::count(read.begin(), read.end(), 0x44), static_cast<long>(read.size()));
    next->Release();
    ExpireAll();
    cache_.reset();
  }
}

// A producer that writes before it knows the exact size: RAM only, then the
// item is fitted to what was written.
TEST_F(RamRecyclingTest, ResizedItemsKeepTheirBytesAndTheLimit) {
  const uint64_t limit = 8 * kMiB;
  MakeCache(limit, 64 * kMiB);
  CacheItem* item = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/a/sized.ts", &item, false), 2);
  CacheItemRef held(item);
  ASSERT_TRUE(cache_->AllocateItemData(item, 2 * kMiB, kCacheProtocolHls, CacheItemKind::Other, kCacheRamOnly));
  EXPECT_FALSE(item->IsOnDisk());
  const uint8_t* buffer = item->Data();
  std::memset(item->Data(), 0x33, 1500 * kKiB);

  // Shrinking keeps the buffer; what it no longer uses still counts.
  ASSERT_TRUE(cache_->ResizeItemData(item, 1500 * kKiB));
  EXPECT_EQ(item->GetCapacity(), 1500 * kKiB);
  EXPECT_EQ(item->Data(), buffer);
  EXPECT_EQ(cache_->GetRamSize(), 1500 * kKiB);
  EXPECT_EQ(DataCacheInspector::RamHeld(*cache_), 2 * kMiB);
  // Growing within the buffer, then past it and past the limit.
  ASSERT_TRUE(cache_->ResizeItemData(item, 1800 * kKiB));
  EXPECT_EQ(item->Data(), buffer);
  EXPECT_EQ(DataCacheInspector::RamHeld(*cache_), 2 * kMiB);
  EXPECT_FALSE(cache_->ResizeItemData(item, limit + 1));
  EXPECT_EQ(item->GetCapacity(), 1800 * kKiB);
  EXPECT_EQ(cache_->GetRamSize(), 1800 * kKiB);
  // A larger buffer keeps the bytes written so far (only those).
  item->SetSize(1500 * kKiB);
  ASSERT_TRUE(cache_->ResizeItemData(item, 3 * kMiB));
  EXPECT_EQ(item->GetCapacity(), 3 * kMiB);
  EXPECT_EQ(cache_->GetRamSize(), 3 * kMiB);
  EXPECT_EQ(std::count(item->Data(), item->Data() + 1500 * kKiB, 0x33), static_cast<long>(1500 * kKiB));
  EXPECT_LE(DataCacheInspector::RamHeld(*cache_), limit);
  EXPECT_FALSE(cache_->ResizeItemData(item, kMiB));  // below what is written
  EXPECT_FALSE(cache_->ResizeItemData(item, 0));

  // Only a reserved RAM item can change.
  item->SetBeingDownloaded();
  EXPECT_FALSE(cache_->ResizeItemData(item, 3 * kMiB + 1));
  std::memset(item->Data() + 1500 * kKiB, 0x34, 3 * kMiB - 1500 * kKiB);
  item->SetSize(3 * kMiB);
  item->SetReady();
  EXPECT_EQ(item->GetCapacity(), 3 * kMiB);
  held.Reset();
  ExpireAll();
  EXPECT_EQ(cache_->GetRamSize(), 0u);
  EXPECT_LE(DataCacheInspector::RamHeld(*cache_), limit);

  // RAM only: without room in RAM nothing is stored and no refusal is
  // recorded, so the producer can store the usual way (here on disk).
  ASSERT_EQ(cache_->GetOrReserve("/a/big.ts", &item, false), 2);
  CacheItemRef big(item);
  EXPECT_FALSE(cache_->AllocateItemData(item, limit + 1, kCacheProtocolHls, CacheItemKind::Other, kCacheRamOnly));
  DataCacheStats stats;
  cache_->GetStats(&stats);
  EXPECT_FALSE(stats.refused);
  ASSERT_TRUE(cache_->AllocateItemData(item, limit + 1, kCacheProtocolHls, CacheItemKind::Other));
  EXPECT_TRUE(item->IsOnDisk());
  EXPECT_FALSE(cache_->ResizeItemData(item, limit));
  item->SetCanceled(1);
}

TEST_F(RamRecyclingTest, RamOnlyAllocationsEvictNothing) {
  // The producer's usual store comes next and chooses as always: the disk
  // first, then the oldest live items.
  MakeCache(3 * kMiB, 0);
  std::vector<CacheItem*> listed;
  for (int i = 0; i < 3; ++i) {
    CacheItem* item = Produce("/live/a/" + std::to_string(i) + ".ts", kMiB, CacheItemKind::Live);
    ASSERT_NE(item, nullptr);
    item->HoldForList();
    listed.push_back(item);
  }
  CacheItem* item = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/live/a/3.ts", &item, false), 2);
  EXPECT_FALSE(cache_->AllocateItemData(item, kMiB, kCacheProtocolHls, CacheItemKind::Live, kCacheRamOnly));
  EXPECT_FALSE(listed[0]->WasEvicted());
  EXPECT_TRUE(cache_->AllocateItemData(item, kMiB, kCacheProtocolHls, CacheItemKind::Live));
  EXPECT_TRUE(listed[0]->WasEvicted());
  item->SetCanceled(1);
  item->Release();
  for (CacheItem* held : listed) held->ReleaseListHold();
}

// Large live items (and those allocated kCacheSendShared) live in shared
// memory that plain sockets send from with
// sendfile, from an item's third answer on. A buffer never sent from its
// descriptor is recycled like heap memory (for shared items only); one a
// socket took pages of never carries other bytes.
TEST_F(RamRecyclingTest, SharedMemoryOfLiveItems) {
  MakeCache(64 * kMiB, 0);
  struct Case {
    const char* name;
    uint64_t size;
    CacheItemKind kind;
    bool shared;
    uint32_t flags = 0;
  };
  const Case cases[] = {
      {"large live item", kMiB, CacheItemKind::Live, true},
      {"live item below the recycled size", 100 * kKiB, CacheItemKind::Live, false},
      // An edge's VOD object from its origin, sent to every viewer alike.
      {"large VOD item sent as live ones", kMiB, CacheItemKind::Vod, true, kCacheSendShared},
      {"large item of another kind", kMiB, CacheItemKind::Other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheItem* item = nullptr;
    ASSERT_EQ(cache_->GetOrReserve("/live/s/one.ts", &item, false), 2);
    CacheItemRef held(item);
    ASSERT_TRUE(cache_->AllocateItemData(item, c.size, kCacheProtocolHls, c.kind, c.flags));
    item->SetBeingDownloaded();
    std::memset(item->Data(), 0x21, c.size);
    item->SetSize(c.size);
    EXPECT_EQ(item->TakeSendFileDescriptor(), -1);  // not ready yet
    item->SetReady();
    EXPECT_EQ(item->TakeSendFileDescriptor(), -1);
    EXPECT_EQ(item->TakeSendFileDescriptor(), -1);
    const int fd = item->TakeSendFileDescriptor();
    EXPECT_EQ(fd >= 0, c.shared);
    EXPECT_EQ(item->WasSentFromFile(), c.shared);
    if (fd >= 0) {
      EXPECT_EQ(item->TakeSendFileDescriptor(), fd);
      std::vector<uint8_t> read(c.size);
      ASSERT_EQ(pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(c.size));
      EXPECT_EQ(std::memcmp(read.data(), item->Data(), c.size), 0);
    }
    held.Reset();
    ExpireAll();
  }
  EXPECT_EQ(cache_->GetRamSize(), 0u);
  // The large Other item's heap buffer is kept; a sent shared one is not.
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 1u);

  // A shared buffer nobody sent goes to the next large live item, never to
  // a heap item, and heap buffers never to live ones.
  CacheItem* unsent = Produce("/live/s/2.ts", kMiB, CacheItemKind::Live);
  CacheItem* other = Produce("/vod/2.ts", kMiB, CacheItemKind::Other);
  ASSERT_NE(unsent, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(unsent->HasRecycledData());
  const uint8_t* shared_memory = unsent->Data();
  const uint8_t* heap_memory = other->Data();
  unsent->Release();
  other->Release();
  ExpireAll();
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 2u);
  CacheItem* heap = Produce("/vod/3.ts", kMiB, CacheItemKind::Other);
  ASSERT_NE(heap, nullptr);
  EXPECT_TRUE(heap->HasRecycledData());
  EXPECT_EQ(heap->Data(), heap_memory);
  CacheItem* live = Produce("/live/s/4.ts", kMiB - 4096, CacheItemKind::Live, 0, kCacheProtocolHls, 0, 0x22);
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->HasRecycledData());
  EXPECT_EQ(live->Data(), shared_memory);
  EXPECT_EQ(live->GetSize(), kMiB - 4096);
  // Recycled shared memory is sent like fresh: the item's bytes only.
  live->TakeSendFileDescriptor();
  live->TakeSendFileDescriptor();
  const int fd = live->TakeSendFileDescriptor();
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> read(kMiB - 4096);
  ASSERT_EQ(pread(fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  EXPECT_EQ(std::count(read.begin(), read.end(), 0x22), static_cast<long>(read.size()));
  heap->Release();
  live->Release();
  ExpireAll();
  EXPECT_EQ(DataCacheInspector::KeptCount(*cache_), 1u);  // the heap buffer
  EXPECT_LE(DataCacheInspector::RamHeld(*cache_), 64 * kMiB);
}

}  // namespace

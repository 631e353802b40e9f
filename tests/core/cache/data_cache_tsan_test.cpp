// Many threads producing and reading the same keys while the utility work
// runs, and fragments of one item completed from several threads. Run also
// in the thread-sanitizer build, where any data race fails the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <deque>
#include <thread>

#include "core/cache/cache_test_util.h"

namespace {

using test::kMiB;

constexpr int kThreads = 8;
constexpr int kKeys = 1000;
constexpr int kRounds = 3;

std::string KeyOf(int i) { return "/live/stream/" + std::to_string(i) + ".ts"; }

class DataCacheRaceTest : public test::CacheTest {
 protected:
  // A fragmented object of fragments x size bytes, every fragment allocated,
  // in state Fragmented with the producer's reference held.
  static CacheItem* FragmentedObject(DataCache& cache, const std::string& key, uint32_t fragments, uint64_t size) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache.GetOrReserve(key, &item, false), 2);
    if (item == nullptr) return nullptr;
    EXPECT_TRUE(cache.AllocateItemData(item, fragments * size, kCacheProtocolPd, CacheItemKind::Vod,
                                       kCacheFragmented, 0, size));
    item->SetBeingDownloaded();
    item->SetFragmented();
    for (uint32_t i = 1; i < fragments; ++i) EXPECT_TRUE(cache.AllocateFragment(item, i));
    return item;
  }
  // The utility thread's cache passes, every millisecond until Stop.
  class UtilityLoop {
   public:
    explicit UtilityLoop(DataCache& cache)
        : thread_([this, &cache] {
            while (!done_.load()) {
              cache.Invalidate();
              cache.CheckShortLived();
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }) {}
    ~UtilityLoop() { Stop(); }
    void Stop() {
      done_.store(true);
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> done_{false};
    std::thread thread_;
  };
};

TEST_F(DataCacheRaceTest, SharedKeysAreReservedOnceAndReleasedToZero) {
  SetLogLevel(kLogError);  // the verbose lines would dominate the run
  DataCache& cache = MakeCache(64 * kMiB, 64 * kMiB);
  std::vector<std::atomic<int>> reservations(kKeys);
  std::atomic<int> failures{0};
  std::atomic<int> notifications{0};
  struct Counter : ICacheObserver {
    explicit Counter(std::atomic<int>& n) : count(n) {}
    void OnCacheItemUpdated(const std::string&) override { count.fetch_add(1); }
    std::atomic<int>& count;
  } counter(notifications);
  for (int i = 0; i < kKeys; i += 10) cache.AddObserver(KeyOf(i), &counter);

  // Reads a found item: a ready one must carry its producer's bytes.
  auto check = [&](CacheItem* item, int i) {
    if (item->GetState() == CacheItemState::Ready) {
      const uint64_t size = item->GetSize();
      const uint8_t* data = item->Data();
      if (size != 100u + i % 50 || data == nullptr || data[0] != (i & 0xFF) || data[size - 1] != (i & 0xFF)) {
        failures.fetch_add(1);
      }
    }
    item->Release();
  };

  UtilityLoop utility(cache);
  std::vector<std::thread> threads;
  static const int kSteps[kThreads] = {1, 3, 7, 9, 11, 13, 17, 19};  // each visits every key, in its own order
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int j = 0; j < kKeys; ++j) {
          const int i = (j * kSteps[t] + t * 101) % kKeys;
          const std::string key = KeyOf(i);
          CacheItem* item = nullptr;
          const int result = cache.GetOrReserve(key, &item, false);
          if (result == 2) {
            reservations[i].fetch_add(1);
            const uint64_t size = 100u + i % 50;
            // A few keys go to disk: their last releases write metadata.
            const CacheItemKind kind = i % 250 == 0 ? CacheItemKind::Vod : CacheItemKind::Live;
            if (!cache.AllocateItemData(item, size, kCacheProtocolHls, kind)) {
              failures.fetch_add(1);
              item->SetCanceled(1);
              item->Release();
              continue;
            }
            item->SetBeingDownloaded();
            std::memset(item->Data(), i & 0xFF, size);
            item->SetSize(size);
            item->SetReady();
            item->Release();
          } else if (result == 1) {
            check(item, i);
          } else {
            failures.fetch_add(1);
          }
          if (CacheItem* found = cache.Find(key)) check(found, i);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  utility.Stop();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(notifications.load(), 0);
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(reservations[i].load(), 1) << KeyOf(i);
    CacheItem* item = cache.Find(KeyOf(i));
    ASSERT_NE(item, nullptr) << KeyOf(i);
    EXPECT_EQ(item->GetRefCount(), 1) << KeyOf(i);
    item->Release();
    EXPECT_EQ(item->GetRefCount(), 0) << KeyOf(i);
  }
  EXPECT_EQ(cache.GetItemCount(), static_cast<size_t>(kKeys));
  EXPECT_EQ(cache.GetDiskSize(), 4u * 100);
  for (int i = 0; i < kKeys; i += 10) cache.RemoveObserver(KeyOf(i), &counter);
}

TEST_F(DataCacheRaceTest, FragmentsCompletedFromSeveralThreadsKeepEveryBit) {
  SetLogLevel(kLogError);
  constexpr uint32_t kFragments = 64;
  constexpr int kFetchers = 4;
  DataCache& cache = MakeCache(0, 128 * kMiB);
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/remote/file.mp4", &item, false), 2);
  ASSERT_TRUE(cache.AllocateItemData(item, kFragments * kMiB, kCacheProtocolPd, CacheItemKind::Vod,
                                     kCacheFragmented));
  item->SetBeingDownloaded();
  item->SetFragmented();
  for (uint32_t i = 1; i < kFragments; ++i) ASSERT_TRUE(cache.AllocateFragment(item, i));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (uint32_t i = 0; i < kFragments; ++i) {
        if (!item->IsFragmentAvailable(i)) continue;
        const uint8_t* data = item->MapFragment(i, true);
        if (data == nullptr || data[0] != (i & 0xFF)) bad.fetch_add(1);
        item->ReleaseFragment(i, false);
      }
    }
  });
  std::vector<std::thread> fetchers;
  for (int t = 0; t < kFetchers; ++t) {
    fetchers.emplace_back([&, t] {
      for (uint32_t i = t; i < kFragments; i += kFetchers) {
        uint8_t* data = item->MapFragment(i, false);
        data[0] = static_cast<uint8_t>(i);
        item->ReleaseFragment(i, false);
        item->SetFragmentsFailed(i * kMiB, (i + 1) * kMiB, true);
        item->SetFragmentsAvailable(i * kMiB, (i + 1) * kMiB);
      }
    });
  }
  for (auto& fetcher : fetchers) fetcher.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(bad.load(), 0);
  for (uint32_t i = 0; i < kFragments; ++i) {
    EXPECT_TRUE(item->IsFragmentAvailable(i)) << i;
    EXPECT_FALSE(item->IsFragmentFailed(i)) << i;
  }
  item->Release();
  EXPECT_EQ(cache.GetDiskSize(), kFragments * kMiB);
}

// Workers answering ranges of one fragmented object: each looks it up, reads
// bytes of a fragment (copied, by its kept descriptor or while another
// holds it mapped), takes a descriptor for sendfile and lets the item go,
// while fetchers complete the fragments and the utility work runs. Every
// byte read is its fragment's, and the references return to the producer's.
TEST_F(DataCacheRaceTest, RangesOfAFragmentedObjectReadWhileItsFragmentsArrive) {
  SetLogLevel(kLogError);
  constexpr uint32_t kFragments = 16;
  constexpr uint64_t kSize = 64 * 1024;
  DataCache& cache = MakeCache(0, 64 * kMiB);
  CacheItem* item = FragmentedObject(cache, "/remote/ranges.mp4", kFragments, kSize);
  ASSERT_NE(item, nullptr);
  ASSERT_FALSE(HasFailure());

  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::atomic<int> fetched{0};  // fetchers done
  UtilityLoop utility(cache);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      char bytes[512];
      // On until a while after the last fragment came, in a bounded count.
      int after = 0;
      for (int round = 0; round < 1000000 && after < 2000 && bad.load() == 0; ++round) {
        if (fetched.load() == 2) ++after;
        CacheItem* found = cache.Find("/remote/ranges.mp4");
        if (found == nullptr) {
          bad.fetch_add(1);
          return;
        }
        const uint32_t i = static_cast<uint32_t>(round * 7 + t) % kFragments;
        if (found->IsFragmentAvailable(i)) {
          const bool mapped = round % 5 == 0 && found->MapFragment(i, true) != nullptr;
          if (!found->ReadFragmentBytes(i, 100, sizeof(bytes), bytes) ||
              bytes[0] != static_cast<char>(i) || bytes[sizeof(bytes) - 1] != static_cast<char>(i)) {
            bad.fetch_add(1);
          }
          if (mapped) found->ReleaseFragment(i, false);
          const int fd = found->OpenFragmentFile(i);
          if (fd < 0) bad.fetch_add(1);
          if (fd >= 0) ::close(fd);
          reads.fetch_add(1);
        }
        found->Release();
      }
    });
  }
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 2; ++t) {
    fetchers.emplace_back([&, t] {
      for (uint32_t i = t; i < kFragments; i += 2) {
        uint8_t* data = item->MapFragment(i, false);
        std::memset(data, static_cast<int>(i), kSize);
        item->ReleaseFragment(i, false);
        item->SetFragmentsAvailable(i * kSize, (i + 1) * kSize);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      fetched.fetch_add(1);
    });
  }
  for (auto& fetcher : fetchers) fetcher.join();
  for (auto& reader : readers) reader.join();
  utility.Stop();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(item->GetRefCount(), 1);
  item->Release();
  EXPECT_EQ(item->GetRefCount(), 0);
}

// Once the object is whole and its producer gone, most range answers are the
// only holder and let it go without the lock, while others map a fragment and
// leave the mapping for the last release: whichever release is the last, no
// mapping outlives the readers and the count ends at zero.
TEST_F(DataCacheRaceTest, WholeObjectLetGoByRangesWhileSomeMapIt) {
  SetLogLevel(kLogError);
  constexpr uint32_t kFragments = 8;
  constexpr uint64_t kSize = 64 * 1024;
  DataCache& cache = MakeCache(0, 64 * kMiB);
  CacheItem* item = FragmentedObject(cache, "/remote/whole.mp4", kFragments, kSize);
  ASSERT_NE(item, nullptr);
  ASSERT_FALSE(HasFailure());
  for (uint32_t i = 0; i < kFragments; ++i) {
    uint8_t* data = item->MapFragment(i, false);
    std::memset(data, static_cast<int>(i), kSize);
    item->ReleaseFragment(i, false);
    item->SetFragmentsAvailable(i * kSize, (i + 1) * kSize);
  }
  item->Release();

  std::atomic<int> bad{0};
  UtilityLoop utility(cache);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      char bytes[256];
      for (int round = 0; round < 3000 && bad.load() == 0; ++round) {
        CacheItem* found = cache.Find("/remote/whole.mp4");
        if (found == nullptr) {
          bad.fetch_add(1);
          return;
        }
        const uint32_t i = static_cast<uint32_t>(round * 5 + t) % kFragments;
        const uint8_t* mapped = round % 7 == t ? found->MapFragment(i, true) : nullptr;
        if (mapped != nullptr && mapped[10] != static_cast<uint8_t>(i)) bad.fetch_add(1);
        if (!found->ReadFragmentBytes(i, 100, sizeof(bytes), bytes) || bytes[0] != static_cast<char>(i)) {
          bad.fetch_add(1);
        }
        if (mapped != nullptr) found->ReleaseFragment(i, false);
        found->Release();
      }
    });
  }
  for (auto& reader : readers) reader.join();
  utility.Stop();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(item->GetRefCount(), 0);
  // A mapping a reader left is gone with the last release; one more range
  // request then finds the object as before.
  const std::string maps = test::ReadFile("/proc/self/maps");
  EXPECT_EQ(maps.find("whole.mp4.tarvex-fragments"), std::string::npos);
  CacheItem* again = cache.Find("/remote/whole.mp4");
  ASSERT_EQ(again, item);
  again->Release();
}

}  // namespace

// A live packager's segments, held by its list while they are in the
// window, looked up by viewers on several workers while the clock ticks
// (lookups in a new second move the item, the others share the lock) and
// the utility work runs. Every segment read is its producer's, and every
// reference comes back.
TEST_F(DataCacheRaceTest, ListedLiveSegmentsReadWhileTheClockTicks) {
  SetLogLevel(kLogError);
  constexpr int kSegments = 4000;
  constexpr size_t kWindow = 5;
  constexpr int kReaders = 4;
  constexpr uint64_t kSize = 200;
  DataCache& cache = MakeCache(64 * kMiB, 0);
  auto key_of = [](int n) { return "/live/cam/" + std::to_string(n) + ".ts"; };
  std::atomic<int> newest{-1};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> found{0};

  UtilityLoop utility(cache);
  std::thread ticker([&] {
    while (!done.load()) {
      clock_.now.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int n = newest.load();
        for (int k = n; k >= 0 && k > n - 3; --k) {
          CacheItem* item = cache.Find(key_of(k));
          if (item == nullptr) continue;
          found.fetch_add(1);
          const uint8_t* data = item->Data();
          if (item->GetSize() != kSize || data == nullptr || data[0] != (k & 0xFF) || data[kSize - 1] != (k & 0xFF)) {
            bad.fetch_add(1);
          }
          item->Release();
        }
      }
    });
  }
  std::deque<CacheItem*> window;
  for (int n = 0; n < kSegments; ++n) {
    CacheItem* item = Produce(key_of(n), kSize, CacheItemKind::Live, 0, kCacheProtocolHls, 0,
                              static_cast<uint8_t>(n & 0xFF));
    ASSERT_NE(item, nullptr);
    item->HoldForList();
    window.push_back(item);
    newest.store(n);
    if (window.size() > kWindow) {
      window.front()->ReleaseListHold();
      window.pop_front();
    }
    if (n % 16 == 0) std::this_thread::yield();
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  ticker.join();
  utility.Stop();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(found.load(), 0);
  for (CacheItem* item : window) EXPECT_EQ(item->GetRefCount(), 1);  // the list's
  for (CacheItem* item : window) item->ReleaseListHold();
}

// Recycled item memory under concurrent producers, readers and expiry: a
// buffer is never shared by two items at once, so every reader finds its
// own producer's bytes (in memory or through the shared memory's
// descriptor), and the cache's figures come back to zero. Run also
// in the thread-sanitizer build, where any data race fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/cache/cache_test_util.h"

namespace {

using test::kMiB;

constexpr int kThreads = 4;
constexpr int kItemsPerThread = 150;

class RamRecyclingRaceTest : public test::CacheTest {};

TEST_F(RamRecyclingRaceTest, RecycledBuffersCarryOnlyTheirOwnersBytes) {
  SetLogLevel(kLogError);  // the verbose lines would dominate the run
  DataCache& cache = MakeCache(24 * kMiB, 0);
  std::atomic<int> failures{0};
  std::atomic<int> stored{0};
  std::atomic<bool> done{false};
  // Expiry keeps handing the producers' old buffers back.
  std::thread utility([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      clock_.now += 2;
      cache.Invalidate();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      static const uint64_t kSizes[] = {200 * 1024, 230 * 1024, 700 * 1024, 1100 * 1024};
      for (int i = 0; i < kItemsPerThread; ++i) {
        const std::string key = "/live/t" + std::to_string(t) + "/" + std::to_string(i) + ".ts";
        const uint64_t size = kSizes[(i + t) % 4];
        const uint8_t fill = static_cast<uint8_t>(t * 64 + i);
        CacheItem* item = nullptr;
        if (cache.GetOrReserve(key, &item, false) != 2) {
          failures.fetch_add(1);
          continue;
        }
        CacheItemRef producer(item);
        if (!cache.AllocateItemData(item, size, kCacheProtocolHls, CacheItemKind::Live, 0, 1)) {
          item->SetCanceled(1);
          continue;
        }
        item->SetBeingDownloaded();
        std::memset(item->Data(), fill, size);
        item->SetSize(size);
        item->SetReady();
        stored.fetch_add(1);
        // A viewer reads it while others' items expire and get reused.
        CacheItemRef viewer(cache.Find(key));
        producer.Reset();
        if (viewer && (viewer->Data()[0] != fill || viewer->Data()[size / 2] != fill ||
                       viewer->Data()[size - 1] != fill)) {
          failures.fetch_add(1);
        }
        // Every other item is popular: from its third answer on it is read
        // from its shared memory's descriptor, and its buffer is never
        // recycled after that.
        if (viewer && i % 2 == 1) {
          int fd = -1;
          for (int answer = 0; answer < 3; ++answer) fd = viewer->TakeSendFileDescriptor();
          uint8_t last = 0;
          if (fd < 0 || pread(fd, &last, 1, static_cast<off_t>(size - 1)) != 1 || last != fill) {
            failures.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done.store(true);
  utility.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(stored.load(), kThreads * kItemsPerThread / 2);

  clock_.now += 100;
  for (int pass = 0; pass < 1000 && cache.Invalidate(); ++pass) {
  }
  EXPECT_EQ(cache.GetItemCount(), 0u);
  EXPECT_EQ(cache.GetRamSize(), 0u);
  EXPECT_LE(DataCacheInspector::RamHeld(cache), 24 * kMiB);
}

}  // namespace

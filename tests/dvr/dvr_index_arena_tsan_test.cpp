// The arena that holds an archive's segment and file objects: objects of
// any size and alignment keep their bytes, die in any order and on any
// thread (also after the arena), and every block goes once it is empty.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dvr/dvr_index_arena.h"

namespace {

std::atomic<int> g_alive{0};

template <size_t N, size_t Align>
struct alignas(Align) Filled {
  explicit Filled(uint8_t value) : value(value) {
    std::memset(bytes, value, N);
    ++g_alive;
  }
  ~Filled() { --g_alive; }
  bool Intact() const {
    for (uint8_t b : bytes) {
      if (b != value) return false;
    }
    return true;
  }
  uint8_t bytes[N];
  uint8_t value;
};

TEST(DvrIndexArena, ObjectsKeepTheirBytesAndEveryBlockGoes) {
  const size_t blocks_before = DvrIndexArena::LiveBlocks();
  std::vector<std::shared_ptr<Filled<100, 8>>> small;
  std::vector<std::shared_ptr<Filled<40, 16>>> aligned;
  std::vector<std::shared_ptr<Filled<5000, 8>>> large;
  {
    DvrIndexArena arena;
    // Some 6 MB: blocks growing from the smallest to several huge-page ones,
    // then, large blocks no longer allowed, small ones again.
    arena.AllowLargeBlocks(true);
    for (int i = 0; i < 50000; ++i) {
      if (i == 40000) arena.AllowLargeBlocks(false);
      small.push_back(arena.MakeShared<Filled<100, 8>>(static_cast<uint8_t>(i)));
      aligned.push_back(arena.MakeShared<Filled<40, 16>>(static_cast<uint8_t>(i + 1)));
      if (i % 100 == 0) large.push_back(arena.MakeShared<Filled<5000, 8>>(static_cast<uint8_t>(i + 2)));
    }
    EXPECT_GT(DvrIndexArena::LiveBlocks(), blocks_before + 5);
    for (const auto& p : aligned) ASSERT_EQ(reinterpret_cast<uintptr_t>(p.get()) % 16, 0u);
    for (size_t i = 0; i < small.size(); ++i) {
      ASSERT_TRUE(small[i]->Intact()) << i;
      ASSERT_TRUE(aligned[i]->Intact()) << i;
    }
    for (const auto& p : large) ASSERT_TRUE(p->Intact());
    // Half the small objects go in random order while the arena lives.
    std::mt19937 random(3);
    std::shuffle(small.begin(), small.end(), random);
    small.resize(small.size() / 2);
  }
  // The rest die after the arena, on four threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<std::shared_ptr<void>> mine;
    for (size_t i = t; i < small.size(); i += 4) mine.push_back(small[i]);
    for (size_t i = t; i < aligned.size(); i += 4) mine.push_back(aligned[i]);
    for (size_t i = t; i < large.size(); i += 4) mine.push_back(large[i]);
    threads.emplace_back([held = std::move(mine)]() mutable { held.clear(); });
  }
  small.clear();
  aligned.clear();
  large.clear();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(DvrIndexArena::LiveBlocks(), blocks_before);
}

// Outside a load the blocks stay small: an archive that records for months
// keeps a block per long-lived object, not 2 MB each.
TEST(DvrIndexArena, BlocksStaySmallUnlessAllowed) {
  const size_t blocks_before = DvrIndexArena::LiveBlocks();
  std::vector<std::shared_ptr<Filled<100, 8>>> kept;
  {
    DvrIndexArena arena;
    for (int i = 0; i < 20000; ++i) kept.push_back(arena.MakeShared<Filled<100, 8>>(static_cast<uint8_t>(i)));
  }
  // Some 2.5 MB in blocks of at most 64 KB.
  EXPECT_GE(DvrIndexArena::LiveBlocks() - blocks_before, 2500000u / 65536);
  kept.clear();
  EXPECT_EQ(DvrIndexArena::LiveBlocks(), blocks_before);
}

// One thread makes objects while others drop the ones handed to them, as
// an archive stores segments while content senders let go of older ones.
TEST(DvrIndexArena, MakingWhileOtherThreadsRelease) {
  const size_t blocks_before = DvrIndexArena::LiveBlocks();
  {
    DvrIndexArena arena;
    constexpr int kThreads = 3;
    std::vector<std::vector<std::shared_ptr<Filled<64, 8>>>> handed(kThreads);
    std::mutex mutex;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (;;) {
          std::vector<std::shared_ptr<Filled<64, 8>>> batch;
          {
            std::lock_guard<std::mutex> lock(mutex);
            batch.swap(handed[t]);
          }
          for (const auto& p : batch) EXPECT_TRUE(p->Intact());
          batch.clear();
          if (done.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            if (handed[t].empty()) return;
          }
          std::this_thread::yield();
        }
      });
    }
    for (int i = 0; i < 30000; ++i) {
      auto p = arena.MakeShared<Filled<64, 8>>(static_cast<uint8_t>(i));
      std::lock_guard<std::mutex> lock(mutex);
      handed[i % kThreads].push_back(std::move(p));
    }
    done = true;
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(DvrIndexArena::LiveBlocks(), blocks_before);
}

}  // namespace

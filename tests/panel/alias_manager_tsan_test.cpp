// Aliases resolved on many threads, hits from each thread's own copy of the
// answers and misses through the manager's lock, while the section is
// applied again and the per-protocol cache empties at its limit: every
// answer is one of the installed ones.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "panel/alias_manager.h"

namespace {

TEST(AliasManagerRace, CopiesRenewedWhileApplyingAndAtTheLimit) {
  AliasManager aliases;
  aliases.ApplySettings("0", {AliasEntry{"one", 0, {{"^n", 1}}}});
  std::atomic<int> readers_done{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string result;
      for (int i = 0; i < 20000; ++i) {
        // A few names asked again and again (hits), and distinct ones
        // (misses) that bring the cache to its limit now and then.
        const std::string name = i % 4 ? "n" + std::to_string(i % 8) : "n" + std::to_string(t) + "_" + std::to_string(i);
        if (!aliases.Resolve(t % 3, name, result) || (result != "one" && result != "two")) ++wrong;
        if (aliases.Resolve(t % 3, "x" + std::to_string(i % 8), result)) ++wrong;
      }
      ++readers_done;
    });
  }
  threads.emplace_back([&] {
    for (int i = 1; i <= 100000 && readers_done.load() < 4; ++i) {
      aliases.ApplySettings(std::to_string(i), {AliasEntry{i % 2 ? "two" : "one", 0, {{"^n", 1}}}});
      (void)aliases.GetHash();
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(aliases.GetCachedCount(0), AliasManager::kMaxCachedNames);
}

}  // namespace

// Many threads starting, signalling, waiting for and reaping their own
// children at once, with pidfds and with the polling fallback (also run
// under the thread sanitizer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Platform::ChildProcess;

class ChildReapRaces : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Platform::SetChildPidfdEnabled(GetParam()); }
  void TearDown() override { Platform::SetChildPidfdEnabled(true); }
};

// Sixteen threads, each with children that end by themselves, are killed,
// or end on SIGTERM, all waited for at the same time: every thread gets its
// own children's statuses and no zombie is left.
TEST_P(ChildReapRaces, ManyThreadsReapTheirOwnChildrenAtOnce) {
  constexpr int kThreads = 16;
  std::atomic<int> failures{0};
  std::vector<pid_t> pids[kThreads];
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string error;
      auto exits = ChildProcess::Start({"/bin/sh", "-c", "sleep 0.2; exit " + std::to_string(t)}, {}, &error);
      auto killed = ChildProcess::Start({"/bin/sleep", "30"}, {}, &error);
      auto terminated = ChildProcess::Start({"/bin/sleep", "30"}, {}, &error);
      if (!exits || !killed || !terminated) {
        ++failures;
        return;
      }
      pids[t] = {exits->id(), killed->id(), terminated->id()};
      ++ready;
      while (ready.load() < kThreads) std::this_thread::sleep_for(1ms);
      if (!exits->WaitFor(20000) || !WIFEXITED(exits->status()) || WEXITSTATUS(exits->status()) != t) ++failures;
      if (!killed->Kill(20000) || !WIFSIGNALED(killed->status()) || WTERMSIG(killed->status()) != SIGKILL) {
        ++failures;
      }
      if (!terminated->Signal(SIGTERM) || !terminated->WaitFor(20000) ||
          WTERMSIG(terminated->status()) != SIGTERM) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& list : pids) {
    for (pid_t pid : list) EXPECT_TRUE(test::ProcessGone(pid)) << pid;
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, ChildReapRaces, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Pidfd" : "Polling");
                         });

}  // namespace

#include "core/base/child_process.h"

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
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class StopChildProcessTest : public ::testing::Test {
 protected:
  std::string Log() const { return log_.Text(); }

  // A shell that sets its trap (ignore_term) and writes its ready file
  // before it becomes command, so nothing signals it too early.
  std::unique_ptr<Platform::ChildProcess> StartReady(bool ignore_term, const std::string& command) {
    const std::string ready = dir_.File("ready" + std::to_string(++started_));
    const std::string script =
        std::string(ignore_term ? "trap '' TERM; " : "") + "echo > " + ready + "; exec " + command;
    std::string error;
    auto child = Platform::ChildProcess::Start({"/bin/sh", "-c", script}, {}, &error);
    EXPECT_NE(child, nullptr) << error;
    if (child) EXPECT_TRUE(test::WaitFor([&] { return test::FileExists(ready); }, 20s));
    return child;
  }

  test::MainLog log_;
  test::TempDir dir_;
  int started_ = 0;
};

int EndSignal(Platform::ChildProcess& child) {
  const int status = child.status();
  return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A child that outlives the timeout is asked with SIGTERM and, when it
// ignores that too, killed after the grace period; one that ends within the
// timeout or had ended already is only reaped.
TEST_F(StopChildProcessTest, EachKindOfChildEndsReapedWithinItsBound) {
  struct Case {
    const char* name;
    bool ignore_term;
    const char* command;
    uint32_t timeout_ms;
    bool terminated;  // "encoder terminated" logged
    int signal;       // what ended it, 0: its own exit
  };
  const Case cases[] = {
      {"ends within the timeout", false, "sleep 0.1", 20000, false, 0},
      {"outlives the timeout", false, "sleep 30", 200, true, SIGTERM},
      {"ignores SIGTERM", true, "sleep 30", 200, true, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = StartReady(c.ignore_term, c.command);
    ASSERT_NE(child, nullptr);
    const size_t logged_before = test::CountOccurrences(Log(), "E: encoder terminated");
    const auto begin = std::chrono::steady_clock::now();
    Utils::StopChildProcess(*child, c.timeout_ms);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(test::ProcessGone(child->id()));
    EXPECT_EQ(EndSignal(*child), c.signal);
    EXPECT_EQ(test::CountOccurrences(Log(), "E: encoder terminated") - logged_before, c.terminated ? 1u : 0u)
        << Log();
    if (c.signal == SIGKILL) EXPECT_GE(took, std::chrono::milliseconds(c.timeout_ms + Utils::kStopGraceMs));
    EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms + Utils::kStopGraceMs + Utils::kKillWaitMs));
  }
}

TEST_F(StopChildProcessTest, AChildAlreadyGoneReturnsAtOnceWithoutAMessage) {
  std::string error;
  auto child = Platform::ChildProcess::Start({"/bin/true"}, {}, &error);
  ASSERT_NE(child, nullptr) << error;
  ASSERT_TRUE(test::WaitFor([&] { return !child->Running(); }, 20s));
  const auto begin = std::chrono::steady_clock::now();
  Utils::StopChildProcess(*child, 60000);
  Utils::KillChildProcess(*child);
  // Below the shortest wait either could make (the kill wait), with room
  // for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(Utils::kKillWaitMs - 1000));
  // Reaped by a stop already: both calls again change nothing.
  auto stopped = StartReady(false, "sleep 30");
  ASSERT_NE(stopped, nullptr);
  Utils::KillChildProcess(*stopped);
  EXPECT_TRUE(test::ProcessGone(stopped->id()));
  Utils::StopChildProcess(*stopped, 60000);
  Utils::KillChildProcess(*stopped);
  EXPECT_EQ(Log().find("encoder"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("failed to kill"), std::string::npos) << Log();
}

// Encoder threads stop their workers at the same moment when a source goes:
// each stop must end its own child in time, whatever the others do.
TEST_F(StopChildProcessTest, ManyThreadsStopTheirChildrenAtOnce) {
  constexpr int kThreads = 12;
  std::vector<std::unique_ptr<Platform::ChildProcess>> children;
  for (int i = 0; i < kThreads; ++i) {
    // Every third ignores SIGTERM, every third ends by itself meanwhile.
    children.push_back(StartReady(i % 3 == 0, i % 3 == 1 ? "sleep 0.3" : "sleep 30"));
    ASSERT_NE(children.back(), nullptr);
  }
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++go;
      while (go.load() < kThreads) std::this_thread::sleep_for(1ms);
      Utils::StopChildProcess(*children[i], 1000);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000 + Utils::kStopGraceMs +
                                                                                 Utils::kKillWaitMs));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(children[i]->Running()) << i;
    EXPECT_TRUE(test::ProcessGone(children[i]->id())) << i;
  }
}

}  // namespace

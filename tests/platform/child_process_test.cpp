// Starting and reaping children by their own pid: the start (arguments,
// environment, standard descriptors, signal mask, start errors), the
// bounded waits with pidfds and with the polling fallback (many threads at
// once: child_process_tsan_test.cpp).
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Platform::ChildProcess;

std::unique_ptr<ChildProcess> StartShell(const std::string& script, const Platform::ChildStartOptions& options = {}) {
  std::string error;
  auto child = ChildProcess::Start({"/bin/sh", "-c", script}, options, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

TEST(ChildProcessTest, StartsWithItsArgumentsEnvironmentAndQuietDescriptors) {
  test::TempDir dir;
  const std::string out = dir.File("out");
  ASSERT_EQ(setenv("TARVEX_CHILD_TEST", "old", 1), 0);
  Platform::ChildStartOptions options;
  options.environment = {{"TARVEX_CHILD_TEST", "new value"}};
  options.null_output = true;
  // One argument with blanks stays one; the replaced variable appears once;
  // standard input reads end of file at once; nothing reaches our output.
  auto child = StartShell(
      "printf '%s|' \"$0\" \"$TARVEX_CHILD_TEST\" \"$(env | grep -c '^TARVEX_CHILD_TEST=')\" >" + out +
          "; if read line; then echo input; else echo eof; fi >>" + out + "; echo noise; echo noise >&2",
      options);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->WaitFor(20000));
  EXPECT_EQ(test::ReadFile(out), "/bin/sh|new value|1|eof\n");
  ASSERT_TRUE(WIFEXITED(child->status()));
  EXPECT_EQ(WEXITSTATUS(child->status()), 0);
}

TEST(ChildProcessTest, StartErrorsAreReported) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no program"},
      {{""}, "no program"},
      {{"/nonexistent/tarvex_worker", "--id=1"}, "failed to start '/nonexistent/tarvex_worker': No such file"},
      // A program is a path: no search of PATH.
      {{"sh", "-c", "true"}, "failed to start 'sh': No such file"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ChildProcess::Start(c.argv, {}, &error), nullptr) << c.error;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// The server blocks SIGINT and SIGTERM in all its threads; its children do
// not inherit that.
TEST(ChildProcessTest, AChildStartedWithStopSignalsBlockedStillEndsOnSigterm) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
  std::string error;
  auto child = ChildProcess::Start({"/bin/sleep", "30"}, {}, &error);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &stop, nullptr), 0);
  ASSERT_NE(child, nullptr) << error;
  EXPECT_TRUE(child->Signal(SIGTERM));
  ASSERT_TRUE(child->WaitFor(20000));
  ASSERT_TRUE(WIFSIGNALED(child->status()));
  EXPECT_EQ(WTERMSIG(child->status()), SIGTERM);
}

class ChildReapTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Platform::SetChildPidfdEnabled(GetParam()); }
  void TearDown() override { Platform::SetChildPidfdEnabled(true); }
};

TEST_P(ChildReapTest, WaitsAreBoundedAndAnEndedChildIsNeverSignalled) {
  std::string error;
  auto sleeper = ChildProcess::Start({"/bin/sleep", "30"}, {}, &error);
  ASSERT_NE(sleeper, nullptr) << error;
  // pidfds exist on every kernel these tests run on; the fallback is forced.
  EXPECT_EQ(sleeper->uses_pidfd(), GetParam());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleeper->WaitFor(150));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_TRUE(sleeper->Running());
  EXPECT_EQ(sleeper->status(), -1);
  const pid_t pid = sleeper->id();
  EXPECT_TRUE(sleeper->Kill(20000));
  EXPECT_TRUE(test::ProcessGone(pid));
  ASSERT_TRUE(WIFSIGNALED(sleeper->status()));
  EXPECT_EQ(WTERMSIG(sleeper->status()), SIGKILL);
  // Reaped: the pid may belong to another process by now.
  EXPECT_FALSE(sleeper->Signal(SIGTERM));
  EXPECT_FALSE(sleeper->Running());
  EXPECT_TRUE(sleeper->WaitFor(0));
  EXPECT_TRUE(sleeper->Kill(0));

  // A child that ended before anybody waited: its zombie is reaped by the
  // first look.
  auto quick = ChildProcess::Start({"/bin/sh", "-c", "exit 3"}, {}, &error);
  ASSERT_NE(quick, nullptr) << error;
  ASSERT_TRUE(test::WaitFor([&] { return !quick->Running(); }, 20s));
  EXPECT_TRUE(test::ProcessGone(quick->id()));
  ASSERT_TRUE(WIFEXITED(quick->status()));
  EXPECT_EQ(WEXITSTATUS(quick->status()), 3);

  // One reaped behind our back counts as ended and is left alone.
  auto stolen = ChildProcess::Start({"/bin/true"}, {}, &error);
  ASSERT_NE(stolen, nullptr) << error;
  int status = 0;
  ASSERT_EQ(waitpid(stolen->id(), &status, 0), stolen->id());
  EXPECT_FALSE(stolen->Running());
  EXPECT_FALSE(stolen->Signal(SIGKILL));
}

TEST_P(ChildReapTest, ReleasingARunningChildKillsAndReapsIt) {
  std::string error;
  auto child = ChildProcess::Start({"/bin/sleep", "30"}, {}, &error);
  ASSERT_NE(child, nullptr) << error;
  const pid_t pid = child->id();
  child.reset();
  EXPECT_TRUE(test::ProcessGone(pid));
}

INSTANTIATE_TEST_SUITE_P(Waits, ChildReapTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Pidfd" : "Polling");
                         });

}  // namespace

// What a test starts ends with the test: a bounded run ends what its shell
// started (an ffmpeg under /bin/sh went on for 12 minutes after its test,
// killed at its bound, had gone), and a wait for a server that has exited
// ends at once instead of at its time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Ended: gone, or a zombie its new parent has not reaped (the machine's
// first process need not reap the orphans it inherits).
bool Ended(pid_t pid) {
  if (test::ProcessGone(pid)) return true;
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

pid_t PidIn(const std::string& text) { return static_cast<pid_t>(std::atol(text.c_str())); }

TEST(ProcessGroups, RunEndsWhatTheShellStarted) {
  // A shell that outlives its bound, and one that leaves a child behind
  // when it ends.
  const struct {
    const char* name;
    const char* script;
    std::chrono::milliseconds bound;
    int exit_code;
  } cases[] = {
      {"timed out", "sleep 300 & echo $!; wait", 1s, -1},
      {"ended", "sleep 300 & echo $!", 30s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult run = test::Run("/bin/sh", {"-c", c.script}, c.bound);
    EXPECT_EQ(run.exit_code, c.exit_code);
    const pid_t sleeper = PidIn(run.output);
    ASSERT_GT(sleeper, 0) << run.output;
    EXPECT_TRUE(test::WaitFor([&] { return Ended(sleeper); }, 10s)) << "sleep " << sleeper << " outlived the run";
  }
}

TEST(ProcessGroups, ChildProcessEndsItsGroup) {
  test::TempDir dir;
  const std::string pid_file = dir.File("pid");
  pid_t sleeper = 0;
  {
    test::ChildProcess shell("/bin/sh", {"-c", "sleep 300 & echo $! > " + pid_file + "; wait"});
    ASSERT_TRUE(test::WaitFor([&] { return !test::ReadFile(pid_file).empty(); }));
    sleeper = PidIn(test::ReadFile(pid_file));
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(Ended(sleeper));
  }
  EXPECT_TRUE(test::WaitFor([&] { return Ended(sleeper); }, 10s)) << "sleep " << sleeper << " outlived its shell";
}

// A leader that has ended may have left children a test still looks at
// (did the server end its workers?): they are left alone until the test
// process exits, and killed then.
TEST(ProcessGroups, LeftoversOfAnEndedLeaderGoWhenTheTestProcessExits) {
  test::TempDir dir;
  const std::string pid_file = dir.File("pid");
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    bool alive_after_destruction = false;
    {
      test::ChildProcess shell("/bin/sh", {"-c", "sleep 300 & echo $! > " + pid_file});
      if (shell.Wait(10s) != 0) _exit(2);
    }
    const pid_t sleeper = PidIn(test::ReadFile(pid_file));
    alive_after_destruction = sleeper > 0 && !Ended(sleeper);
    std::exit(alive_after_destruction ? 0 : 3);  // exit, not _exit: the leftovers go at exit
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the leftover was killed at once, or the shell failed";
  const pid_t sleeper = PidIn(test::ReadFile(pid_file));
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(test::WaitFor([&] { return Ended(sleeper); }, 10s)) << "sleep " << sleeper << " outlived its test";
}

#ifdef TARVEX_BINARY_PATH
// The server stops at start (no configuration file): a wait for what it
// would have done ends long before its bound, and a wait for what it did
// before it stopped still holds. A server the test stopped itself is not
// watched.
TEST(ProcessGroups, WaitsForAServerEndWhenItExits) {
  test::TempDir dir;
  const std::string log = dir.File("log");
  std::filesystem::create_directories(log);
  const std::vector<std::string> args = {"--conf-dir=" + dir.File("conf"), "--log-dir=" + log};
  test::ChildProcess server(test::TarvexBinary(), args);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::WaitFor([] { return false; }, 300s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 200s) << "the wait outlasted the server";
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::ReadFile(log + "/tarvex.log").find("tarvex not started") != std::string::npos; }, 300s));
  EXPECT_EQ(server.Wait(10s), 1);

  // Told to stop: a wait goes on to its end.
  test::ChildProcess stopped(test::TarvexBinary(), args);
  stopped.Signal(SIGTERM);
  EXPECT_NE(stopped.Wait(10s), -1);
  int rounds = 0;
  EXPECT_FALSE(test::WaitFor([&] { return ++rounds > 1000; }, 1s));
  EXPECT_GT(rounds, 3);
}
#endif

}  // namespace

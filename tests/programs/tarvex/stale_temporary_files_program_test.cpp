// The real server removes at start what a kill during an earlier run's file
// replacement left beside the rules and sessions files, and only that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

using StaleTemporaryFilesProgramTest = test::ProgramDirsTest;

TEST_F(StaleTemporaryFilesProgramTest, LeftoversOfKilledWritesGoAtStart) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string dead = std::to_string(child);
  const std::string rules_leftover = conf_ + "/rules.conf.tmp-" + dead + "-0";
  const std::string sessions_leftover = cache_ + "/sessions.db.tmp-" + dead + "-4";
  // A writer that still runs (this test) and a name of another pattern.
  const std::string live = conf_ + "/rules.conf.tmp-" + std::to_string(getpid()) + "-0";
  const std::string other = conf_ + "/rules.conf.old";
  for (const std::string& path : {rules_leftover, sessions_leftover, live, other}) test::WriteFile(path, "{\"Sync");
  test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n");

  test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_});
  ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()) && Logged("sessions.db' does not exist"); }, 20s))
      << MainLog();
  EXPECT_FALSE(test::FileExists(rules_leftover));
  EXPECT_FALSE(test::FileExists(sessions_leftover));
  EXPECT_TRUE(test::FileExists(live));
  EXPECT_TRUE(test::FileExists(other));
  EXPECT_TRUE(Logged("removed stale temporary file '" + rules_leftover + "'")) << MainLog();
  EXPECT_TRUE(Logged("removed stale temporary file '" + sessions_leftover + "'")) << MainLog();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(10s), 0) << MainLog();
}

}  // namespace

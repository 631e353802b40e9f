#include "core/base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/process/child.hpp>
#include <cerrno>
#include <boost/process/io.hpp>
#include <string>

#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class StopChildProcessTest : public ::testing::Test {
 protected:
  std::string Log() const { return log_.Text(); }
  test::MainLog log_;
};

// Gone for good: not even a zombie left to reap (kill(2) reaches those).
bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(StopChildProcessTest, ARunningChildIsTerminatedAfterTheTimeout) {
  boost::process::child child("/bin/sleep", "30");
  ASSERT_TRUE(child.running());
  const pid_t pid = child.id();
  Utils::StopChildProcess(child, 200);
  EXPECT_FALSE(child.running());
  EXPECT_TRUE(Gone(pid));
  EXPECT_NE(Log().find("E: encoder terminated"), std::string::npos) << Log();
}

// The process library's terminate() alone leaves the killed child a zombie.
TEST_F(StopChildProcessTest, KillEndsAndReapsARunningChildAndLeavesAnEndedOneAlone) {
  boost::process::child child("/bin/sleep", "30");
  ASSERT_TRUE(child.running());
  const pid_t pid = child.id();
  Utils::KillChildProcess(child);
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(child.running());
  Utils::KillChildProcess(child);
  boost::process::child ended("/bin/true");
  ASSERT_TRUE(test::WaitFor([&] { return !ended.running(); }));
  Utils::KillChildProcess(ended);
  EXPECT_FALSE(ended.running());
  EXPECT_EQ(Log(), "");
}

TEST_F(StopChildProcessTest, AnExitedChildReturnsAtOnceWithoutAMessage) {
  boost::process::child child("/bin/true");
  ASSERT_TRUE(test::WaitFor([&] { return !child.running(); }));
  Utils::StopChildProcess(child, 60000);
  EXPECT_EQ(Log().find("encoder"), std::string::npos) << Log();
  // A child that ends within the timeout is waited for, not terminated.
  boost::process::child quick("/bin/sleep", "0.1");
  Utils::StopChildProcess(quick, 20000);
  EXPECT_FALSE(quick.running());
  EXPECT_EQ(Log().find("encoder"), std::string::npos) << Log();
}

}  // namespace

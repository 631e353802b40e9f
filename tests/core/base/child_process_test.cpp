#include "core/base/child_process.h"

#include <gtest/gtest.h>

#include <boost/process/child.hpp>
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

TEST_F(StopChildProcessTest, ARunningChildIsTerminatedAfterTheTimeout) {
  boost::process::child child("/bin/sleep", "30");
  ASSERT_TRUE(child.running());
  Utils::StopChildProcess(child, 200);
  EXPECT_FALSE(child.running());
  EXPECT_NE(Log().find("E: encoder terminated"), std::string::npos) << Log();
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

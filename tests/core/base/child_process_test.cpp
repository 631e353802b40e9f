#include "core/base/child_process.h"

#include <gtest/gtest.h>

#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <string>

#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"

namespace {

class StopChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string option = "--log-dir=" + dir_.path();
    char prog[] = "tarvex";
    char* argv[] = {prog, option.data()};
    ASSERT_TRUE(ParseCommandLine(2, argv));
    ASSERT_EQ(OpenMainLogFile(), 0);
    SetLogLevel(kLogDebug);
  }
  void TearDown() override { CloseLogFiles(); }
  std::string Log() { return test::ReadFile(GetMainLogFilePath()); }

  test::TempDir dir_;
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

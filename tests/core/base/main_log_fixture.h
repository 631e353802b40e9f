#pragma once
// A test whose process logs into its own scratch directory: the command line
// names the directory, the main log is opened there and closed at the end.
// Each test case runs in its own process: the logger and Config are
// process-wide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"

class MainLogTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenMainLog(); }
  void TearDown() override { CloseLogFiles(); }

  // "--log-dir=" the scratch directory, then extra options.
  void OpenMainLog(std::vector<std::string> extra = {}, int level = kLogInfo) {
    std::vector<std::string> args = {"tarvex", "--log-dir=" + dir_.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ASSERT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data()));
    ASSERT_EQ(OpenMainLogFile(), 0);
    SetLogLevel(level);
  }
  std::string Log() const { return test::ReadFile(GetMainLogFilePath()); }

  test::TempDir dir_;
};

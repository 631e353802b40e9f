#pragma once
// A main log in a scratch directory for tests that check what was logged.
// Header-only: it uses the logger of the library under test, which the
// support library itself does not link.
#include <gtest/gtest.h>

#include <string>

#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"

namespace test {

// Points the process-wide log directory at a scratch directory, opens the
// main log at the given level and closes it again on destruction. Each test
// case runs in its own process, so this is per test.
class MainLog {
 public:
  explicit MainLog(int level = kLogDebug) {
    std::string option = "--log-dir=" + dir_.path();
    char program[] = "tarvex";
    char* argv[] = {program, option.data()};
    EXPECT_TRUE(ParseCommandLine(2, argv));
    EXPECT_EQ(OpenMainLogFile(), 0);
    SetLogLevel(level);
  }
  ~MainLog() { CloseLogFiles(); }
  MainLog(const MainLog&) = delete;
  MainLog& operator=(const MainLog&) = delete;

  std::string Text() const { return ReadFile(GetMainLogFilePath()); }

 private:
  TempDir dir_;
};

}  // namespace test

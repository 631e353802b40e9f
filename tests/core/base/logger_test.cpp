#include "core/base/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/thread_names.h"
#include "support/test_support.h"

namespace {

// Each test case runs in its own process: the logger and Config are
// process-wide.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string option = "--log-dir=" + dir_.path();
    char prog[] = "tarvex";
    char* argv[] = {prog, option.data()};
    ASSERT_TRUE(ParseCommandLine(2, argv));
    ASSERT_EQ(OpenMainLogFile(), 0);
  }
  void TearDown() override { CloseLogFiles(); }
  std::string Log() { return test::ReadFile(GetMainLogFilePath()); }

  test::TempDir dir_;
};

TEST_F(LoggerTest, LevelsGateEntriesAndLogAlwaysWritesAtZero) {
  SetLogLevel(kLogNone);
  LogError("error-hidden");
  LogAlways("always-shown");
  SetLogLevel(kLogInfo);
  LogInfo("info-shown");
  LogVerbose("verbose-hidden");
  SetLogLevel(kLogDebug);
  LogDebug("debug-shown %d", 7);
  const std::string log = Log();
  EXPECT_EQ(log.find("error-hidden"), std::string::npos);
  EXPECT_NE(log.find("I: always-shown"), std::string::npos);
  EXPECT_NE(log.find("I: info-shown"), std::string::npos);
  EXPECT_EQ(log.find("verbose-hidden"), std::string::npos);
  EXPECT_NE(log.find("D: debug-shown 7"), std::string::npos);
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P\d+-T\d+\] .*)");
  size_t start = 0;
  int lines = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends with LF";
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
    EXPECT_NE(log[end - 1], '\r');
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 3);
}

TEST_F(LoggerTest, ThreadNamePrefixes) {
  SetLogLevel(kLogInfo);
  std::thread([] { LogError("unnamed"); }).join();
  std::thread([] {
    SetLogThreadName("util");
    LogError("named");
  }).join();
  const std::string log = Log();
  EXPECT_NE(log.find("] E: unnamed"), std::string::npos);
  EXPECT_NE(log.find("] [util] E: named"), std::string::npos);
}

TEST_F(LoggerTest, LongMessagesAreCutByLevel) {
  SetLogLevel(kLogDebug);
  const std::string text(5000, 'x');
  LogError("%s", text.c_str());
  LogVerbose("%s", text.c_str());
  const std::string log = Log();
  size_t first = log.find("E: ");
  ASSERT_NE(first, std::string::npos);
  size_t end = log.find('\n', first);
  // prefix "E: " + message = 4095 characters.
  EXPECT_EQ(end - first, 4095u);
  size_t second = log.find("V: ");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.find('\n', second) - second, 3u + 5000u);
}

TEST_F(LoggerTest, LevelNames) {
  const char* names[] = {"none", "error", "info", "verbose", "debug", "info"};
  for (int level = 0; level <= 5; ++level) {
    SetLogLevel(level == 5 ? 7 : level);
    EXPECT_EQ(GetLogLevelName(), names[level]);
  }
}

TEST(ThreadNames, RenameAndCut) {
  std::thread([] {
    char buffer[20] = {};
    Utils::GetCurrentThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "");
    Utils::SetCurrentThreadName("a");
    Utils::SetCurrentThreadName("b");
    Utils::GetCurrentThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "b");
    Utils::SetCurrentThreadName("abcdefghijklmnopqrstuvwxy");  // 25 characters
    Utils::GetCurrentThreadName(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "abcdefghijklmnopqrs");
  }).join();
}

}  // namespace

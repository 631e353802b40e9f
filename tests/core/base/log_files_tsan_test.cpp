// Record log lines are written by every HTTP worker without waiting on one
// another; rotations and reopens swap the file under them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/access_log_entry.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "support/test_support.h"

namespace {

TEST(LogFilesRaceTest, WritersRotationsAndReopensShareTheRecordLogs) {
  test::TempDir dir;
  std::string option = "--log-dir=" + dir.path();
  char prog[] = "tarvex";
  char* argv[] = {prog, option.data()};
  ASSERT_TRUE(ParseCommandLine(2, argv));
  ASSERT_EQ(OpenMainLogFile(), 0);
  std::istringstream settings("log_access = true\nlog_sessions = true\nmax_log_file_size = 1\n");
  ASSERT_EQ(LoadConfigFile(settings), 0);
  OpenAuxiliaryLogFiles();

  constexpr int kWriters = 4;
  constexpr int kLines = 3000;
  std::atomic<int> running{kWriters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([t, &running] {
      const std::string padding(200, 'p');
      for (int i = 0; i < kLines; ++i) {
        const std::string request = "GET /w" + std::to_string(t) + "/" + std::to_string(i) + padding + " HTTP/1.1";
        AccessLogEntry entry(true);
        entry.SetClientIp("127.0.0.1");
        entry.SetRequestLine(request.data(), request.size());
        entry.SetStatus(200);
        entry.Finish();
        WriteAccessLogEntry(entry);
      }
      running.fetch_sub(1);
    });
  }
  // Reopens (the log rotation signal's work) while the writers go on.
  int reopens = 0;
  while (running.load() > 0 && reopens < 200) {
    ReopenLogFiles();
    ++reopens;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& thread : threads) thread.join();
  CloseLogFiles();

  size_t lines = 0;
  for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = item.path().filename().string();
    if (name.rfind("access", 0) != 0) continue;
    const std::string text = test::ReadFile(item.path().string());
    for (char c : text) lines += c == '\n';
  }
  EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
}

}  // namespace

// The log files the server opens at start, by configuration.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogFilesProgramTest, ConfiguredLogsExistFromStart) {
  const struct {
    std::string conf;
    std::vector<std::string> files;
  } cases[] = {
      {"log_access = true\nlog_sessions = true\nlog_advertisements = true\n"
       "management_log_access = gzip\n",
       {"access.log", "advertisements.log", "management_access.log.gz", "sessions.log",
        "tarvex.log"}},
      {"management_log_access = text\n", {"management_access.log", "tarvex.log"}},
      {"", {"tarvex.log"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string conf = dir.File("conf"), log = dir.File("log");
    std::filesystem::create_directories(conf);
    std::filesystem::create_directories(log);
    const int port = test::FreeTcpPort();
    test::WriteFile(conf + "/tarvex.conf", c.conf + "port = " + std::to_string(port) + "\n");
    test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf, "--log-dir=" + log});
    ASSERT_TRUE(test::WaitFor([&] {
      return test::ReadFile(log + "/tarvex.log").find("Using rules file:  ") != std::string::npos;
    }));
    EXPECT_EQ(Names(log), c.files) << c.conf;
    // Listening: the server is published, so a stop request reaches it.
    ASSERT_TRUE(test::WaitFor([&] {
      return test::ReadFile(log + "/tarvex.log").find("listening '*:" + std::to_string(port) + "'") != std::string::npos;
    }));
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(5s), 0) << c.conf;
    EXPECT_EQ(Names(log), c.files) << c.conf;
    for (const std::string& name : c.files) {
      if (name != "tarvex.log") {
        EXPECT_EQ(std::filesystem::file_size(log + "/" + name), 0u) << name;
      }
    }
  }
}

}  // namespace

// The play-session pools in the real server: each configured thread starts
// and stops cleanly. Each thread writes its own "started" line, so the lines
// of threads started one after the other can land in either order.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(SenderPoolsProgramTest, PoolsStartAndStopOnSigterm) {
  test::TempDir dir;
  const std::string conf = dir.File("conf");
  const std::string log = dir.File("log");
  for (const std::string& path : {conf, log, dir.File("cache")}) std::filesystem::create_directories(path);
  const int port = test::FreeTcpPort();
  test::WriteFile(conf + "/tarvex.conf", "port = " + std::to_string(port) + "\ncache_path = " + dir.File("cache") +
                                             "\nlogging = debug\nrtmp_worker_threads = 2\n");
  auto main_log = [&] { return test::ReadFile(log + "/tarvex.log"); };

  test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf, "--log-dir=" + log});
  ASSERT_TRUE(test::WaitFor([&] {
    const std::string text = main_log();
    return text.find("listening '*:" + std::to_string(port) + "' (plain)") != std::string::npos &&
           text.find("[wsls1] D: started") != std::string::npos;
  })) << main_log();
  server.Signal(SIGTERM);
  ASSERT_EQ(server.Wait(20s), 0) << main_log();

  const std::string text = main_log();
  const std::vector<std::string> threads = {"rtmp_sender1", "rtmp_sender2", "rtsp_sender1", "wsls1"};
  for (const std::string& name : threads) {
    const size_t started = text.find("[" + name + "] D: started");
    ASSERT_NE(started, std::string::npos) << name << "\n" << text;
    const size_t exit = text.find("[" + name + "] D: exit requested");
    const size_t stopped = text.find("[" + name + "] D: stopped");
    ASSERT_NE(exit, std::string::npos) << name << "\n" << text;
    ASSERT_NE(stopped, std::string::npos) << name << "\n" << text;
    EXPECT_LT(exit, stopped);
  }
  EXPECT_EQ(text.find("rtmp_sender3"), std::string::npos);
  EXPECT_EQ(text.find("wsls2"), std::string::npos);
}

}  // namespace

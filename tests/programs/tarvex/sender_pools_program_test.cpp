// The play-session pools in the real server: the threads start in their
// fixed order after the RTMP and RTSP rows and stop cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(SenderPoolsProgramTest, PoolsStartInOrderAndStopOnSigterm) {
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
  size_t previous = 0;
  for (const std::string& name : threads) {
    const size_t started = text.find("[" + name + "] D: started");
    ASSERT_NE(started, std::string::npos) << name << "\n" << text;
    EXPECT_GT(started, previous) << name << " started out of order\n" << text;
    previous = started;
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

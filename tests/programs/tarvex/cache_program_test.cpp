// The shared cache in the running server: created at start with both
// limits, driven by the utility thread, gone at a clean stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(CacheProgramTest, UtilityThreadRunsTheExpiryPass) {
  test::TempDir dir;
  const std::string conf = dir.File("conf"), log = dir.File("log"), cache = dir.File("cache");
  std::filesystem::create_directories(conf);
  std::filesystem::create_directories(log);
  test::WriteFile(conf + "/tarvex.conf", "port = " + std::to_string(test::FreeTcpPort()) +
                                             "\nlogging = verbose\nmax_cache_size = 16\nmax_disk_cache_size = 64\n"
                                             "cache_path = " + cache + "\n");
  test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf, "--log-dir=" + log});
  auto logged = [&](const std::string& text) {
    return test::ReadFile(log + "/tarvex.log").find(text) != std::string::npos;
  };
  // The first pass comes 30 s after the utility thread started.
  ASSERT_TRUE(test::WaitFor(
      [&] { return logged("[util] V: finished invalidating cache ram=0 disk=0 items=0 iterated=0 deleted=0"); }, 50s))
      << test::ReadFile(log + "/tarvex.log");
  EXPECT_TRUE(logged("[util] V: start invalidating cache ram=0 disk=0 items=0 postponed=0 time="));
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(10s), 0);
  EXPECT_FALSE(logged("not enough space"));
}

}  // namespace

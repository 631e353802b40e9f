// When the server starts the GeoIP database update thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/server/server.h"
#include "core/server/server_thread.h"
#include "support/main_log.h"

namespace {

class CountingThread : public ServerThread {
 public:
  CountingThread(Server* server, std::atomic<int>& runs) : ServerThread(server, "gupd"), runs_(runs) {}
  int Run() override {
    ++runs_;
    return 0;
  }

 private:
  std::atomic<int>& runs_;
};

void LoadConfig(const std::string& text) {
  std::istringstream in(text);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

TEST(ServerGeoThread, StartRules) {
  test::MainLog log;
  Server server;
  std::atomic<int> runs{0};
  // No factory (no access control): nothing to start.
  EXPECT_FALSE(server.StartGeoDbUpdateThread(true));
  server.SetGeoDbUpdateThreadFactory([&runs](Server& owner) { return std::make_unique<CountingThread>(&owner, runs); });
  // Unset: only when forced.
  EXPECT_FALSE(server.StartGeoDbUpdateThread(false));
  EXPECT_TRUE(server.StartGeoDbUpdateThread(true));
  EXPECT_TRUE(server.StartGeoDbUpdateThread(true));  // one thread at most
  server.JoinGeoDbUpdateThread();
  EXPECT_EQ(runs.load(), 1);

  LoadConfig("update_geoip_database = true\n");
  EXPECT_TRUE(server.StartGeoDbUpdateThread(false));
  server.JoinGeoDbUpdateThread();
  EXPECT_EQ(runs.load(), 2);

  // A thread that cannot be made is logged; a later call may try again.
  server.SetGeoDbUpdateThreadFactory([](Server&) { return std::unique_ptr<ServerThread>(); });
  EXPECT_FALSE(server.StartGeoDbUpdateThread(false));
  EXPECT_NE(log.Text().find("failed to create GeoDB update thread"), std::string::npos);

  LoadConfig("update_geoip_database = no\n");
  server.SetGeoDbUpdateThreadFactory([&runs](Server& owner) { return std::make_unique<CountingThread>(&owner, runs); });
  EXPECT_FALSE(server.StartGeoDbUpdateThread(true));
  EXPECT_EQ(runs.load(), 2);
}

// A thread still running when the server goes is stopped and joined.
TEST(ServerGeoThread, DestructorJoins) {
  test::MainLog log;
  class WaitingThread : public ServerThread {
   public:
    using ServerThread::ServerThread;
    int Run() override {
      while (!IsExitRequested()) Sleep(1);
      return 0;
    }
  };
  auto server = std::make_unique<Server>();
  server->SetGeoDbUpdateThreadFactory([](Server& owner) { return std::make_unique<WaitingThread>(&owner, "gupd"); });
  EXPECT_TRUE(server->StartGeoDbUpdateThread(true));
  server.reset();
}

}  // namespace

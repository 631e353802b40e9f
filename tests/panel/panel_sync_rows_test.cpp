// The panel's thread rows in a running start table: "sync" and "logger"
// start with the server, the management API's settings-sync request
// reaches the running sync thread through the server, and stop with it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "panel/panel_server_rows.h"
#include "panel/settings_test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(PanelSyncRows, SettingsSyncRequestReachesTheRunningThread) {
  paneltest::Directories dirs;
  // A panel where nothing listens: the thread sits in its retry waits.
  std::istringstream config("panel_uuid = u1\npanel_password = p1\npanel_domain = 127.0.0.1\npanel_port = " +
                            std::to_string(test::FreeTcpPort()) + "\npanel_ssl_disabled = 1\ncache_path = " +
                            dirs.path() + "\n");
  ASSERT_EQ(LoadConfigFile(config, GetConfig()), 0);
  ServerStartTable table;
  AddPanelServerRows(table);
  Server server(std::move(table));
  EXPECT_FALSE(server.SyncPanelSettings());
  int result = -1;
  std::thread runner([&] { result = server.Run(); });
  EXPECT_TRUE(test::WaitFor([&] { return server.SyncPanelSettings(); }, 20s)) << dirs.Log();
  EXPECT_TRUE(test::WaitFor([&] { return dirs.Log().find("sync request retry=0") != std::string::npos; }, 20s))
      << dirs.Log();
  server.Stop();
  runner.join();
  EXPECT_EQ(result, 0);
  // The thread is gone with the run.
  EXPECT_FALSE(server.SyncPanelSettings());
  const std::string log = dirs.Log();
  EXPECT_NE(log.find("[sync] D: volmarekSyncThread started"), std::string::npos) << log;
  EXPECT_NE(log.find("[logger] D: LoggerThread started"), std::string::npos) << log;
  EXPECT_NE(log.find("[sync] I: volmarekSyncThread stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("[logger] D: LoggerThread stopped"), std::string::npos) << log;
}

}  // namespace

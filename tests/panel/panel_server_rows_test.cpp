// The rules file at start-up, in process: the command line names the file,
// the start table's rules step applies it to the process-wide registry; the
// shipped default rules; the management API's forced reload.
#include <gtest/gtest.h>

#include <string>

#include "core/base/json_file_reader.h"
#include "core/base/json_values.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/stream_checker_settings.h"
#include "panel/panel_server_rows.h"
#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

RtmpInterfaceList RegistryInterfaces() {
  RtmpInterfaceList interfaces;
  std::string hash;
  LiveStreamManager::GetInstance().GetInterfacesIfChanged("-none-", interfaces, hash);
  return interfaces;
}

// Runs a server whose table holds only the panel's rows: object 13 and the
// rules step; exit_code: what the run ends with.
void RunStartTable(Server& server, int exit_code = 0) { EXPECT_EQ(server.Run(), exit_code); }

std::unique_ptr<Server> MakeServer() {
  ServerStartTable table;
  AddPanelServerRows(table);
  return std::make_unique<Server>(std::move(table));
}

std::string MinimalRules(const std::string& rtmp_member) {
  return R"({"SyncResponse":{"status":"success",)" + rtmp_member + "}}";
}

TEST(PanelServerRows, StartUpLoadsTheFixedRulesFile) {
  struct Case {
    std::string text;
    RtmpInterfaceList interfaces;
    std::string refused;  // the line that stops start-up; "": it starts
  };
  const int port = test::FreeTcpPort();
  const std::string section = R"("RtmpSettings":{"hash":"local-1","interfaces":[{"ip":"127.0.0.1","port":)" +
                              std::to_string(port) + R"(}],"protocols":["HLS","DASH","RTMP"]})";
  const Case cases[] = {
      {MinimalRules(section), {{"127.0.0.1", port, false}}},
      // The bare section is no reply; without a hash the empty hash of the
      // fresh registry is met again.
      {"{" + section + "}", {}},
      // A section its owner never applies is the fixed file's mistake.
      {MinimalRules(R"("RtmpSettings":{"hash":"","interfaces":[{"ip":"127.0.0.1","port":1935}]})"), {},
       "section 'SyncResponse.RtmpSettings' has an empty \"hash\": its owner never applies it (give it one)\n"},
      {MinimalRules(R"("RtmpSetings":{"hash":"r1"})"), {},
       "section 'SyncResponse.RtmpSetings' is unknown: nothing reads it (a misspelt name?)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::TempDir fixed;
    const std::string path = fixed.File("rules-test.conf");
    test::WriteFile(path, c.text);
    {
      Directories dirs({"--rules=" + path});
      auto server = MakeServer();
      RunStartTable(*server, c.refused.empty() ? 0 : 1);
      EXPECT_EQ(RegistryInterfaces(), c.interfaces);
      if (c.refused.empty()) {
        EXPECT_FALSE(Contains(dirs.Log(), "E: ")) << dirs.Log();
      } else {
        EXPECT_TRUE(Contains(dirs.Log(), "E: rules file '" + path + "': " + c.refused)) << dirs.Log();
        EXPECT_TRUE(Contains(dirs.Log(), "E: tarvex not started: the rules file '" + path + "' holds 1 section(s)"))
            << dirs.Log();
      }
      EXPECT_EQ(test::ReadFile(path), c.text);
      EXPECT_FALSE(test::FileExists(dirs.File("rules.conf")));
    }
    LiveStreamManager::GetInstance().SetRtmpSettings("", {}, LiveStreamSettings(), {}, AbrSettings());
  }
}

TEST(PanelServerRows, ShippedDefaultRules) {
  Directories dirs({"--rules=" + std::string(TARVEX_SOURCE_DIR) + "/conf/default-rules.conf"});
  auto server = MakeServer();
  RunStartTable(*server);
  EXPECT_EQ(RegistryInterfaces(), (RtmpInterfaceList{{"*", 1935, false}}));
  LiveStreamSettings global;
  LiveStreamManager::GetInstance().GetAppSettings("live", global);
  EXPECT_EQ(global.protocols, 0x121u);
  LiveStreamSettings fmp4;
  LiveStreamManager::GetInstance().GetAppSettings("fmp4", fmp4);
  EXPECT_EQ(fmp4.protocols, 0x124u);
  // It leaves the cache and log settings of tarvex.conf alone.
  EXPECT_EQ(GetLogLevel(), kLogDebug);
  JsonObjectPtr root = ParseJsonText(test::ReadFile(GetRulesFilePath()));
  json_object* response = Utils::JsonMember(root.get(), "SyncResponse");
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(Utils::JsonMember(response, "ServerSettings"), nullptr);
}

TEST(PanelServerRows, StartUpGoesOnWithoutUsableRules) {
  {
    Directories dirs;
    auto server = MakeServer();
    RunStartTable(*server);
    EXPECT_TRUE(Contains(dirs.Log(), "I: no rules file '" + dirs.File("rules.conf") + "'")) << dirs.Log();
    CloseLogFiles();
  }
  Directories dirs;
  test::WriteFile(dirs.File("rules.conf"), "{\"SyncResponse\":");
  auto server = MakeServer();
  RunStartTable(*server);
  const std::string log = dirs.Log();
  EXPECT_TRUE(Contains(log, "E: error parsing json="));
  EXPECT_TRUE(Contains(log, "E: failed to load rules file '" + dirs.File("rules.conf") + "'"));
}

// The stream checker switch of object 13 and the rules from "rules.conf":
// a reload from the management API is forced, one from start-up is not.
TEST(PanelServerRows, ReloadsThroughTheServer) {
  Directories dirs;
  test::WriteFile(dirs.File("rules.conf"),
                  MinimalRules(R"("StreamCheckerMode":true,"RtmpSettings":{"hash":"h","interfaces":[]})"));
  ServerStartTable table;
  AddPanelServerRows(table);
  bool checker_on = false;
  table.AddStep(StartSteps::kDrmConf, [&checker_on](StartContext& run) {
    StreamCheckerSettings* checker = run.GetServer().GetRulesManagers().stream_checker;
    checker_on = checker != nullptr && checker->IsEnabled();
    // The management API's reloads while the server runs.
    EXPECT_TRUE(run.GetServer().LoadRules(true, false, false));
    EXPECT_EQ(LiveStreamManager::GetInstance().GetRtmpSettingsHash(), "1");
    EXPECT_TRUE(run.GetServer().LoadRules(true, false, false));
    EXPECT_EQ(LiveStreamManager::GetInstance().GetRtmpSettingsHash(), "2");
    EXPECT_TRUE(run.GetServer().LoadRules(false, false, false));
    EXPECT_EQ(LiveStreamManager::GetInstance().GetRtmpSettingsHash(), "h");
    return true;
  });
  Server server(std::move(table));
  EXPECT_EQ(server.Run(), 0);
  EXPECT_TRUE(checker_on);
  ASSERT_NE(server.GetStreamCheckerSettings(), nullptr);
  // The run's bundle is gone with its frame.
  EXPECT_EQ(server.GetRulesManagers().stream_checker, nullptr);

  // Without a DRM loader there is nothing to reload; an empty file applies
  // nothing.
  EXPECT_FALSE(server.LoadRules(false, true, false));
  test::WriteFile(dirs.File("rules.conf"), "");
  EXPECT_FALSE(server.LoadRules(false, false, false));
  server.SetDrmConfLoader([](bool log_parse) { return log_parse; });
  EXPECT_TRUE(server.LoadRules(false, true, true));
}

// A server without a settings processor applies nothing and says so.
TEST(PanelServerRows, NoProcessorRegistered) {
  Directories dirs;
  Server server;
  bool full_report = false;
  bool error = false;
  EXPECT_TRUE(server.ApplyRules(server.GetRulesManagers(), "{}", std::nullopt, full_report, nullptr, nullptr, nullptr,
                                nullptr, true, &error, false, nullptr, nullptr));
  EXPECT_TRUE(error);
  EXPECT_TRUE(Contains(dirs.Log(), "E: no settings processor, settings not applied"));
}

}  // namespace

#include "panel/panel_server_rows.h"

#include <sys/stat.h>

#include <memory>

#include "core/base/file_locations.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/stream_checker_settings.h"
#include "panel/alias_manager.h"
#include "panel/settings_processor.h"

void AddPanelServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kStreamCheckerMode, [](StartContext& run) {
    Server& server = run.GetServer();
    server.SetStreamCheckerSettings(std::make_unique<StreamCheckerSettings>());
    server.GetRulesManagers().stream_checker = server.GetStreamCheckerSettings();
    server.SetRulesProcessor(&GetSettingsProcessor());
    SetAppAliasResolver(&AliasManager::Instance());
  });

  table.AddStep(StartSteps::kRulesFile, [](StartContext& run) {
    // Nothing has written the rules file yet: what an earlier run's killed
    // write left beside it goes now.
    Utils::RemoveStaleTemporaryFiles(GetRulesFilePath());
    if (run.GetServer().LoadRules(false, false, false)) return true;
    // Not fatal: the server runs with what it has and waits for the panel.
    const std::string path = GetRulesFilePath();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      LogInfo("no rules file '%s', starting without panel settings", path.c_str());
    } else {
      LogError("failed to load rules file '%s'", path.c_str());
    }
    return true;
  });
}

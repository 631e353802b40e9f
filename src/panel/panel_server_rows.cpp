#include "panel/panel_server_rows.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/stream_checker_settings.h"
#include "core/sessions/recovery_stats.h"
#include "panel/alias_manager.h"
#include "panel/data_slices.h"
#include "panel/logger_thread.h"
#include "panel/settings_processor.h"
#include "panel/volmarek_sync_thread.h"

void AddPanelServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kStreamCheckerMode, [](StartContext& run) {
    Server& server = run.GetServer();
    server.SetStreamCheckerSettings(std::make_unique<StreamCheckerSettings>());
    server.GetRulesManagers().stream_checker = server.GetStreamCheckerSettings();
    server.SetRulesProcessor(&GetSettingsProcessor());
    SetAppAliasResolver(&AliasManager::Instance());
    RecoveryStats::Instance().SetDataSlices(&DataSlices::Instance());
  });

  table.AddStep(StartSteps::kRulesFile, [](StartContext& run) {
    // Nothing has written the rules file yet: what an earlier run's killed
    // write left beside it goes now.
    Utils::RemoveStaleTemporaryFiles(GetRulesFilePath());
    RulesLoadReport report;
    const bool loaded = run.GetServer().LoadRules(false, false, false, &report);
    const std::string path = GetRulesFilePath();
    // The sections and values named above: "--check" refuses them, and a
    // server without them would only look as if it ran.
    if (loaded && (!report.unusable.empty() || !report.refused_values.empty())) {
      std::string what;
      if (!report.unusable.empty()) what = std::to_string(report.unusable.size()) + " section(s) nothing applies";
      if (!report.refused_values.empty()) {
        if (!what.empty()) what += " and ";
        what += std::to_string(report.refused_values.size()) + " value(s) it cannot use as written";
      }
      LogFatal("tarvex not started: the rules file '%s' holds %s (lines above)", path.c_str(), what.c_str());
      return false;
    }
    if (loaded) return true;
    struct stat info;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    const int stat_error = errno;
    // A fixed rules file stands for the panel: a server without its settings
    // (no ingest, no routes) would only look as if it ran.
    if (GetConfig().HasFixedRulesFile()) {
      std::string reason;
      std::string text;
      if (!exists) {
        reason = std::strerror(stat_error);
      } else if (!Utils::ReadTextFile(path, &text)) {
        reason = std::string("unreadable: ") + std::strerror(errno);
      } else if (text.empty()) {
        reason = "the file is empty";
      } else {
        reason = "its text is not a settings document (see the line above)";
      }
      LogError("failed to load rules file '%s': %s", path.c_str(), reason.c_str());
      return false;
    }
    // Not fatal: the server runs with what it has and waits for the panel.
    if (!exists) {
      LogInfo("no rules file '%s', starting without panel settings", path.c_str());
    } else {
      LogError("failed to load rules file '%s'", path.c_str());
    }
    return true;
  });

  ThreadRow sync;
  sync.number = ThreadRows::kPanelSync;
  sync.name = "sync";
  sync.create = [](StartContext& run, const std::string&, int) {
    return std::make_unique<VolmarekSyncThread>(&run.GetServer());
  };
  sync.failure_text = "failed to create sync thread";
  sync.started = [](StartContext& run, ServerThread& thread, int) {
    auto& sync_thread = static_cast<VolmarekSyncThread&>(thread);
    run.GetServer().SetPanelSyncRequester([&sync_thread] { return sync_thread.RequestSync(); });
  };
  table.AddThread(std::move(sync));

  ThreadRow logger;
  logger.number = ThreadRows::kPanelLogger;
  logger.name = "logger";
  logger.create = [](StartContext& run, const std::string&, int) {
    return std::make_unique<LoggerThread>(&run.GetServer());
  };
  logger.failure_text = "failed to create logger thread";
  table.AddThread(std::move(logger));
}

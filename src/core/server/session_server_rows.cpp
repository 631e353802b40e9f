#include "core/server/session_server_rows.h"

#include <memory>

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/file_utils.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"

void AddSessionServerRows(ServerStartTable& table, IAdvertisingSessions* advertising) {
  table.AddObject(ObjectRows::kStatistics, [](StartContext& run) {
    Server& server = run.GetServer();
    server.SetStatistics(std::make_unique<Statistics>(run.GetTimeService()));
    server.GetRulesManagers().statistics = server.GetStatistics();
  });
  table.AddObject(ObjectRows::kSessionRegistry, [advertising](StartContext& run) {
    Server& server = run.GetServer();
    auto sessions =
        std::make_unique<SessionManager>(server.GetStatistics(), run.GetTimeService(), server.GetAccessControl());
    sessions->SetAdvertising(advertising);
    server.SetSessionManager(std::move(sessions));
    server.GetRulesManagers().sessions = server.GetSessionManager();
  });

  // A start-up that gives up before the file was read must not replace it
  // with an empty one at the end of the main wait.
  auto loaded = std::make_shared<bool>(false);

  // Before the listener: no viewer can meet a half-loaded registry.
  table.AddStep(StartSteps::kSessionsFile, [loaded](StartContext& run) {
    // Before the first save: leftovers of an earlier run's killed write.
    Utils::RemoveStaleTemporaryFiles(GetSessionsFilePath());
    run.GetServer().GetSessionManager()->LoadSessions(std::string(), GetConfig().GetSessionsLoadMode());
    *loaded = true;
    return true;
  });

  table.AddUtilityTask([](StartContext& run) {
    SessionManager* sessions = run.GetServer().GetSessionManager();
    return UtilityTask{.slot = UtilityTaskSlots::kSessionExpiry,
                       .condition = [sessions] { return sessions != nullptr; },
                       .action = [sessions] {
                         sessions->InvalidateSessions();
                         return false;
                       }};
  });
  table.AddUtilityTask([](StartContext& run) {
    Statistics* statistics = run.GetServer().GetStatistics();
    return UtilityTask{.slot = UtilityTaskSlots::kStatistics,
                       .condition = [statistics] { return statistics != nullptr; },
                       .action = [statistics] {
                         statistics->ExpireSharedItems();
                         return false;
                       }};
  });

  // Every thread has ended: the registry is the main thread's alone.
  table.AddMainWaitStep(MainWaitSteps::kSaveSessions, [loaded](StartContext& run) {
    SessionManager* sessions = run.GetServer().GetSessionManager();
    if (sessions != nullptr && *loaded) sessions->SaveSessions(std::string());
  });
  table.AddMainWaitStep(MainWaitSteps::kAdvertisingState, [](StartContext& run) {
    SessionManager* sessions = run.GetServer().GetSessionManager();
    if (sessions != nullptr && !GetConfig().GetAdvertisingUrl().empty()) sessions->ReleaseAdvertisingState();
  });
}

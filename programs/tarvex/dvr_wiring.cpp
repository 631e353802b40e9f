#include "programs/tarvex/dvr_wiring.h"

#include <memory>
#include <string>

#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/base/config.h"
#include "util/dvr/dvr_main_thread.h"
#include "util/dvr/dvr_management_thread.h"
#include "util/dvr/dvr_manager.h"

void AddDvrWiringRows(ServerStartTable& table) {
  // Before any source can register a stream, so no publish goes unseen.
  table.AddObject(ObjectRows::kStreamObservers, [](StartContext&) { DvrManager::Instance().RegisterStreamObserver(); });

  // The export and cleanup sessions join with the management API's DVR
  // routes; until then a queued request is dropped with its socket.
  ThreadRow management_row;
  management_row.number = ThreadRows::kDvrManagement;
  management_row.name = "manage_dvr";
  management_row.numbering = ThreadNumbering::kFromOne;
  management_row.count = [](StartContext&) { return GetConfig().GetDvrManagementThreads(); };
  management_row.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    DvrManagementQueue* queue = run.Find<DvrManagementQueue>();
    if (queue == nullptr) queue = run.Keep(std::make_unique<DvrManagementQueue>());
    return std::make_unique<DvrManagementThread>(&run.GetServer(), name, queue, nullptr);
  };
  management_row.failure_text = "failed to create dvr management thread";
  table.AddThread(std::move(management_row));

  ThreadRow main_row;
  main_row.number = ThreadRows::kDvrMain;
  main_row.name = "dvrmain";
  main_row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<DvrMainThread>(&run.GetServer(), run.GetTimeService());
  };
  main_row.failure_text = "failed to create dvr_main_thread thread";
  table.AddThread(std::move(main_row));

  table.AddUtilityTask([](StartContext&) {
    UtilityTask task;
    task.slot = UtilityTaskSlots::kDvrContent;
    task.action = [] {
      DvrManager::Instance().DeleteOutdatedContent();
      return false;
    };
    return task;
  });

  // Every thread was joined by now: no writer or reader holds the map.
  table.AddShutdownStep(ShutdownSteps::kDvrShutdown, [](Server&) { DvrManager::Instance().DropArchives(); });
}

#include "programs/tarvex/dvr_wiring.h"

#include <memory>
#include <string>

#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "util/dvr/dvr_main_thread.h"
#include "util/dvr/dvr_manager.h"

void AddDvrWiringRows(ServerStartTable& table) {
  // Before any source can register a stream, so no publish goes unseen.
  table.AddObject(ObjectRows::kStreamObservers, [](StartContext&) { DvrManager::Instance().RegisterStreamObserver(); });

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

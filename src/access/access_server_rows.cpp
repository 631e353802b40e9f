#include "access/access_server_rows.h"

#include <memory>

#include "access/ppv_api_manager.h"
#include "core/rules_processor.h"
#include "core/server.h"
#include "core/server_start_table.h"

void AddAccessServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kPpvApi, [](StartContext& run) {
    // Kept by the run: released after every thread that asks it has ended.
    PPVApiManager* ppv = run.Keep(std::make_unique<PPVApiManager>());
    run.GetServer().SetClientDenyList(ppv);
    run.GetServer().GetRulesManagers().ppv_api = ppv;
  });
}

#include "access/access_server_rows.h"

#include <memory>

#include "access/client_auth_manager.h"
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
  table.AddObject(ObjectRows::kExternalAuthorisation, [](StartContext& run) {
    // Kept by the run: the HTTP workers hold it until they have ended.
    ClientAuthManager* auth = run.Keep(std::make_unique<ClientAuthManager>());
    run.GetServer().GetRulesManagers().client_auth = auth;
  });
}

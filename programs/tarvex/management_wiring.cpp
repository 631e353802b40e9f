#include "programs/tarvex/management_wiring.h"

#include <memory>
#include <string>

#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "panel/management_owners.h"
#include "panel/server_management_thread.h"

void AddManagementWiringRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kManagementApi;
  row.name = "manage";
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<ServerManagementThread>(&run.GetServer(), run.GetTimeService());
  };
  row.failure_text = "failed to create server management thread";
  table.AddThread(std::move(row));
}

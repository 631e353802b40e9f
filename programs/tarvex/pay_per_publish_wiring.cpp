#include "programs/tarvex/pay_per_publish_wiring.h"

#include <memory>
#include <string>

#include "access/pay_per_publish_thread.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

void AddPayPerPublishWiringRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kPayPerPublish;
  row.name = "payperpublish";
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<PayPerPublishThread>(&run.GetServer());
  };
  row.failure_text = "failed to create PayPerPublish thread";
  row.interruptible = true;
  table.AddThread(std::move(row));
}

#include "icecast/icecast_server_rows.h"

#include <memory>
#include <string>

#include "core/server/server_start_table.h"
#include "icecast/icecast_server_thread.h"

void AddIcecastServerRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kIcecast;
  row.name = "icecast";
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<IcecastServerThread>(&run.GetServer(), run.GetTimeService());
  };
  row.failure_text = "failed to create Icecast server thread";
  table.AddThread(std::move(row));
}

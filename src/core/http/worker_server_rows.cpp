#include "core/http/worker_server_rows.h"

#include <memory>
#include <string>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

void AddWorkerServerRows(ServerStartTable& table, std::function<WorkerSharedObjects(StartContext&)> shared) {
  ThreadRow workers;
  workers.number = ThreadRows::kWorkers;
  workers.name = "work";
  workers.numbering = ThreadNumbering::kFromOne;
  workers.count = [](StartContext&) { return GetConfig().GetWorkerThreads(); };
  workers.create = [shared](StartContext& run, const std::string& name, int index) -> std::unique_ptr<ServerThread> {
    Server& server = run.GetServer();
    auto worker = std::make_unique<WorkerThread>(&server, name, &server.GetAcceptedClientsQueue(),
                                                 shared ? shared(run) : WorkerSharedObjects());
    // The first worker runs the server's outgoing requests; its queue exists
    // before its loop does.
    if (index == 0) worker->CreateRequestQueue();
    return worker;
  };
  workers.started = [](StartContext& run, ServerThread& thread, int index) {
    if (index == 0) run.GetServer().SetRequestsProcessor(static_cast<WorkerThread*>(&thread));
  };
  workers.failure_text = "failed to create worker thread %d";
  table.AddThread(std::move(workers));
}

#include "core/core_server_rows.h"

#include <memory>
#include <vector>

#include "core/base/config.h"
#include "core/base/log_files.h"
#include "core/listener_thread.h"
#include "core/pipe_logger_thread.h"
#include "core/server.h"
#include "core/server_start_table.h"
#include "core/utility_thread.h"

void AddCoreServerRows(ServerStartTable& table) {
  table.AddThread(ThreadRow{
      .number = ThreadRows::kListener,
      .name = "list",
      .create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
        Server& server = run.GetServer();
        if (server.GetListenerSelector() == nullptr) return nullptr;  // not prepared
        return std::make_unique<ListenerThread>(&server, server.GetListenerSelector(),
                                                &server.GetAcceptedClientsQueue(), &server.GetListeningSockets());
      },
      .failure_text = "failed to create listener thread"});

  table.AddThread(ThreadRow{
      .number = ThreadRows::kUtility,
      .name = "util",
      .create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
        std::vector<UtilityTask> tasks;
        for (const auto& make : run.GetTable().UtilityTaskMakers()) tasks.push_back(make(run));
        UtilityCacheLoader loader;
        if (run.GetTable().UtilityCacheLoaderMaker()) loader = run.GetTable().UtilityCacheLoaderMaker()(run);
        return std::make_unique<UtilityThread>(&run.GetServer(), std::move(tasks), std::move(loader));
      },
      .failure_text = "failed to create utility thread"});

  // In gzip mode the member in progress is ended about every minute, so a
  // reader never waits long for the lines of a quiet management API.
  table.AddUtilityTask([](StartContext&) {
    return UtilityTask{.slot = UtilityTaskSlots::kManagementAccessLog,
                       .condition = [] { return GetConfig().GetManagementLogAccess() == 2; },
                       .action = [] {
                         RotateManagementAccessLog();
                         return false;
                       }};
  });

  table.AddThread(ThreadRow{
      .number = ThreadRows::kPipeLogger,
      .name = "pipelogger",
      .create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
        return std::make_unique<PipeLoggerThread>(&run.GetServer());
      },
      .failure_text = "failed to create pipe_logger_thread thread"});
}

#include "core/server/core_server_rows.h"

#include <memory>
#include <vector>

#include "core/base/config.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/server/listener_thread.h"
#include "core/server/pipe_logger_thread.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/utility_thread.h"
#include "platform/process_info.h"

namespace {

// The sender pools' sockets alone: RTMP, RTSP and websocket live play
// sessions at their per-thread maximums.
uint64_t SenderPoolsCapacity(const Config& config) {
  return QueueCapacity(config.GetRtmpWorkerThreads(), config.GetRtmpMaxViewers()) +
         QueueCapacity(config.GetRtspWorkerThreads(), config.GetRtspMaxViewers()) +
         QueueCapacity(config.GetWebsocketLiveWorkerThreads(), config.GetWebsocketLiveMaxViewers());
}

bool RaiseOpenFileLimit(StartContext&) {
  uint64_t soft = 0;
  uint64_t hard = 0;
  if (!Platform::RaiseOpenFileLimit(soft, hard)) {
    LogError("failed to read the open file limit");
    return true;
  }
  LogVerbose("open file limit %llu (hard %llu)", static_cast<unsigned long long>(soft),
             static_cast<unsigned long long>(hard));
  const uint64_t capacity = SenderPoolsCapacity(GetConfig());
  if (hard < capacity) {
    LogError("open file limit %llu is below the %llu play sessions the sender threads may hold",
             static_cast<unsigned long long>(hard), static_cast<unsigned long long>(capacity));
  }
  return true;
}

}  // namespace

void AddCoreServerRows(ServerStartTable& table) {
  table.AddStep(StartSteps::kOpenFileLimit, RaiseOpenFileLimit);

  ThreadRow listener;
  listener.number = ThreadRows::kListener;
  listener.name = "list";
  listener.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    Server& server = run.GetServer();
    if (server.GetListenerSelector() == nullptr) return nullptr;  // not prepared
    return std::make_unique<ListenerThread>(&server, server.GetListenerSelector(), &server.GetAcceptedClientsQueue(),
                                            &server.GetListeningSockets());
  };
  listener.failure_text = "failed to create listener thread";
  table.AddThread(std::move(listener));

  ThreadRow utility;
  utility.number = ThreadRows::kUtility;
  utility.name = "util";
  utility.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    std::vector<UtilityTask> tasks;
    for (const auto& make : run.GetTable().UtilityTaskMakers()) tasks.push_back(make(run));
    UtilityCacheLoader loader;
    if (run.GetTable().UtilityCacheLoaderMaker()) loader = run.GetTable().UtilityCacheLoaderMaker()(run);
    return std::make_unique<UtilityThread>(&run.GetServer(), std::move(tasks), std::move(loader));
  };
  utility.failure_text = "failed to create utility thread";
  table.AddThread(std::move(utility));

  // In gzip mode the member in progress is ended about every minute, so a
  // reader of the file never waits long for the lines of a quiet API.
  table.AddUtilityTask([](StartContext&) {
    return UtilityTask{.slot = UtilityTaskSlots::kManagementAccessLog,
                       .condition = [] { return GetConfig().GetManagementLogAccess() == 2; },
                       .action = [] {
                         RotateManagementAccessLog();
                         return false;
                       }};
  });

  ThreadRow pipe_logger;
  pipe_logger.number = ThreadRows::kPipeLogger;
  pipe_logger.name = "pipelogger";
  pipe_logger.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<PipeLoggerThread>(&run.GetServer());
  };
  pipe_logger.failure_text = "failed to create pipe_logger_thread thread";
  table.AddThread(std::move(pipe_logger));
}

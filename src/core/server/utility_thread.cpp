#include "core/server/utility_thread.h"

#include <exception>
#include <utility>

#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/server/server.h"

UtilityThread::UtilityThread(Server* server, std::vector<UtilityTask> tasks, UtilityCacheLoader cache_loader,
                             UtilitySchedule::Clock clock)
    : ServerThread(server, "util"),
      schedule_(std::move(tasks), clock ? std::move(clock) : UtilitySchedule::Clock(Utils::NowMs)),
      cache_loader_(std::move(cache_loader)) {}

int UtilityThread::PassSleepMs(bool cache_loaded, bool work_pending) {
  if (!cache_loaded) return 50;
  return work_pending ? 0 : 100;
}

int UtilityThread::Run() {
  Server* server = GetServer();
  bool cache_loaded = !cache_loader_ || cache_loader_.is_loaded();
  bool work_pending = false;
  schedule_.Start();
  for (;;) {
    const int sleep_ms = PassSleepMs(cache_loaded, work_pending);
    if (sleep_ms > 0) server->WaitExitMs(sleep_ms);
    if (IsExitRequested()) {
      LogDebug("exit requested");
      return 0;
    }
    if (server->IsReopenLogsRequested()) {
      LogInfo("reopening log files per request");
      ReopenLogFiles();
      server->ClearReopenLogsRequest();
    }
    if (!cache_loaded) {
      try {
        cache_loader_.load_step();
      } catch (const std::exception& error) {
        LogError("std::exception caught while loading cache what()='%s'", error.what());
      } catch (...) {
        LogError("unknown exception caught while loading data cache");
      }
      cache_loaded = cache_loader_.is_loaded();
    }
    work_pending = schedule_.RunDue();
  }
}

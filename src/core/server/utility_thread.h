#pragma once
// The utility thread ("util"): reopens the log files on request, carries on
// the disk-cache load, and runs the periodic housekeeping tasks that the
// subsystems registered (utility_schedule.h).
#include <vector>

#include "core/server/server_thread.h"
#include "core/server/utility_schedule.h"

class UtilityThread : public ServerThread {
 public:
  UtilityThread(Server* server, std::vector<UtilityTask> tasks, UtilityCacheLoader cache_loader = {},
                UtilitySchedule::Clock clock = {});

  int Run() override;

  // The sleep before a pass: 50 ms while the cache is loading, none while a
  // task has work pending, else 100 ms.
  static int PassSleepMs(bool cache_loaded, bool work_pending);

 private:
  UtilitySchedule schedule_;
  UtilityCacheLoader cache_loader_;
};

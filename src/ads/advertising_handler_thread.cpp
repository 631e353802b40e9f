#include "ads/advertising_handler_thread.h"

#include "ads/advertising_rules_manager.h"
#include "core/base/logger.h"

int AdvertisingHandlerThread::Run() {
  SetLogThreadName("advh");
  LogDebug("AdvertisingHandlerThread started");
  AdvertisingRulesManager& manager = AdvertisingRulesManager::Instance();
  // Each pass waits at most a second: the exit is seen within that.
  while (!IsExitRequested()) manager.DoPeriodicWork(GetServer());
  LogDebug("exit requested");
  manager.ClearRules();
  manager.ClearContents();
  LogDebug("AdvertisingHandlerThread stopped");
  return 0;
}

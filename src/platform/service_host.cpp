#include "platform/service_host.h"

#include <atomic>

#include "platform/signals.h"

namespace Platform {
namespace {

std::atomic<ServiceControlHandler> g_control_handler{nullptr};

void OnTerminateAsStop(int) {
  if (ServiceControlHandler handler = g_control_handler.load()) handler(kServiceControlStop);
}

}  // namespace

bool StartServiceDispatcher(const char* service_name, ServiceMainFunction service_main) {
  if (service_name == nullptr || service_main == nullptr) return false;
  char* argv[] = {const_cast<char*>(service_name), nullptr};
  service_main(1, argv);
  return true;
}

bool RegisterServiceControlHandler(const char* service_name, ServiceControlHandler handler) {
  if (service_name == nullptr || handler == nullptr) return false;
  g_control_handler.store(handler);
  SetTerminateHandler(OnTerminateAsStop);
  return true;
}

const char* ServiceStateName(int state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    default: return "UNKNOWN";
  }
}

}  // namespace Platform

#pragma once
// The service seam. Under Windows the server runs inside the service control
// dispatcher; here "-d" runs the same server in the foreground under a
// supervisor (systemd, Type=simple, see packaging/) and SIGTERM is the STOP
// control. The state reports have no system counterpart and only reach the
// caller's log.

namespace Platform {

enum ServiceState : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

enum ServiceControl : unsigned {
  kServiceControlStop = 1,
  kServiceControlShutdown = 5,
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceControlHandler = void (*)(unsigned control);

// Runs service_main on the calling thread and returns when it returns.
// Returns false when the dispatcher cannot be started.
bool StartServiceDispatcher(const char* service_name, ServiceMainFunction service_main);

// Makes handler receive the service controls (SIGTERM arrives as STOP).
// Returns false when it cannot be registered.
bool RegisterServiceControlHandler(const char* service_name, ServiceControlHandler handler);

// The text of a state for log lines ("RUNNING", ...).
const char* ServiceStateName(int state);

}  // namespace Platform

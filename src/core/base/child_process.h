#pragma once
// Stopping the worker and companion programs the server started.
#include <cstdint>

namespace Platform {
class ChildProcess;
}

namespace Utils {

// Returns at once when the child has already ended; otherwise waits up to
// timeout_ms for it to end and, when it does not ("encoder terminated"),
// asks it with SIGTERM, gives it kStopGraceMs and then kills it (SIGKILL).
// The child is reaped; every wait is bounded, so a stop never outlasts
// timeout_ms + kStopGraceMs + kKillWaitMs, whatever the child does. Any
// number of threads may stop their children at once.
constexpr uint32_t kStopGraceMs = 500;
constexpr uint32_t kKillWaitMs = 5000;
void StopChildProcess(Platform::ChildProcess& child, uint32_t timeout_ms);

// Ends a child that still runs at once (SIGKILL) and reaps it. Failures are
// logged.
void KillChildProcess(Platform::ChildProcess& child);

}  // namespace Utils

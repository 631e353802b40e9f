#include "core/base/child_process.h"

#include <signal.h>

#include "core/base/logger.h"
#include "platform/child_process.h"

namespace Utils {

void StopChildProcess(Platform::ChildProcess& child, uint32_t timeout_ms) {
  if (!child.Running()) return;
  if (child.WaitFor(timeout_ms)) return;
  LogError("encoder terminated");
  if (child.Signal(SIGTERM) && child.WaitFor(kStopGraceMs)) return;
  KillChildProcess(child);
}

void KillChildProcess(Platform::ChildProcess& child) {
  if (child.Kill(kKillWaitMs)) return;
  LogError("failed to kill child process pid=%d: it did not end within %u ms", static_cast<int>(child.id()),
           kKillWaitMs);
}

}  // namespace Utils

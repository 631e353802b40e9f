#include "core/base/child_process.h"

#include <sys/wait.h>

#include <boost/process/child.hpp>
#include <boost/process/exception.hpp>
#include <chrono>
#include <system_error>

#include "core/base/logger.h"

namespace Utils {

void StopChildProcess(boost::process::child& child, uint32_t timeout_ms) {
  if (!child.running()) return;
  try {
    if (child.wait_for(std::chrono::milliseconds(timeout_ms))) return;
    LogError("encoder terminated");
    KillChildProcess(child);
  } catch (const boost::process::process_error& e) {
    LogError("exception caught during encoder termination e.what()='%s'", e.what());
  } catch (...) {
    LogError("unknown exception caught during encoder termination");
  }
}

void KillChildProcess(boost::process::child& child) {
  std::error_code error;
  if (!child.valid() || !child.running(error)) return;
  const pid_t pid = child.id();
  child.terminate(error);
  if (error) {
    LogError("failed to kill child process pid=%d error='%s'", static_cast<int>(pid), error.message().c_str());
    return;
  }
  // terminate() reaps without waiting; the wait after SIGKILL is short.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace Utils

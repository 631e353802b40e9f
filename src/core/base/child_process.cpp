#include "core/base/child_process.h"

#include <sys/wait.h>

#include <boost/process/child.hpp>
#include <boost/process/exception.hpp>
#include <chrono>

#include "core/base/logger.h"

namespace Utils {

void StopChildProcess(boost::process::child& child, uint32_t timeout_ms) {
  if (!child.running()) return;
  try {
    if (child.wait_for(std::chrono::milliseconds(timeout_ms))) return;
    child.terminate();
    LogError("encoder terminated");
    // terminate() reaps without waiting, which leaves the killed child a
    // zombie; the wait after SIGKILL is short.
    int status = 0;
    ::waitpid(child.id(), &status, 0);
  } catch (const boost::process::process_error& e) {
    LogError("exception caught during encoder termination e.what()='%s'", e.what());
  } catch (...) {
    LogError("unknown exception caught during encoder termination");
  }
}

}  // namespace Utils

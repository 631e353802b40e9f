#pragma once
// Stopping the worker and companion programs the server started.
#include <cstdint>

namespace boost::process {
class child;
}

namespace Utils {

// Returns at once when the child has already ended; otherwise waits up to
// timeout_ms for it to end and terminates it when it does not ("encoder
// terminated"). Errors of the process library while waiting or
// terminating are logged, not thrown; one while testing whether the child
// still runs reaches the caller.
void StopChildProcess(boost::process::child& child, uint32_t timeout_ms);

// Ends a child that still runs at once (SIGKILL) and reaps it. The process
// library's own terminate() reaps without waiting, which leaves the killed
// child a zombie for as long as the server runs. Errors are logged, not
// thrown.
void KillChildProcess(boost::process::child& child);

}  // namespace Utils

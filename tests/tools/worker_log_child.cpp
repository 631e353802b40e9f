// A worker program's logging, reduced to what the log pipe tests need:
// argv[1] is the log pipe name; one line before the pipe opens (standard
// error), then two lines over it. With argv[2] "crash" it then dies of a
// segmentation fault with the crash handler installed, the pipe still open.
#include <signal.h>

#include <cstring>

#include "core/base/log_files.h"
#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "platform/crash_handler.h"
#include "platform/named_pipe.h"
#include "workers/log_pipe.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Platform::UseWorkerPipeDirectory();
  SetLogToStandardError(true);
  SetLogLevel(kLogInfo);
  LogInfo("before the pipe");
  if (!OpenLogPipe(argv[1])) return 3;
  LogInfo("hello %s", "worker");
  LogDebug("filtered by the worker's own level");
  LogError("second line");
  if (argc > 2 && std::strcmp(argv[2], "crash") == 0) {
    if (!Platform::InstallCrashHandler()) return 4;
    raise(SIGSEGV);
  }
  CloseLogFiles();
  return 0;
}

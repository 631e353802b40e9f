#pragma once
// The few lines the Linux layer writes go to the server's main log, which
// lives one layer up. The logger installs itself here as the sink when it is
// linked in; without a sink (a bare platform test) the lines are dropped
// unless the test installs its own.

namespace Platform {

// Levels as the logger numbers them: 1 error, 2 info, 3 verbose, 4 debug.
enum PlatformLogLevel : int {
  kPlatformLogError = 1,
  kPlatformLogInfo = 2,
  kPlatformLogVerbose = 3,
  kPlatformLogDebug = 4,
};

using LogSinkLevelFunction = int (*)();
using LogSinkWriteFunction = void (*)(int level, const char* text);

// Installs (or, with nulls, removes) the sink. Not synchronised with
// concurrent logging: set it before threads start.
void SetLogSink(LogSinkLevelFunction level, LogSinkWriteFunction write);

// The sink's current level, 0 when there is none.
int LogLevel();

// Formats and hands one line to the sink when its level allows.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Platform

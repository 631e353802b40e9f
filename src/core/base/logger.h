#pragma once
// The process-wide logger. Every entry point writes one line of the main log
// ("tarvex.log") when the file log level is at least its own; LogAlways
// writes at every level. Safe from any thread.
#include <cstdint>
#include <string>

enum LogLevel : int {
  kLogNone = 0,
  kLogError = 1,
  kLogInfo = 2,
  kLogVerbose = 3,
  kLogDebug = 4,
};

#define TARVEX_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

void LogError(const char* format, ...) TARVEX_PRINTF(1, 2);
void LogInfo(const char* format, ...) TARVEX_PRINTF(1, 2);
void LogVerbose(const char* format, ...) TARVEX_PRINTF(1, 2);
void LogDebug(const char* format, ...) TARVEX_PRINTF(1, 2);
void LogAlways(const char* format, ...) TARVEX_PRINTF(1, 2);
// A setting or request the server read but could not use as written: shown
// whenever errors are ("W" marker), since it is the operator's to mend.
void LogWarning(const char* format, ...) TARVEX_PRINTF(1, 2);
// A failure that ends the process: logged at error level and always written
// to standard error too, where the operator who started it looks.
void LogFatal(const char* format, ...) TARVEX_PRINTF(1, 2);

// While set, error and warning lines are also written to standard error
// (the server's start-up: a terminal or the service journal shows why it
// did not start). Off once the server runs, so its stderr stays quiet.
void SetErrorsToStandardError(bool enabled);
// How many error, warning and fatal lines were written so far (what a
// configuration check counts as problems).
uint64_t GetProblemLineCount();

void SetLogLevel(int level);
int GetLogLevel();
// "none", "error", "info", "verbose", "debug"; "info" for anything else.
std::string GetLogLevelName();
void SetSyslogOutputs(int syslog_level, bool access_to_syslog, bool sessions_to_syslog);

// Registers the calling thread's short name; its log lines then start with
// "[name] ".
void SetLogThreadName(const char* name);

// Writes the line prefix ("[name] M: " or "M: ") and returns its length.
int FormatLogPrefix(const char* marker, char* buffer, int size);

// Appends one line (time, process and thread ids, text) to the main log.
// The caller holds the main log mutex and has checked the file is open.
void WriteMainLogLine(const char* text);

// Copies text that a worker program sent over its log pipe (already in the
// form of main log lines) into the main log: each line behind the server's
// own prefix and "<- ", the worker's time stamp dropped and its process and
// thread kept ("[time P1-T2] <- P77-T78 I: text"). Neither the level nor
// rotation applies; nothing happens while the main log is closed.
void RelogWorkerLines(const char* bytes, uint64_t length);

// The destination of log entries in a worker program: one message per entry
// over the worker's log pipe. The server has none.
class ILogPipeWriter {
 public:
  virtual ~ILogPipeWriter() = default;
  virtual bool Open() = 0;
  virtual bool WriteReadyMarker() = 0;
  virtual void WriteLog(const char* text) = 0;
  virtual void Close() = 0;
};

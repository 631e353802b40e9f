#include "core/base/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <utility>

#include "core/base/gzip_log_writer.h"
#include "core/base/log_files.h"
#include "core/base/log_pipe.h"
#include "core/base/logger_state.h"
#include "core/base/thread_names.h"
#include "core/base/time_utils.h"
#include "platform/platform_log.h"
#include "platform/process_info.h"

LoggerState::LoggerState() {
  for (int kind = 0; kind < kLogKindCount; ++kind) {
    writer_mode[kind].store(-1, std::memory_order_relaxed);
    writer_rotates[kind].store(-1, std::memory_order_relaxed);
  }
}

LoggerState::~LoggerState() = default;

LoggerState& GetLoggerState() {
  // Never destroyed: threads detached from the server (the signal thread) may
  // still log while static destructors run. Built in static storage, so the
  // first line logged allocates nothing.
  alignas(LoggerState) static unsigned char storage[sizeof(LoggerState)];
  static LoggerState* state = new (storage) LoggerState();
  return *state;
}

namespace {

constexpr int kSmallBuffer = 4096;
constexpr int kLargeBuffer = 65536;

std::atomic<bool> g_log_to_stderr{false};
std::atomic<bool> g_errors_to_stderr{false};
std::atomic<uint64_t> g_problem_lines{0};

// echo: the line is also wanted on standard error (an error while errors
// are echoed, or a fatal line).
void WriteEntry(const char* buffer, bool echo) {
  LoggerState& state = GetLoggerState();
  std::lock_guard<std::mutex> lock(state.main_mutex);
  if (state.main_log != nullptr) WriteMainLogLine(buffer);
  if (state.pipe_writer) {
    state.pipe_writer->WriteLog(buffer);
  } else if ((state.main_log == nullptr && g_log_to_stderr.load(std::memory_order_relaxed)) || echo) {
    std::fprintf(stderr, "%s\n", buffer);
  }
}

template <int kSize>
void FormatAndWrite(const char* marker, const char* format, va_list args, bool echo = false) {
  char buffer[kSize];
  int prefix = FormatLogPrefix(marker, buffer, kSize);
  if (prefix < 0) prefix = 0;
  if (prefix >= kSize) prefix = kSize - 1;
  std::vsnprintf(buffer + prefix, static_cast<size_t>(kSize - prefix), format, args);
  WriteEntry(buffer, echo);
}

inline bool EchoErrors() { return g_errors_to_stderr.load(std::memory_order_relaxed); }

inline bool LevelAllows(int level) {
  return GetLoggerState().file_level.load(std::memory_order_relaxed) >= level;
}

}  // namespace

#define TARVEX_LOG_ENTRY(name, level, marker, size, echo)  \
  void name(const char* format, ...) {                    \
    if (!LevelAllows(level)) return;                      \
    if (marker[0] == 'E' || marker[0] == 'W') {           \
      g_problem_lines.fetch_add(1, std::memory_order_relaxed); \
    }                                                     \
    va_list args;                                         \
    va_start(args, format);                               \
    FormatAndWrite<size>(marker, format, args, echo);     \
    va_end(args);                                         \
  }

TARVEX_LOG_ENTRY(LogError, kLogError, "E", kSmallBuffer, EchoErrors())
TARVEX_LOG_ENTRY(LogWarning, kLogError, "W", kSmallBuffer, EchoErrors())
TARVEX_LOG_ENTRY(LogInfo, kLogInfo, "I", kSmallBuffer, false)
TARVEX_LOG_ENTRY(LogVerbose, kLogVerbose, "V", kLargeBuffer, false)
TARVEX_LOG_ENTRY(LogDebug, kLogDebug, "D", kLargeBuffer, false)
TARVEX_LOG_ENTRY(LogAlways, kLogNone, "I", kSmallBuffer, false)
TARVEX_LOG_ENTRY(LogFatal, kLogNone, "E", kSmallBuffer, true)

#undef TARVEX_LOG_ENTRY

namespace {

// The Linux layer's few lines (selector, sockets) reach the main log here.
int PlatformSinkLevel() { return GetLoggerState().file_level.load(std::memory_order_relaxed); }

void PlatformSinkWrite(int level, const char* text) {
  switch (level) {
    case kLogError: LogError("%s", text); break;
    case kLogInfo: LogInfo("%s", text); break;
    case kLogVerbose: LogVerbose("%s", text); break;
    default: LogDebug("%s", text); break;
  }
}

// This file is linked into every program that logs, so the sink is in place
// before main.
const bool g_platform_sink_installed = [] {
  Platform::SetLogSink(&PlatformSinkLevel, &PlatformSinkWrite);
  return true;
}();

}  // namespace

void SetLogLevel(int level) {
  LoggerState& state = GetLoggerState();
  std::lock_guard<std::mutex> lock(state.main_mutex);
  state.file_level.store(level, std::memory_order_relaxed);
}

// Asked on the path of every request (whether to log it in full): the
// level is an atomic, read without the lock its writers take, so that the
// workers do not queue on the main log's mutex for it.
int GetLogLevel() { return GetLoggerState().file_level.load(std::memory_order_relaxed); }

std::string GetLogLevelName() {
  switch (GetLogLevel()) {
    case kLogNone: return "none";
    case kLogError: return "error";
    case kLogInfo: return "info";
    case kLogVerbose: return "verbose";
    case kLogDebug: return "debug";
    default: return "info";
  }
}

void SetSyslogOutputs(int syslog_level, bool access_to_syslog, bool sessions_to_syslog) {
  LoggerState& state = GetLoggerState();
  state.syslog_level = syslog_level;
  state.access_to_syslog = access_to_syslog;
  state.sessions_to_syslog = sessions_to_syslog;
}

void SetLogThreadName(const char* name) { Utils::SetCurrentThreadName(name); }

int FormatLogPrefix(const char* marker, char* buffer, int size) {
  if (size <= 0) return 0;
  // The thread-local copy of the registered name: no table lock per line.
  const char* name = Platform::ThreadLogName();
  int n = name[0] == '\0' ? std::snprintf(buffer, static_cast<size_t>(size), "%s: ", marker)
                          : std::snprintf(buffer, static_cast<size_t>(size), "[%s] %s: ", name, marker);
  if (n < 0) return 0;
  return n < size ? n : size - 1;
}

void FormatLocalLogTime(time_t time, char* buffer, size_t size) {
  // Most lines of a thread fall in the same second as its previous line:
  // keep that second's text and skip localtime_r and strftime.
  thread_local time_t cached_time = 0;
  thread_local bool cached = false;
  thread_local char cached_text[64] = {};
  if (!cached || time != cached_time) {
    struct tm local;
    cached = localtime_r(&time, &local) != nullptr &&
             Utils::FormatLogTime(cached_text, sizeof(cached_text), local) != 0;
    if (!cached) cached_text[0] = '\0';
    cached_time = time;
  }
  if (size == 0) return;
  const size_t length = std::min(std::strlen(cached_text), size - 1);
  std::memcpy(buffer, cached_text, length);
  buffer[length] = '\0';
}

void WriteMainLogLine(const char* text) {
  LoggerState& state = GetLoggerState();
  char time_text[64];
  FormatLocalLogTime(time(nullptr), time_text, sizeof(time_text));
  const int n = std::fprintf(state.main_log, "[%s P%u-T%u] %s\n", time_text,
                             Utils::CurrentProcessId(), Utils::CurrentThreadId(), text);
  if (n > 0) state.file_size[kMainLog] += n;
  std::fflush(state.main_log);
  if (LogWriterRotates(kMainLog)) RotateLogFile(kMainLog);
}

bool OpenLogPipe(std::unique_ptr<ILogPipeWriter> writer) {
  if (!writer || !writer->Open() || !writer->WriteReadyMarker()) return false;
  LoggerState& state = GetLoggerState();
  std::lock_guard<std::mutex> lock(state.main_mutex);
  if (state.pipe_writer) state.pipe_writer->Close();
  state.pipe_writer = std::move(writer);
  return true;
}

uint64_t GetProblemLineCount() { return g_problem_lines.load(std::memory_order_relaxed); }

void SetErrorsToStandardError(bool enabled) { g_errors_to_stderr.store(enabled, std::memory_order_relaxed); }

void SetLogToStandardError(bool enabled) { g_log_to_stderr.store(enabled, std::memory_order_relaxed); }

namespace {

// A worker line's own prefix "[2026-01-02 03:04:05 P77-T78] " without its
// time, as two pieces to write one after the other ("P77-T78" and " I:
// text"): the relayed line carries the server's time stamp already, and two
// times on one line read as two events. A line of another form (crash text)
// is the first piece whole.
std::pair<std::string_view, std::string_view> WithoutWorkerTime(std::string_view line) {
  const size_t close = line.find(']');
  const size_t process = line.find(" P");
  if (line.empty() || line[0] != '[' || close == std::string_view::npos || close > 64 ||
      process == std::string_view::npos || process > close)
    return {line, {}};
  return {line.substr(process + 1, close - process - 1), line.substr(close + 1)};
}

size_t WriteAll(std::FILE* file, std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    const size_t n = std::fwrite(text.data() + written, 1, text.size() - written, file);
    if (n == 0) break;
    written += n;
  }
  return written;
}

}  // namespace

void RelogWorkerLines(const char* bytes, uint64_t length) {
  LoggerState& state = GetLoggerState();
  std::lock_guard<std::mutex> lock(state.main_mutex);
  if (state.main_log == nullptr || (bytes == nullptr && length > 0)) return;
  char time_text[64];
  FormatLocalLogTime(time(nullptr), time_text, sizeof(time_text));
  char head[128];
  const int head_length = std::snprintf(head, sizeof(head), "[%s P%u-T%u] <- ", time_text,
                                        Utils::CurrentProcessId(), Utils::CurrentThreadId());
  const std::string_view prefix(head, head_length > 0 ? static_cast<size_t>(head_length) : 0);
  std::string_view text(bytes, static_cast<size_t>(length));
  bool whole = true;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline == std::string_view::npos ? text.size() : newline + 1);
    text.remove_prefix(line.size());
    // Each line of the message gets the relay's prefix, so every line of
    // the main log starts with one time stamp.
    const auto [process, rest] = WithoutWorkerTime(line);
    const size_t a = WriteAll(state.main_log, prefix);
    const size_t b = WriteAll(state.main_log, process);
    const size_t c = WriteAll(state.main_log, rest);
    state.file_size[kMainLog] += static_cast<int64_t>(a + b + c);
    if (a != prefix.size() || b != process.size() || c != rest.size()) {
      whole = false;
      break;
    }
  }
  if (whole) std::fflush(state.main_log);
}

#pragma once
// The logger's process-wide state, shared by the logger and the log files.
// Not for use outside src/core/base.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/base/logger.h"

class GzipLogWriter;

// The log kinds, as RotateLogFile numbers them.
enum LogKind : int {
  kMainLog = 0,
  kAccessLog = 1,
  kSessionsLog = 2,
  kAdvertisementsLog = 3,
  kManagementAccessLog = 4,
  kLogKindCount = 5,
};

struct LoggerState {
  int syslog_level = 0;
  std::FILE* main_log = nullptr;
  std::mutex main_mutex;
  // Written under main_mutex, read without it by the level test of every
  // entry point.
  std::atomic<int> file_level{0};
  bool access_to_syslog = false;
  std::FILE* access_log = nullptr;
  std::mutex access_mutex;
  bool sessions_to_syslog = false;
  std::FILE* sessions_log = nullptr;
  std::mutex sessions_mutex;
  std::FILE* advertisements_log = nullptr;
  std::mutex advertisements_mutex;
  std::FILE* management_log = nullptr;
  std::mutex management_mutex;
  // Only while the management access log is in gzip mode.
  std::unique_ptr<GzipLogWriter> gzip_writer;
  std::unique_ptr<ILogPipeWriter> pipe_writer;

  // Bytes in each open file as far as this process knows: its size when
  // opened plus what was written since. The size test of every line reads
  // it instead of asking the system.
  std::atomic<int64_t> file_size[kLogKindCount]{};

  // The record logs (access, sessions, advertisements) are written by every
  // HTTP worker once per request: their lines go out as one O_APPEND write
  // each under a shared hold, so workers never wait on one another's write.
  // Whatever changes a kind's file slot (opening, rotating, reopening)
  // holds its gate exclusively, and takes the gate before the kind's mutex.
  std::shared_mutex record_gate[kLogKindCount];

  // Each writer's on/off switch (the mode for the management log) and its
  // rotation switch, read from the configuration at the writer's first call
  // and kept for the life of the process; -1 until read.
  std::atomic<int> writer_mode[kLogKindCount];
  std::atomic<int> writer_rotates[kLogKindCount];

  LoggerState();
  ~LoggerState();
};

// The one instance; never destroyed before the last thread has logged.
LoggerState& GetLoggerState();

// The file slot and mutex of a log kind (0..4).
std::FILE*& LogFileSlot(LoggerState& state, int kind);
std::mutex& LogMutex(LoggerState& state, int kind);

// Opens a kind's file unless it is open; false with errno set on failure.
bool OpenLogFile(LoggerState& state, int kind, const std::string& path, const char* mode);

// The kind's switches (see writer_mode): read once, then kept.
int LogWriterMode(int kind);
bool LogWriterRotates(int kind);

// "%Y-%m-%d %H:%M:%S" of a time as local time into buffer (at least 64
// bytes); empty when it cannot be formatted.
void FormatLocalLogTime(time_t time, char* buffer, size_t size);

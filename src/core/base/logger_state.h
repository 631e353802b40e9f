#pragma once
// The logger's process-wide state, shared by the logger and the log files.
// Not for use outside src/core/base.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/base/logger.h"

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
  std::unique_ptr<ILogPipeWriter> pipe_writer;

  LoggerState();
  ~LoggerState();
};

// The one instance; never destroyed before the last thread has logged.
LoggerState& GetLoggerState();

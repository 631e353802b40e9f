#include "platform/platform_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Platform {

namespace {

std::atomic<LogSinkLevelFunction> g_level{nullptr};
std::atomic<LogSinkWriteFunction> g_write{nullptr};

}  // namespace

void SetLogSink(LogSinkLevelFunction level, LogSinkWriteFunction write) {
  g_level.store(level);
  g_write.store(write);
}

int LogLevel() {
  LogSinkLevelFunction level = g_level.load(std::memory_order_relaxed);
  return level != nullptr ? level() : 0;
}

void Log(int level, const char* format, ...) {
  LogSinkWriteFunction write = g_write.load(std::memory_order_relaxed);
  if (write == nullptr || LogLevel() < level) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  write(level, text);
}

}  // namespace Platform

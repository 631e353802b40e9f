#include "core/base/thread_names.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_info.h"

namespace Utils {
namespace {

struct ThreadNameEntry {
  uint32_t id;
  std::string name;
};

struct ThreadNameTable {
  std::mutex mutex;
  std::vector<ThreadNameEntry> entries;
};

ThreadNameTable& Table() {
  static ThreadNameTable* table = new ThreadNameTable();  // outlives every thread
  return *table;
}

}  // namespace

void SetCurrentThreadName(const char* name) {
  const char* text = name ? name : "";
  Platform::SetThreadLogName(text);
  const uint32_t id = CurrentThreadId();
  ThreadNameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  bool found = false;
  for (ThreadNameEntry& entry : table.entries) {
    if (entry.id == id) {
      entry.name = text;
      found = true;
    }
  }
  if (!found) table.entries.push_back({id, text});
}

void GetCurrentThreadName(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  const uint32_t id = CurrentThreadId();
  ThreadNameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (const ThreadNameEntry& entry : table.entries) {
    if (entry.id == id) {
      size_t n = std::min(entry.name.size(), capacity - 1);
      std::memcpy(buffer, entry.name.data(), n);
      buffer[n] = '\0';
      return;
    }
  }
}

uint32_t CurrentThreadId() { return Platform::CurrentThreadId(); }
uint32_t CurrentProcessId() { return Platform::CurrentProcessId(); }

}  // namespace Utils

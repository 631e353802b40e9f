#include "platform/system_stats.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Platform {
namespace {

std::string Under(const std::string& root, const char* path) {
  std::string full = root.empty() ? std::string("/") : root;
  if (full.back() != '/') full += '/';
  return full + path;
}

// "Key:   123 kB" -> bytes; false when the line is not that key.
bool MemInfoValue(const std::string& line, const char* key, uint64_t* bytes) {
  const size_t key_length = std::strlen(key);
  if (line.compare(0, key_length, key) != 0 || line.size() <= key_length || line[key_length] != ':') return false;
  unsigned long long value = 0;
  char unit[8] = {};
  const int fields = std::sscanf(line.c_str() + key_length + 1, "%llu %7s", &value, unit);
  if (fields < 1) return false;
  *bytes = fields == 2 && std::strcmp(unit, "kB") == 0 ? value * 1024ULL : value;
  return true;
}

}  // namespace

bool ReadCpuTimes(const std::string& root, CpuTimes* times) {
  std::ifstream in(Under(root, "proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "cpu ") != 0) continue;
    std::istringstream fields(line.substr(4));
    // user nice system idle iowait irq softirq steal
    uint64_t value[8] = {};
    int count = 0;
    while (count < 8 && fields >> value[count]) ++count;
    if (count < 4) return false;
    times->idle = value[3] + value[4];
    times->total = 0;
    for (int i = 0; i < count; ++i) times->total += value[i];
    return true;
  }
  return false;
}

int ReadProcessorCount(const std::string& root) {
  std::ifstream in(Under(root, "proc/stat"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] >= '0' && line[3] <= '9') ++count;
  }
  return count;
}

bool ReadMemoryInfo(const std::string& root, MemoryInfo* info) {
  std::ifstream in(Under(root, "proc/meminfo"));
  std::string line;
  MemoryInfo read;
  bool has_total = false;
  while (std::getline(in, line)) {
    if (MemInfoValue(line, "MemTotal", &read.total)) {
      has_total = true;
    } else if (!MemInfoValue(line, "MemAvailable", &read.available) &&
               !MemInfoValue(line, "SwapTotal", &read.swap_total)) {
      MemInfoValue(line, "SwapFree", &read.swap_free);
    }
  }
  if (!has_total) return false;
  *info = read;
  return true;
}

std::string ReadOsPrettyName(const std::string& root) {
  for (const char* path : {"etc/os-release", "usr/lib/os-release"}) {
    std::ifstream in(Under(root, path));
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::string();
}

std::string MachineName() {
  utsname names;
  if (uname(&names) != 0) return std::string();
  return names.machine;
}

std::string KernelDescription() {
  utsname names;
  if (uname(&names) != 0) return std::string();
  return std::string(names.sysname) + " " + names.release;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}

}  // namespace Platform

#pragma once
// Readers of the machine's load and identity under /proc, /etc and uname.
// Each file reader takes the root directory it reads under ("" or "/" for
// the real system) so that tests can use fixture trees. Nothing here logs
// or keeps state.
#include <cstdint>
#include <string>

namespace Platform {

// Cumulative processor time of all processors, in clock ticks, from the
// "cpu" line of proc/stat: idle counts idle and iowait; total counts every
// field up to steal (guest time is already inside user).
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
bool ReadCpuTimes(const std::string& root, CpuTimes* times);

// Processors listed in proc/stat ("cpu0", "cpu1", ...); 0 when unreadable.
int ReadProcessorCount(const std::string& root);

// proc/meminfo in bytes: MemTotal, MemAvailable, SwapTotal, SwapFree. False
// when the file cannot be read or lacks MemTotal.
struct MemoryInfo {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t swap_total = 0;
  uint64_t swap_free = 0;
};
bool ReadMemoryInfo(const std::string& root, MemoryInfo* info);

// PRETTY_NAME of etc/os-release (or usr/lib/os-release) without its quotes;
// empty when there is none.
std::string ReadOsPrettyName(const std::string& root);

// uname: the machine ("x86_64") and "<sysname> <release>"; empty on failure.
std::string MachineName();
std::string KernelDescription();

// The host name; empty when it cannot be read.
std::string HostName();

}  // namespace Platform

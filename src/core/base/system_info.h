#pragma once
// Facts about the machine the server runs on, and the texts of system
// error codes.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Utils {

// The system's message for an error code: an errno value (positive) or a
// resolver code from getaddrinfo (negative EAI_* values). Each call returns
// its own string, so threads never share a buffer.
std::string GetSystemErrorText(int code);

// The operating system as people name it: PRETTY_NAME of /etc/os-release,
// else "<kernel> <release>" from uname.
std::string GetOsDescription();
// "x64" (x86_64), "x86" (i386 to i686) or "Unknown".
std::string GetOsArchitecture();
// Empty when it cannot be read.
std::string GetHostName();
int GetProcessorCount();
// Share of all processors' time used since the previous call, 0.0 to 1.0;
// the first call of the process sets the baseline and gives 0.
double GetCpuUsage();
// Swap in use, in percent; 0 without swap or when it cannot be read.
double GetPagingFileUsage();
// Physical memory (total, available) and swap (total, free) in bytes; the
// outputs stay as they are when the figures cannot be read.
void GetMemoryStatus(int64_t* total, int64_t* free, int64_t* swap_total, int64_t* swap_free);
// {"ap":..,"scl":"..","tpms":..,"fpms":..,"tsss":..,"fsss":..} and the GPU
// member when a GPU is reported.
std::string SystemStatsJson();
// ,"nvml": [{"gpu":0,...},...] for the GPUs of the registered provider;
// nothing without a provider or a GPU.
void AppendGpuStatsJson(std::ostream& out);

// Tests only: the directory the /proc and /etc readers read under ("" for
// the real system); also forgets the CPU baseline.
void SetSystemInfoRootForTesting(const std::string& root);

}  // namespace Utils

// What one GPU reports; a query that failed leaves its members out.
struct GpuStats {
  uint32_t gpu = 0;
  std::optional<std::string> name;
  bool has_utilization = false;
  uint32_t gpu_percent = 0;     // "gu"
  uint32_t memory_percent = 0;  // "mu"
  bool has_memory = false;
  uint64_t memory_total = 0;  // "tms"
  uint64_t memory_used = 0;   // "ums"
  std::optional<uint32_t> decoder_percent;  // "du"
  std::optional<uint32_t> encoder_percent;  // "eu"
};

// The GPU figures of the statistics, supplied by the codec subsystem when a
// GPU management library is loaded.
class IGpuStatsProvider {
 public:
  virtual ~IGpuStatsProvider() = default;
  // Empty when the library is absent or there is no GPU.
  virtual std::vector<GpuStats> GetGpuStats() = 0;
};

// Registers the provider (null removes it); it must outlive its use.
void SetGpuStatsProvider(IGpuStatsProvider* provider);

// The machine facts of system_info.h on the Linux readers of the platform.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <sstream>

#include "core/base/string_utils.h"
#include "core/base/system_info.h"
#include "platform/system_stats.h"

namespace {

std::mutex g_root_mutex;
std::string g_root;  // "" is the real system

std::string Root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  return g_root;
}

// The processor-time counter: the previous sample, shared by the panel
// sync and management threads that both build the statistics.
struct CpuCounter {
  std::mutex mutex;
  bool has_baseline = false;
  Platform::CpuTimes previous;
};

CpuCounter& Cpu() {
  static CpuCounter* counter = new CpuCounter();  // used until the process ends
  return *counter;
}

std::atomic<IGpuStatsProvider*> g_gpu_provider{nullptr};

}  // namespace

namespace Utils {

std::string GetOsDescription() {
  std::string name = Platform::ReadOsPrettyName(Root());
  if (name.empty()) name = Platform::KernelDescription();
  return name;
}

std::string GetOsArchitecture() {
  const std::string machine = Platform::MachineName();
  if (machine == "x86_64") return "x64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  return "Unknown";
}

std::string GetHostName() { return Platform::HostName(); }

int GetProcessorCount() {
  const int count = Platform::ReadProcessorCount(Root());
  return count > 0 ? count : 1;
}

double GetCpuUsage() {
  Platform::CpuTimes now;
  if (!Platform::ReadCpuTimes(Root(), &now)) return 0.0;
  CpuCounter& cpu = Cpu();
  std::lock_guard<std::mutex> lock(cpu.mutex);
  const Platform::CpuTimes before = cpu.previous;
  const bool had_baseline = cpu.has_baseline;
  cpu.previous = now;
  cpu.has_baseline = true;
  if (!had_baseline || now.total <= before.total || now.idle < before.idle) return 0.0;
  const double total = static_cast<double>(now.total - before.total);
  const double idle = static_cast<double>(now.idle - before.idle);
  const double used = (total - idle) / total;
  return used < 0.0 ? 0.0 : (used > 1.0 ? 1.0 : used);
}

double GetPagingFileUsage() {
  Platform::MemoryInfo memory;
  if (!Platform::ReadMemoryInfo(Root(), &memory) || memory.swap_total == 0 ||
      memory.swap_free > memory.swap_total) {
    return 0.0;
  }
  return static_cast<double>(memory.swap_total - memory.swap_free) * 100.0 / static_cast<double>(memory.swap_total);
}

void GetMemoryStatus(int64_t* total, int64_t* free, int64_t* swap_total, int64_t* swap_free) {
  Platform::MemoryInfo memory;
  if (!Platform::ReadMemoryInfo(Root(), &memory)) return;
  *total = static_cast<int64_t>(memory.total);
  *free = static_cast<int64_t>(memory.available);
  *swap_total = static_cast<int64_t>(memory.swap_total);
  *swap_free = static_cast<int64_t>(memory.swap_free);
}

std::string SystemStatsJson() {
  const int processors = GetProcessorCount();
  const double cpu = GetCpuUsage();
  int64_t total = 0, free = 0, swap_total = 0, swap_free = 0;
  GetMemoryStatus(&total, &free, &swap_total, &swap_free);
  char share[32];
  std::snprintf(share, sizeof(share), "%.2g", cpu);
  std::ostringstream out;
  out << "{\"ap\":" << processors << ",\"scl\":\"" << share << "\",\"tpms\":" << total << ",\"fpms\":" << free
      << ",\"tsss\":" << swap_total << ",\"fsss\":" << swap_free;
  AppendGpuStatsJson(out);
  out << '}';
  return out.str();
}

void AppendGpuStatsJson(std::ostream& out) {
  IGpuStatsProvider* provider = g_gpu_provider.load();
  if (provider == nullptr) return;
  const std::vector<GpuStats> gpus = provider->GetGpuStats();
  if (gpus.empty()) return;
  out << ",\"nvml\": [";
  for (size_t i = 0; i < gpus.size(); ++i) {
    const GpuStats& gpu = gpus[i];
    if (i > 0) out << ',';
    out << "{\"gpu\":" << gpu.gpu;
    if (gpu.name) {
      out << ",\"name\":\"";
      JsonEscapeTo(out, *gpu.name);
      out << '"';
    }
    if (gpu.has_utilization) out << ",\"gu\":" << gpu.gpu_percent << ",\"mu\":" << gpu.memory_percent;
    if (gpu.has_memory) out << ",\"tms\":" << gpu.memory_total << ",\"ums\":" << gpu.memory_used;
    if (gpu.decoder_percent) out << ",\"du\":" << *gpu.decoder_percent;
    if (gpu.encoder_percent) out << ",\"eu\":" << *gpu.encoder_percent;
    out << '}';
  }
  out << ']';
}

void SetSystemInfoRootForTesting(const std::string& root) {
  {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    g_root = root;
  }
  CpuCounter& cpu = Cpu();
  std::lock_guard<std::mutex> lock(cpu.mutex);
  cpu.has_baseline = false;
}

}  // namespace Utils

void SetGpuStatsProvider(IGpuStatsProvider* provider) { g_gpu_provider.store(provider); }

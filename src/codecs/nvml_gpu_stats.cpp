#include "codecs/nvml_gpu_stats.h"

#include "codecs/nvenc_context_cache.h"

NvmlGpuStatsProvider& NvmlGpuStatsProvider::Instance() {
  static NvmlGpuStatsProvider provider;
  return provider;
}

std::vector<GpuStats> NvmlGpuStatsProvider::GetGpuStats() {
  std::vector<GpuStats> gpus;
  if (!IsNvmlAvailable()) return gpus;
  const NvmlFunctions& nvml = NvmlApi();
  for (const auto& [handle, number] : NvencContextCache::Instance().GetNvmlDevices()) {
    GpuStats& gpu = gpus.emplace_back();
    gpu.gpu = static_cast<uint32_t>(number);
    char name[65] = {};
    if (NvidiaCall<nvidia::NvmlDeviceGetName>(nvml.nvmlDeviceGetName)(handle, name, 64) == kNvmlSuccess) {
      gpu.name = name;
    }
    NvmlUtilization rates = {};
    if (NvidiaCall<nvidia::NvmlDeviceGetUtilizationRates>(nvml.nvmlDeviceGetUtilizationRates)(handle, &rates) ==
        kNvmlSuccess) {
      gpu.has_utilization = true;
      gpu.gpu_percent = rates.gpu;
      gpu.memory_percent = rates.memory;
    }
    NvmlMemory memory = {};
    if (NvidiaCall<nvidia::NvmlDeviceGetMemoryInfo>(nvml.nvmlDeviceGetMemoryInfo)(handle, &memory) == kNvmlSuccess) {
      gpu.has_memory = true;
      gpu.memory_total = memory.total;
      gpu.memory_used = memory.used;
    }
    unsigned value = 0;
    unsigned period = 0;
    if (NvidiaCall<nvidia::NvmlDeviceGetUtilization>(nvml.nvmlDeviceGetDecoderUtilization)(handle, &value, &period) ==
        kNvmlSuccess) {
      gpu.decoder_percent = value;
    }
    if (NvidiaCall<nvidia::NvmlDeviceGetUtilization>(nvml.nvmlDeviceGetEncoderUtilization)(handle, &value, &period) ==
        kNvmlSuccess) {
      gpu.encoder_percent = value;
    }
  }
  return gpus;
}

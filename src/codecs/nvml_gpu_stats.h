#pragma once
// The GPU figures of the system statistics, read from NVML for the GPUs the
// process's NvencContextCache matched there.
#include <vector>

#include "core/base/system_info.h"

class NvmlGpuStatsProvider final : public IGpuStatsProvider {
 public:
  // The process's one, registered with SetGpuStatsProvider by the codec
  // start-up step.
  static NvmlGpuStatsProvider& Instance();

  // Empty unless NVML is loaded and initialised; a query that fails leaves
  // its members out.
  std::vector<GpuStats> GetGpuStats() override;
};

#include "codecs/codec_server_rows.h"

#include "codecs/codec_libraries.h"
#include "codecs/nvml_gpu_stats.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

void AddCodecServerRows(ServerStartTable& table) {
  // A server without the codec libraries still serves everything else:
  // the step never stops start-up.
  table.AddStep(StartSteps::kTranscoderInit, [](StartContext& run) {
    if (InitTranscoding()) run.GetServer().SetTranscoderEnabled(true);
    if (IsNvmlAvailable()) SetGpuStatsProvider(&NvmlGpuStatsProvider::Instance());
    return true;
  });
  table.AddShutdownStep(ShutdownSteps::kTranscodingLibraries, [](Server&) {
    // No statistics call may reach NVML once it is unloaded.
    SetGpuStatsProvider(nullptr);
    UnloadTranscodingLibraries();
  });
}

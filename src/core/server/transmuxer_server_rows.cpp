#include "core/server/transmuxer_server_rows.h"

#include <utility>

#include "core/base/config.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

void AddTransmuxerServerRows(ServerStartTable& table, TransmuxerRowsSetup setup) {
  auto shared = std::make_shared<TransmuxerRowsSetup>(std::move(setup));
  table.AddStep(StartSteps::kTransmuxerQueues, [shared](StartContext& run) {
    const uint64_t capacity = QueueCapacity(GetConfig().GetTransmuxerThreads(), kTransmuxRequestsPerThread);
    run.GetServer().SetTransmuxQueue(std::make_unique<TransmuxerQueue>(capacity));
    return !shared->prepare || shared->prepare(run);
  });
  ThreadRow row;
  row.number = ThreadRows::kTransmuxers;
  row.name = "tmux";
  row.numbering = ThreadNumbering::kFromOne;
  row.count = [](StartContext&) { return GetConfig().GetTransmuxerThreads(); };
  row.create = [shared](StartContext& run, const std::string& name, int index) -> std::unique_ptr<ServerThread> {
    DataCache* cache = run.Find<DataCache>();
    TransmuxerQueue* queue = run.GetServer().GetTransmuxQueue();
    if (cache == nullptr || queue == nullptr) return nullptr;
    auto make_work = [shared, &run](TransmuxerThread& thread) -> std::unique_ptr<ITransmuxFileWork> {
      return shared->make_work ? shared->make_work(run, thread) : nullptr;
    };
    return std::make_unique<TransmuxerThread>(&run.GetServer(), name, cache, shared->drm, queue,
                                              run.GetTimeService(), index == 0, make_work);
  };
  row.failure_text = "failed to create transmuxer thread %d";
  table.AddThread(std::move(row));
}

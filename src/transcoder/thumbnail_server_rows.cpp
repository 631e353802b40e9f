#include "transcoder/thumbnail_server_rows.h"

#include <memory>
#include <string>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/thumbnail_requests_queue.h"
#include "transcoder/thumbnail_transmuxer_thread.h"

namespace {

// What the row decided, for the step that opens the queue.
struct ThumbnailThreadsStarted {
  int count = 0;
};

}  // namespace

int ThumbnailThreadCount(bool transcoder_enabled, bool has_mjpeg_encoder, int32_t configured) {
  if (!transcoder_enabled || !has_mjpeg_encoder || configured <= 0) return 0;
  return configured;
}

void AddThumbnailServerRows(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kThumbnailTransmuxers;
  row.name = "thumbtmux";
  row.numbering = ThreadNumbering::kFromOne;
  row.count = [](StartContext& run) {
    Server& server = run.GetServer();
    const bool enabled = server.IsTranscoderEnabled();
    const int count = ThumbnailThreadCount(enabled, enabled && HasMjpegEncoder(),
                                           GetConfig().GetThumbnailTransmuxerThreads());
    run.Keep(std::make_unique<ThumbnailThreadsStarted>(ThumbnailThreadsStarted{count}));
    return count;
  };
  row.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<ThumbnailTransmuxerThread>(&run.GetServer(), name);
  };
  row.failure_text = "failed to create thumbnail transmuxer thread %d";
  table.AddThread(std::move(row));

  // Opened only when threads were started to drain it: a queue nobody
  // serves would only fill up.
  table.AddStep(StartSteps::kThumbnailQueueOpen, [](StartContext& run) {
    const ThumbnailThreadsStarted* started = run.Find<ThumbnailThreadsStarted>();
    if (started == nullptr || started->count <= 0) return true;
    std::shared_ptr<ThumbnailRequestsQueue> queue = run.GetServer().GetThumbnailQueue();
    if (queue) queue->SetAccepting(true);
    return true;
  });
}

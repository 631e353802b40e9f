#include "programs/tarvex/dvr_wiring.h"

#include <memory>
#include <string>

#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/base/config.h"
#include "dvr/dvr_archive_cleanup_session.h"
#include "dvr/dvr_content_sender.h"
#include "dvr/dvr_main_thread.h"
#include "dvr/dvr_management_thread.h"
#include "dvr/dvr_manager.h"
#include "dvr/dvr_transmuxer_thread.h"
#include "core/cache/data_cache.h"

namespace {

// The DVR transmuxer threads read the archives through the manager.
class DvrManagerTransmuxSource final : public IDvrTransmuxSource {
 public:
  std::string GetHlsChunklist(const std::string& app_stream, const std::string& query, const std::string& path,
                              int url_type) override {
    return DvrManager::Instance().GetHlsChunklist(app_stream, query, path, url_type);
  }
  bool GetSegmentByChunkName(const std::string& app_stream, const std::string& name, DvrSegmentRef& out) override {
    return DvrManager::Instance().GetSegmentByChunkName(app_stream, name, out);
  }
  std::string GetDashManifest(const std::string& app, const std::string& stream, const std::string& path) override {
    return DvrManager::Instance().GetDashManifest(app, stream, path);
  }
  bool GetDvrSegmentsForHlsChunk(const std::string& app_stream, const std::string& name,
                                 DvrHlsChunkSegments& out) override {
    return DvrManager::Instance().GetDvrSegmentsForHlsChunk(app_stream, name, out);
  }
};

DvrManagerTransmuxSource g_transmux_source;

}  // namespace

void AddDvrWiringRows(ServerStartTable& table) {
  // Before any source can register a stream, so no publish goes unseen.
  table.AddObject(ObjectRows::kStreamObservers, [](StartContext&) { DvrManager::Instance().RegisterStreamObserver(); });

  // Cleanup requests of the management API become archive cleanup
  // sessions, export requests MP4 export sessions.
  ThreadRow management_row;
  management_row.number = ThreadRows::kDvrManagement;
  management_row.name = "manage_dvr";
  management_row.numbering = ThreadNumbering::kFromOne;
  management_row.count = [](StartContext&) { return GetConfig().GetDvrManagementThreads(); };
  management_row.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    DvrManagementQueue* queue = run.Find<DvrManagementQueue>();
    if (queue == nullptr) {
      queue = run.Keep(std::make_unique<DvrManagementQueue>());
      // The management API hands its cleanup connections over through this.
      run.GetServer().SetDvrCleanupPusher([queue](std::shared_ptr<PeerSocket> socket, const std::string& stream,
                                                  const std::string& url, std::shared_ptr<AccessLogEntry> entry) {
        auto request = std::make_shared<DvrManagementRequest>();
        request->type = DvrManagementRequest::kCleanupArchive;
        request->socket = std::move(socket);
        request->stream = stream;
        request->target = url;
        request->log_entry = std::move(entry);
        return queue->Push(std::move(request));
      });
      run.GetServer().SetDvrExportPusher([queue](std::shared_ptr<PeerSocket> socket, const std::string& stream,
                                                 const std::string& url, std::shared_ptr<AccessLogEntry> entry) {
        auto request = std::make_shared<DvrManagementRequest>();
        request->type = DvrManagementRequest::kExportMp4;
        request->socket = std::move(socket);
        request->stream = stream;
        request->target = url;
        request->log_entry = std::move(entry);
        return queue->Push(std::move(request));
      });
    }
    return std::make_unique<DvrManagementThread>(&run.GetServer(), name, queue, MakeDvrExportOrCleanupSession);
  };
  management_row.failure_text = "failed to create dvr management thread";
  table.AddThread(std::move(management_row));

  // The listener starts after this row, so the queue exists before the
  // first request can be pushed.
  ThreadRow transmuxer_row;
  transmuxer_row.number = ThreadRows::kDvrTransmuxers;
  transmuxer_row.name = "dvrtmux";
  transmuxer_row.numbering = ThreadNumbering::kFromOne;
  transmuxer_row.count = [](StartContext&) { return GetConfig().GetDvrTransmuxerThreads(); };
  transmuxer_row.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    Server& server = run.GetServer();
    if (server.GetDvrQueue() == nullptr) {
      server.SetDvrQueue(std::make_unique<DvrTransmuxerQueue>(
          QueueCapacity(GetConfig().GetDvrTransmuxerThreads(), kDvrRequestsPerThread)));
    }
    DataCache* cache = run.Find<DataCache>();
    if (cache == nullptr) return nullptr;
    return std::make_unique<DvrTransmuxerThread>(&server, name, cache, &g_transmux_source, GetDvrPlaybackDrm(),
                                                 server.GetDvrQueue());
  };
  transmuxer_row.failure_text = "failed to create dvr transmuxer thread %d";
  table.AddThread(std::move(transmuxer_row));

  ThreadRow main_row;
  main_row.number = ThreadRows::kDvrMain;
  main_row.name = "dvrmain";
  main_row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<DvrMainThread>(&run.GetServer(), run.GetTimeService());
  };
  main_row.failure_text = "failed to create dvr_main_thread thread";
  table.AddThread(std::move(main_row));

  table.AddUtilityTask([](StartContext&) {
    UtilityTask task;
    task.slot = UtilityTaskSlots::kDvrContent;
    task.action = [] {
      DvrManager::Instance().DeleteOutdatedContent();
      return false;
    };
    return task;
  });

  // Every thread was joined by now: no writer or reader holds the map.
  table.AddShutdownStep(ShutdownSteps::kDvrShutdown, [](Server& server) {
    // The queue went with the run's frame.
    server.SetDvrCleanupPusher(nullptr);
    server.SetDvrExportPusher(nullptr);
    DvrManager::Instance().DropArchives();
  });
}

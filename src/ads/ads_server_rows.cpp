#include "ads/ads_server_rows.h"

#include <memory>

#include "ads/advertising_chunk_maker.h"
#include "ads/advertising_session_chunklists.h"
#include "ads/advertising_download.h"
#include "ads/advertising_handler_thread.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_rules_manager.h"
#include "ads/advertising_transmuxer_thread.h"
#include "ads/advertising_vod_playlists.h"
#include "core/base/config.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

namespace {

// The advertising threads exist only with a rules document to read.
int WithAdvertising(StartContext&) { return GetConfig().GetAdvertisingUrl().empty() ? 0 : 1; }

// Kept before the objects below and after the shared cache, so it is
// released once every thread was joined and before the cache goes: the
// rules manager outlives the run, and contents it still held would give
// their cache items back to a cache that no longer exists.
struct AdvertisingRulesRelease {
  AdvertisingRulesRelease() = default;
  AdvertisingRulesRelease(const AdvertisingRulesRelease&) = delete;
  AdvertisingRulesRelease& operator=(const AdvertisingRulesRelease&) = delete;
  ~AdvertisingRulesRelease() { AdvertisingRulesManager::Instance().ReleaseAll(); }
};

}  // namespace

void AddAdvertisingServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kAdvertisingPlaylistCache, [](StartContext& run) {
    run.Keep(std::make_unique<AdvertisingRulesRelease>());
    AdvertisingPlaylistCache* playlists =
        run.Keep(std::make_unique<AdvertisingPlaylistCache>(GetConfig().GetAdvertisingPlaylistCache()));
    // The HTTP sessions reach contents, playlists and chunk jobs through it.
    run.Keep(std::make_unique<AdvertisingChunkMaker>(AdvertisingRulesManager::Instance(), playlists));
    // And the per-viewer HLS lists with their breaks.
    run.Keep(std::make_unique<AdvertisingSessionChunklists>(AdvertisingRulesManager::Instance()));
    // And the breaks of VOD playlists.
    run.Keep(std::make_unique<AdvertisingVodPlaylists>(AdvertisingRulesManager::Instance(), playlists));
  });

  ThreadRow download;
  download.number = ThreadRows::kAdvertisingDownload;
  download.name = "advd";
  download.count = WithAdvertising;
  download.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<AdvertisingDownloadThread>(&run.GetServer(), run.GetTimeService(),
                                                       run.Find<DataCache>());
  };
  download.failure_text = "failed to create advertising_download_thread thread";
  table.AddThread(std::move(download));

  table.AddStep(StartSteps::kAdvertisingQueue, [](StartContext& run) {
    if (GetConfig().GetAdvertisingUrl().empty()) return true;
    run.GetServer().SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(
        QueueCapacity(GetConfig().GetAdvertisingTransmuxersCount(), kAdvertisingRequestsPerThread)));
    return true;
  });

  ThreadRow transmuxers;
  transmuxers.number = ThreadRows::kAdvertisingTransmuxers;
  transmuxers.name = "adtmux";
  transmuxers.numbering = ThreadNumbering::kFromOne;
  transmuxers.count = [](StartContext& run) {
    return WithAdvertising(run) == 0 ? 0 : GetConfig().GetAdvertisingTransmuxersCount();
  };
  transmuxers.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    const int32_t buffer = GetConfig().GetVodTransmuxingBuffer();
    return std::make_unique<AdvertisingTransmuxerThread>(
        &run.GetServer(), name, run.Find<DataCache>(), run.GetServer().GetAdvertisingQueue(), run.GetTimeService(),
        run.Find<AdvertisingPlaylistCache>(), buffer > 0 ? static_cast<uint32_t>(buffer) : 0);
  };
  transmuxers.failure_text = "failed to create advertising_transmuxer_thread thread %d";
  table.AddThread(std::move(transmuxers));

  ThreadRow handler;
  handler.number = ThreadRows::kAdvertisingHandler;
  handler.name = "advh";
  handler.count = WithAdvertising;
  handler.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<AdvertisingHandlerThread>(&run.GetServer());
  };
  handler.failure_text = "failed to create advertising_handler_thread thread";
  table.AddThread(std::move(handler));
}

#include "ads/ads_server_rows.h"

#include <memory>

#include "ads/advertising_download.h"
#include "ads/advertising_handler_thread.h"
#include "ads/advertising_playlist_cache.h"
#include "core/base/config.h"
#include "core/cache/data_cache.h"
#include "core/server/server_start_table.h"

namespace {

// The advertising threads exist only with a rules document to read.
int WithAdvertising(StartContext&) { return GetConfig().GetAdvertisingUrl().empty() ? 0 : 1; }

}  // namespace

void AddAdvertisingServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kAdvertisingPlaylistCache, [](StartContext& run) {
    run.Keep(std::make_unique<AdvertisingPlaylistCache>(GetConfig().GetAdvertisingPlaylistCache()));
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

#include "ads/ads_server_rows.h"

#include <memory>

#include "ads/advertising_playlist_cache.h"
#include "core/base/config.h"
#include "core/server/server_start_table.h"

void AddAdvertisingServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kAdvertisingPlaylistCache, [](StartContext& run) {
    run.Keep(std::make_unique<AdvertisingPlaylistCache>(GetConfig().GetAdvertisingPlaylistCache()));
  });
}

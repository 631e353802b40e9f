#pragma once
// The HTTP sessions' way to advertisement chunks (IAdvertisingChunkMaker):
// contents from the rules manager, playlists from the server's playlist
// cache, jobs for the advertising transmuxer threads. Safe from any
// worker: the rules manager and the cache guard themselves.
#include "core/seams/advertising_chunks.h"

class AdvertisingPlaylistCache;
class AdvertisingRulesManager;

class AdvertisingChunkMaker final : public IAdvertisingChunkMaker {
 public:
  AdvertisingChunkMaker(AdvertisingRulesManager& rules, AdvertisingPlaylistCache* playlists)
      : rules_(rules), playlists_(playlists) {}

  bool GetLoadedContentUri(const std::string& content_id, std::string& uri) override;
  int GetAdPlaylist(const AdChunkName& name, int64_t now, std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) override;
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> MakeChunkRequest(
      const AdChunkName& name, const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
      CacheItem* item) override;

 private:
  AdvertisingRulesManager& rules_;
  AdvertisingPlaylistCache* const playlists_;
};

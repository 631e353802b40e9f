#pragma once
// Implemented by MediaCacheManager (src/core/server).
// Remote VOD files are fetched from storage fragment by fragment by the
// media cache manager; HTTP sessions reach it through this interface, which
// the program installs, so the sessions need not know the server spine.
#include <cstdint>
#include <string>

class CacheItem;
struct OriginSettings;

class IMediaFragmentRequests {
 public:
  // 0 when the request cannot be made (allocation, too many pending), 1
  // when the fragment is available already, 2 when it was requested (or is
  // pending or queued); the item's observers hear when it arrives.
  virtual int RequestFragment(CacheItem* item, uint32_t index, bool origin_tls, const OriginSettings& settings,
                              bool check) = 0;
  // Starts the fetch of the remote object under key (an item the caller
  // reserved); false when it cannot be started.
  virtual bool RequestItem(const std::string& /*key*/, bool /*origin_tls*/, const OriginSettings& /*settings*/) {
    return false;
  }

 protected:
  ~IMediaFragmentRequests() = default;
};

// Installed once before the workers start; without one no fragment can be
// requested (0).
void SetMediaFragmentRequests(IMediaFragmentRequests* requests);
int RequestMediaFragment(CacheItem* item, uint32_t index, bool origin_tls, const OriginSettings& settings,
                         bool check);
// false while nothing is installed.
bool RequestMediaItem(const std::string& key, bool origin_tls, const OriginSettings& settings);

#include "core/seams/media_fragment_requests.h"

#include <atomic>

namespace {
std::atomic<IMediaFragmentRequests*> g_fragment_requests{nullptr};
}  // namespace

void SetMediaFragmentRequests(IMediaFragmentRequests* requests) { g_fragment_requests.store(requests); }

int RequestMediaFragment(CacheItem* item, uint32_t index, bool origin_tls, const OriginSettings& settings,
                         bool check) {
  IMediaFragmentRequests* requests = g_fragment_requests.load();
  return requests == nullptr ? 0 : requests->RequestFragment(item, index, origin_tls, settings, check);
}

bool RequestMediaItem(const std::string& key, bool origin_tls, const OriginSettings& settings) {
  IMediaFragmentRequests* requests = g_fragment_requests.load();
  return requests != nullptr && requests->RequestItem(key, origin_tls, settings);
}

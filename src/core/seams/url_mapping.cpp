#include "core/seams/url_mapping.h"

#include <atomic>

namespace {
std::atomic<IUrlMapper*> g_mapper{nullptr};
}  // namespace

void SetUrlMapper(IUrlMapper* mapper) { g_mapper.store(mapper, std::memory_order_release); }

IUrlMapper* GetUrlMapper() { return g_mapper.load(std::memory_order_acquire); }

RouteKind MapUrlRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                        std::string& origin, std::string& origin_path, const uint8_t* url_key, bool* absolute_mode,
                        bool* origin_tls, OriginSettings* origin_settings, bool* pull_stream, bool* abr_dvr,
                        uint64_t* route_origin_id, uint32_t* origin_count) {
  IUrlMapper* mapper = GetUrlMapper();
  if (mapper == nullptr) return RouteKind::None;
  return mapper->MapRequest(client_ip, host, url, origin, origin_path, url_key, absolute_mode, origin_tls,
                            origin_settings, pull_stream, abr_dvr, route_origin_id, origin_count);
}

RouteKind GetWebsocketRoute(const std::string& url) {
  const IUrlMapper* mapper = GetUrlMapper();
  return mapper == nullptr ? RouteKind::None : mapper->GetWebsocketRoute(url);
}

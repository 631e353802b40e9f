#pragma once
// UrlMapper: where every viewer request's content comes from. In order: an
// origin URL the server itself wrote, encrypted, into a rewritten playlist
// (absolute-URL mode); the streams this server produces (live, DVR,
// thumbnails); HLS key requests; then the panel's routes in list order. A
// route proxies to an origin (HTTP, a local directory, remote storage, with
// optional fallback origins) or, with a geo or IP-range condition,
// redirects the viewer to one of its origins in turn.
//
// The installed routes are an immutable snapshot replaced whole by
// ReplaceRules; the round-robin and fallback indexes are atomics of the
// snapshot, so mapping takes no lock (each thread keeps its own reference
// to the current snapshot and refreshes it when a new one was installed).
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/thread_snapshot.h"
#include "core/seams/url_mapping.h"

class BaseHTTPLiveManager;
class GeoManager;
class IPRangeManager;
class LiveStreamManager;
struct json_object;

// One fallback origin of a route.
struct RouteOrigin {
  uint32_t id = 0;
  bool use_ssl = false;
  std::string origin;
  std::string origin_path;
};

// One route as the panel defines it.
struct RouteRule {
  uint32_t id = 0;           // given by ReplaceRules
  std::string host;          // "name[:port]"; empty: any Host
  std::string path = "/";    // prefix of the raw request URL
  std::string origin;        // host[:port], "file://dir", "file_http(s)://...", or a list for redirects
  std::string origin_path = "/";  // replaces path at the start of the origin URL
  std::string geo;           // country the viewer must be in; empty: none
  std::string range;         // IP range the viewer must be in; empty: none
  bool use_ssl = false;
  OriginSettings settings;
  std::vector<std::string> redirect_origins;  // geo and range routes: origin split at ','
  std::vector<RouteOrigin> fallback_origins;  // empty, or the route's own origin then the fallbacks
};

// The streams a mapper classifies requests against; null members are
// taken as having no streams. The server uses the process-wide ones.
struct LocalStreamSources {
  LiveStreamManager* live_streams = nullptr;     // null: LiveStreamManager::GetInstance()
  const BaseHTTPLiveManager* mpegts = nullptr;   // null: GetMpegtsHttpLiveManager()
  const BaseHTTPLiveManager* icecast = nullptr;  // null: no Icecast streams
};

class UrlMapper final : public IUrlMapper {
 public:
  UrlMapper(IPRangeManager* ip_ranges, GeoManager* geo, LocalStreamSources sources = LocalStreamSources());
  virtual ~UrlMapper();
  UrlMapper(const UrlMapper&) = delete;
  UrlMapper& operator=(const UrlMapper&) = delete;

  RouteKind MapRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                       std::string& origin, std::string& origin_path, const uint8_t* url_key, bool* absolute_mode,
                       bool* origin_tls, OriginSettings* origin_settings, bool* pull_stream, bool* abr_dvr,
                       uint64_t* route_origin_id, uint32_t* origin_count) override;
  bool GetNextOrigin(const std::string& url, uint64_t& route_origin_id, std::string& origin,
                     std::string& origin_path, bool& origin_tls) override;
  RouteKind GetWebsocketRoute(const std::string& url) const override;
  bool GetLocalDirectory(const std::string& host, const std::string& url, std::string& directory) override;

  // Whether the request names something this server produces itself; when
  // true, kind is final (None: no such stream, the routes are not asked).
  bool ClassifyRequest(const std::string& host, const std::string& url, const std::string& decoded_path,
                       std::string& origin, std::string& origin_path, bool* pull_stream, bool* abr_dvr,
                       RouteKind& kind) const;
  // Absolute-URL mode; true when the request carries the marker (kind is
  // then final) or a decrypted URL gave the origin.
  bool DecodeAbsoluteUrl(const std::string& url, const std::string& decoded_path, std::string& origin,
                         std::string& origin_path, const uint8_t* url_key, bool* absolute_mode, bool* origin_tls,
                         RouteKind& kind) const;

  // Installs a new rule set with fresh ids; indexes start at 0.
  void ReplaceRules(std::vector<RouteRule> rules, const std::string& hash);
  // "RoutesHash" and "Routes" members of the rules file (no braces).
  void ToJson(std::ostream& out) const;
  // Removes every route; the hash stays.
  void Clear();

  std::string GetHash() const;
  size_t GetRouteCount() const;
  // A route redirects by the viewer's country.
  bool HasGeoRoutes() const;

  struct RuleSet;

 private:
  std::shared_ptr<const RuleSet> Current() const;
  void Install(std::shared_ptr<const RuleSet> set);

  IPRangeManager* const ip_ranges_;
  GeoManager* const geo_;
  const LocalStreamSources sources_;

  mutable std::mutex mutex_;  // writers
  // Every viewer thread maps with its own reference to the current rules.
  ThreadSnapshot<RuleSet> set_;
  uint32_t id_counter_ = 0;
};

// The "Routes" section (an array) as route rules, in array order; elements
// of the wrong shape are dropped and logged. geo_needed is set when a rule
// has a country condition.
std::vector<RouteRule> ReadRoutesSection(json_object* section, bool& geo_needed);
// What UrlMapper::ToJson writes for a rule set.
void WriteRoutesJson(std::ostream& out, const std::string& hash, const std::vector<RouteRule>& routes);

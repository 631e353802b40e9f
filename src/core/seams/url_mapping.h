#pragma once
// Implemented in src/access (UrlMapper).
// Where the content of a viewer's HTTP request comes from: a local live
// stream, a DVR archive, an HLS key, a proxied origin (HTTP, a local
// directory or remote storage) or a redirect to another server. The routes
// are panel settings kept by access control, a layer above; the HTTP/1.x
// and HTTP/2 sessions ask through this interface. The program installs the
// mapper before the workers start; without one nothing is routed.
#include <cstdint>
#include <string>

// The answer of a mapping; the value is what sessions store and log.
enum class RouteKind : int32_t {
  None = 0,          // no route: the caller answers 404
  Origin = 1,        // proxy: origin (host[:port], "file://", "file_http(s)://...") and origin path
  Redirect = 2,      // geo or IP-range route: 302 to origin + origin path
  LiveHls = 3,       // "cameras://" / request URL
  LiveDash = 4,      // request host / request URL
  LiveMpegts = 5,    // "cameras://" / request URL
  LiveIcecast = 6,   // "cameras://" / request URL
  DvrDash = 7,       // request host / request URL
  DvrHls = 8,        // request host / request URL
  DvrThumbnail = 9,  // request host / request URL
  HlsKey = 10,       // request host / request URL
  Websocket = 11,    // KWIQ websocket live (GetWebsocketRoute only)
  ThumbnailMp4 = 12, // "cameras://" / request URL
  ThumbnailJpg = 13, // "cameras://" / request URL
};

// The origin settings of the matched route, copied into the viewer session
// for its origin and storage fetches.
struct OriginSettings {
  std::string aws_access_key_id;
  std::string aws_secret_access_key;
  std::string aws_region;
  std::string aws_signature_version;
  // 0: origin playlists are not cached; -1: cached as VOD under one key;
  // N > 0: cached in buckets of N seconds.
  int32_t playlist_caching_interval = 0;
  // Every cached origin object is stored as VOD.
  bool force_caching_as_vod = false;

  bool operator==(const OriginSettings&) const = default;
};

class IUrlMapper {
 public:
  // client_ip: the viewer's address as GetClientIp gives it; host: the
  // request's Host value; url: the request target as received (path and
  // query). url_key: the session's 16-byte absolute-URL key, null (or all
  // zero) when the session has none. Runs on every request, from any
  // worker thread.
  //
  // Every output behind a pointer may be null (not wanted); each is written
  // only on the paths that name it, so the caller's value stays otherwise:
  // - absolute_mode: the request carried an encrypted absolute origin URL;
  // - origin_tls: reach (or redirect to) the origin over TLS;
  // - origin_settings: the matched route's, for an origin route;
  // - pull_stream: the live stream is pulled on demand (only set to true);
  // - abr_dvr: a DVR request of an ABR set without an archive of its own
  //   (only set to true);
  // - route_origin_id: route id in the high 32 bits, origin id in the low
  //   32 bits; 0 for a route without fallback origins;
  // - origin_count: origins of the route (its own first, then the
  //   fallbacks); 0 without fallback origins.
  virtual RouteKind MapRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                               std::string& origin, std::string& origin_path, const uint8_t* url_key,
                               bool* absolute_mode, bool* origin_tls, OriginSettings* origin_settings,
                               bool* pull_stream, bool* abr_dvr, uint64_t* route_origin_id,
                               uint32_t* origin_count) = 0;

  // After a failed origin connection: the next origin of the same route
  // (route_origin_id updated in place). False when the route is gone (a new
  // rule set), url no longer starts with its path, it has fewer than two
  // origins, or the failed origin is not one of them.
  virtual bool GetNextOrigin(const std::string& url, uint64_t& route_origin_id, std::string& origin,
                             std::string& origin_path, bool& origin_tls) = 0;

  // Websocket or None for a websocket upgrade request to url; reads no
  // route state.
  virtual RouteKind GetWebsocketRoute(const std::string& url) const = 0;

  // The directory that the local-directory route ("file://") serving url
  // names (the text after "file://"); false when url reaches no such route.
  // Local VOD requests keep every file they touch under it.
  virtual bool GetLocalDirectory(const std::string& /*host*/, const std::string& /*url*/,
                                 std::string& /*directory*/) {
    return false;
  }

 protected:
  ~IUrlMapper() = default;
};

// Installed once before the workers start (null uninstalls); read without a
// lock afterwards.
void SetUrlMapper(IUrlMapper* mapper);
// Null while none is installed.
IUrlMapper* GetUrlMapper();

// The installed mapper's answers; None (outputs untouched) without one.
RouteKind MapUrlRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                        std::string& origin, std::string& origin_path, const uint8_t* url_key,
                        bool* absolute_mode = nullptr, bool* origin_tls = nullptr,
                        OriginSettings* origin_settings = nullptr, bool* pull_stream = nullptr,
                        bool* abr_dvr = nullptr, uint64_t* route_origin_id = nullptr,
                        uint32_t* origin_count = nullptr);
RouteKind GetWebsocketRoute(const std::string& url);

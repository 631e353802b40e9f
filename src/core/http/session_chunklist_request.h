#pragma once
// What a session hands to the registry's chunk-list renderer when the list
// is rendered per viewer with advertisements, and what the renderer hands
// back when the list must wait for ad work. The HTTP/1.x and HTTP/2
// sessions fill it the same way.
#include <cstdint>
#include <memory>
#include <string>

class AdsHlsContext;
class AdvertisingContent;
class AdvertisingPlaylist;
class AdvertisingPlaylistCache;
class AdvertisingRulesRequest;
class AdvertisingTransmuxerRequest;

struct SessionChunklistRequest {
  SessionChunklistRequest();
  ~SessionChunklistRequest();

  // In.
  std::shared_ptr<AdsHlsContext> ads_context;
  int64_t request_time = 0;  // seconds
  std::string stream_key;    // resolved "app/stream"
  std::string ppv_id;
  AdvertisingPlaylistCache* playlist_cache = nullptr;
  // Out: the ad work the list waits for.
  std::shared_ptr<AdvertisingContent> ad_content;
  int32_t ad_content_wait = -1;  // seconds to wait for ad_content
  std::shared_ptr<AdvertisingTransmuxerRequest> transmuxer_request;
  std::shared_ptr<AdvertisingPlaylist> ads_playlist;
  // In.
  int32_t session_id = 0;
  std::string client_ip;
  std::string user_agent;
  // Out.
  std::shared_ptr<AdvertisingRulesRequest> rules_request;
};

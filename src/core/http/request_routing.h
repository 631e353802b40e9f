#pragma once
// Classification of request paths and refusals that every HTTP session
// (HTTP/1.x and HTTP/2) shares.
#include <cstdint>
#include <string_view>

// The path ends with ".mpd" or is an mpd-format Manifest URL.
bool IsDashUrl(std::string_view path);
// The path ends (letters in any case) with a progressive-download media
// extension, built in or from custom_pd_exts.
bool IsProgressiveDownloadUrl(std::string_view path);
// The status of a refusal by the access rules: reason 4 (geo) and 5 (IP
// range) have configured codes, every other reason 403.
uint16_t GetDenyStatusCode(int32_t reason);

#include <initializer_list>
#include <string>

#include "core/seams/url_mapping.h"

// A presented "tarvexsessionid" value: decimal digits only, 1 to 2^32-1;
// 0 for anything else (the caller answers 403).
uint32_t ParseSessionIdParameter(std::string_view text);

// Names that a local VOD directory route serves as playlists.
bool IsLocalPlaylistName(std::string_view path);
// Advertisement chunks: "/ad_<id>.<ts|aac|mp3|fmp4>" ending the path, the
// id any run of non-space bytes; their subtitle chunks end with ".webvtt"
// instead. Both false while advertising_url is empty (no ads are listed).
bool IsAdChunkPath(std::string_view path);
bool IsAdSubtitlePath(std::string_view path);
// The name test behind both, whatever the settings: extensions without
// their dot.
bool MatchAdFileName(std::string_view path, std::initializer_list<std::string_view> extensions);

// The viewer-session type of a request that presented no session id, by
// route kind and URL (routing_path: the routed URL without query; url:
// with it). A Smooth or HDS path that carries its own session id gives
// that id (and HDS its signature). False: no playlist or supported video
// (404) - never for an untracked request, whose type may stay 0.
struct SessionTypeChoice {
  uint32_t type = 0;
  bool activate_on_data = false;
  // The id (and for HDS the signature) came from the path.
  bool from_path = false;
  uint32_t session_id = 0;
  std::string signature;
  // Not served without a viewer session (an HLS key asked through an
  // HTTP-origin application): answered 403.
  bool needs_session = false;
};
bool ChooseSessionType(RouteKind kind, bool untracked, const std::string& routing_path, std::string_view url,
                       std::string_view origin, std::string_view origin_path, SessionTypeChoice& choice);

// Whether a path of a route (origin and origin_path as the route mapper
// gives them) shaped as an fMP4 segment or init section (".mp4") or a
// packed audio chunk (".mp3", ".aac") names one the server makes rather
// than a stored file: a file route looks at the disk (IsMadeVodChunkPath),
// remote storage goes by the name of the source it would lie under
// (IsMadeRemoteVodChunkPath), an edge leaves it to its origin (false).
bool IsMadeVodChunkName(std::string_view origin, std::string_view origin_path, std::string_view path);
// IsAdChunkPath on a VOD route, where an ".mp4" ad name is an ad chunk only
// as IsMadeVodChunkName reads it.
bool IsVodAdChunkPath(std::string_view path, std::string_view origin, std::string_view origin_path);

// Remote storage: "file_http(s)://host[:port]/base" gives the host and the
// base path joined with the mapped path. False for a base without "/"
// after the host (answered 500).
bool SplitStorageOrigin(const std::string& origin, const std::string& origin_path, std::string& host,
                        std::string& path);

#pragma once
// The text side of edge proxying: the request an HTTP origin receives, the
// cache key of an origin object, the playlist tests, the foreign and own
// session markers in paths, and the absolute-URL pass over rewritten HLS
// playlists. Pure functions (apart from the session manager the absolute
// URL pass stores a key in): the client session, the downloader and the
// HTTP/2 connection share them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_common/http_message.h"

class SessionManager;

// One line per header: prefix + name + ": " + value + "\r\n", in list order.
void WritePassedHeaders(std::string& out, std::string_view prefix,
                        const std::vector<std::pair<HttpView, HttpView>>& headers);

// What goes into an origin request besides the URL and the host.
struct OriginRequestFields {
  bool head = false;
  std::string user_agent;
  // X-Forwarded-For value; no line when empty.
  std::string forwarded_for;
  // Range value; no line when empty.
  std::string range;
  // The client's headers, passed under prefix (none when null).
  const std::vector<std::pair<HttpView, HttpView>>* passed_headers = nullptr;
  std::string passed_prefix;
};

// "GET|HEAD url HTTP/1.0", Host, User-Agent, X-Forwarded-For, Range, the
// passed headers, "Accept: */*" and the empty line.
std::string RenderOriginRequest(const std::string& url, const std::string& host, const OriginRequestFields& fields);

// The URL an origin is asked for on behalf of a viewer: the viewer's own
// session parameters give way to those the origin handed out (stored), and
// the hotlink signature never leaves this server.
std::string AdjustOriginUrl(const std::string& url, uint32_t session_type, const std::string& stored_params);

// The LL-HLS blocking-reload directives of url ("?_HLS_msn=N&_HLS_part=P"
// and "&_HLS_skip=V" when present, always in that order), or empty when
// url asks for none. The answer to such a request is the list as it stands
// once that part exists, the same for every viewer: it is its own cache
// object, never the time bucket of the plain list (RFC 8216bis 6.2.5.2).
std::string BlockingReloadDirectives(const std::string& url);

// The cache key of an origin object: origin host + URL without query, with
// the viewer markers of other streaming servers removed (the playlist form
// of the HLS marker when playlists are cached). No time bucket.
std::string MakeOriginCacheKey(const std::string& origin, const std::string& origin_path, uint32_t session_type,
                               bool playlist_caching);

// A path a viewer may not push through to an origin: a "." or ".."
// segment, raw or percent-encoded (any case), or an escape that does not
// decode.
bool IsUnsafeOriginPath(std::string_view path);

// Playlist tests over an origin URL without query (or a cache key).
bool IsHlsPlaylist(const std::string& url, const std::string& content_type);
// 1 HLS, 7 DASH, 3 Smooth, 4 HDS, 0 none.
int GetOriginPlaylistType(const std::string& url, const std::string& content_type);
inline bool IsOriginPlaylist(const std::string& url, const std::string& content_type) {
  return GetOriginPlaylistType(url, content_type) != 0;
}

// Every "_w" + digits (with an optional "_q" + base64 text) removed from
// chunk-list names such as chunk_w1234_qABC=.m4s.
void StripChunklistSessionMarker(std::string& path);

// The first prefix + digits + ")" segment replaced; false when there is
// none (or something but digits sits before the ")").
bool RemovePathSegment(std::string& path, std::string_view prefix, const std::string& replacement);
// "TarvexSession(N)" replaced (one trailing "/" dropped after it).
bool ReplacePathSessionId(std::string& path, const std::string& replacement);
// "WowzaSessions(N)" removed.
bool RemoveForeignPathSessions(std::string& path);

// The absolute-URL pass over an already rewritten HLS playlist: with
// absolute set relative entries are made absolute against the origin URL
// (https for a TLS origin); every absolute entry becomes an encrypted
// "tarvex-absolute-url-" entry under the session's key (made and stored
// when it has none). False when the key or the encryption fails.
bool PostProcessRemoteM3U8Playlist(std::string& playlist, SessionManager* sessions, const std::string& origin,
                                   const std::string& origin_path, bool absolute, bool origin_tls,
                                   uint32_t session_id, const std::string& prefix);

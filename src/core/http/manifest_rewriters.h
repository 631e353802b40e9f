#pragma once
// Per-viewer rewriting of stored HLS playlists and DASH manifests: every URI
// a player follows gets the viewer's query (and an absolute prefix when
// one is set). Pure text functions: the callers (HTTP/1.x and HTTP/2 VOD
// and origin handlers) choose the query, prefix and location and log the
// failures.
#include <cstddef>
#include <cstdint>
#include <string>

struct M3u8PlaylistInfo {
  int32_t target_duration = 0;
  // 0 none, 1 VOD, 2 EVENT.
  int32_t playlist_type = 0;
  bool end_list = false;
  // The query of the first URI line that has a non-empty one.
  std::string first_query;
};

struct MpdManifestInfo {
  // 1 static, 0 dynamic.
  int32_t is_static = 0;
  // The query of the last SegmentTemplate media attribute that had one.
  std::string media_query;
  // The query of the Location element as received.
  std::string location_query;
};

// 0 rewritten into out (appended); 1 not an M3U8 text, or a line broken by
// a lone CR (out then holds a partial text the caller discards). keep: URI
// lines keep their own query (the added one follows with "&").
int RewriteM3u8Playlist(const std::string& text, const std::string& query, std::string& out, M3u8PlaylistInfo& info,
                        bool keep, const std::string& prefix);

// True with out set when the manifest was rewritten; false (out untouched)
// for anything that is no MPD with a SegmentTemplate inside an
// AdaptationSet.
bool RewriteMpdManifest(const char* text, size_t length, const std::string& query, const std::string& location,
                        std::string& out, MpdManifestInfo& info, bool keep_file_name = false);

// url without its query, then "?" + query when query is not empty.
std::string ReplaceQuery(const std::string& url, const std::string& query);

// A generated DASH manifest for one viewer: the first "<%Location%>" becomes
// location, and every "?tarvexsessionid=0" the query (with its "?", or
// nothing), in one pass over the text: a query that itself holds the marker
// is never expanded again.
std::string ExpandDashSessionMarkers(const std::string& text, const std::string& location, const std::string& query);

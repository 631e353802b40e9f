#pragma once
// Query texts on the URLs that generated playlists and manifests point to.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Nothing for an empty query; otherwise "?" (when the URL written so far
// has none), else "&" ("&amp;" inside XML), then the query unchanged.
void AppendQueryParams(std::ostream& out, std::string_view query, bool has_query, bool xml);
// The same, appended to a text being built (playlists made in one string).
void AppendQueryParams(std::string& out, std::string_view query, bool has_query, bool xml);

// The value of parameter name in the query of url, as the three-argument
// form below finds it; empty when absent.
std::string GetUrlParameter(const std::string& url, const std::string& name);
// The text after the first "?" of url; empty without one.
std::string GetQueryString(const std::string& url);

// The value of parameter name in out (left empty when absent or empty):
// the first occurrence of "name=" at or after the "?" is searched as plain
// text, so it may be the end of a longer name ("id" matches inside
// "xid=5"); the value runs to the next "&". Not decoded.
void GetUrlParameter(const std::string& url, std::string_view name, std::string& out);
// Every "%" followed by exactly two hex digits becomes that byte; "+" stays
// as it is. Empty when a "%" is not followed by two hex digits (a blank, a
// sign or the end of the text included), so a malformed path never reaches
// a file or stream lookup half decoded.
std::string PercentDecode(std::string_view text);
// Erases parameter (a name followed by "=") with its value and one "&",
// then one trailing "&" and one trailing "?".
void RemoveQueryParameter(std::string& url, const std::string& parameter);
// Every "/" as "%2F", and back (only that spelling).
std::string EscapeSlashes(const std::string& text);
std::string UnescapeSlashes(const std::string& text);

// The query parameters of a request kept for its origin requests: sorted by
// name (the first value of a repeated name wins) or, with keep-order, as
// they arrived (repeats kept). Only the container of the mode is used.
class QueryParams {
 public:
  explicit QueryParams(bool sorted);
  // The mode of the configuration: sorted unless keep_request_params_enabled
  // is "keep-order".
  QueryParams();

  bool IsSorted() const { return sorted_; }
  void Add(const std::string& name, const std::string& value);
  void Clear();
  bool Empty() const { return sorted_ ? map_.empty() : list_.empty(); }
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    if (sorted_) {
      for (const auto& [name, value] : map_) visit(name, value);
    } else {
      for (const auto& [name, value] : list_) visit(name, value);
    }
  }

 private:
  bool sorted_;
  std::map<std::string, std::string> map_;
  std::vector<std::pair<std::string, std::string>> list_;
};

// Adds the parameters of url's query to params, skipping empty names,
// "_HLS_" directives and the names of exclusions.
void CollectQueryParams(const std::string& url, QueryParams& params, const std::vector<std::string>& exclusions);
// The same with the system's own parameters excluded (the base list) plus
// the names of extra, a route's "a&b=1" list of parameters not forwarded.
void FilterQueryForOrigin(const std::string& url, QueryParams& params, const std::string& extra);
// Fills the base list ("tarvexsessionid", "qorAuthSign" and the configured
// video and audio index names); called once before the workers start.
void InitOriginQueryExclusions();
const std::vector<std::string>& GetOriginQueryExclusions();

// The query that generated URLs carry for a viewer: "tarvexsessionid"
// (unless untracked), "qorAuthSign", the track indices (tracked, not 0),
// then the kept parameters when keep_params is set; joined by "&" or, for
// XML, "&amp;".
std::string MakeSessionQuery(uint32_t session_id, const std::string& signature, uint32_t video_index,
                             uint32_t audio_index, bool xml, bool keep_params, bool untracked,
                             const QueryParams& params);

// base (cut after its last "/") with reference applied segment by segment
// ("." skipped, ".." drops one); false when base has no scheme or host.
bool ResolveRelativeUrl(const std::string& base, const std::string& reference, std::string& out);
// "http(s)://host/app/stream" (app and stream taken from source_path when
// it is set); out empty for an empty host.
bool MakeAbsoluteUrl(const std::string& host, bool https, const std::string& application, const std::string& stream,
                     const std::string& source_path, int32_t session_type, std::string& out);
bool ResolveChunkUrl(const std::string& host, bool https, const std::string& request_path,
                     const std::string& source_path, int32_t session_type, std::string& out);

// Manifest(...format=m3u8-aapl...) and Manifest(...format=mpd-time-csf...)
// URLs of Smooth-Streaming-style origins.
bool IsHlsManifestFormatUrl(std::string_view url);
bool IsDashManifestFormatUrl(std::string_view url);
// Drops an origin server's "_w" + digits viewer tag from chunk-list and
// media chunk names (playlist form) or from media chunk names only.
std::string StripOriginSessionTag(const std::string& url, bool playlist_form);

// "TarvexSession(" digits ")" in path with a value other than 0.
bool ParsePathSessionId(const std::string& path, uint32_t& id);
// HDS names carry the viewer's session as a tag inside the file name:
// "_tarvexsession" + the decimal session id, then optionally "_q" + Base64
// of "&"-joined items ("DVR", "qorAuthSign=" + the signed link's value).
// True when path holds such a tag with a session id of 1 to 2^32 - 1; the
// id is stored even when a "_q" item other than those two makes it false.
// signature takes the last "qorAuthSign=" value (untouched without one).
bool ParseSessionIdFromPath(const std::string& path, uint32_t& id, std::string& signature);
// Drops every "_w" + digits variant suffix followed by more of the name.
bool StripVariantSuffix(std::string& path);
// Replaces every session tag by "_" + token, or removes it when token is
// empty. The token (an origin's own parameters, read from its manifest) is
// pasted as it is: "$" and "\" in it are text.
bool ReplaceSessionPathToken(std::string& path, const std::string& token);

#include "core/base/url_query.h"

#include <ostream>
#include <string>

#include "core/base/base64.h"
#include "core/base/config.h"
#include "core/base/regexes.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"

namespace {

std::string_view Separator(bool has_query, bool xml) {
  if (!has_query) return "?";
  return xml ? "&amp;" : "&";
}

}  // namespace

void AppendQueryParams(std::ostream& out, std::string_view query, bool has_query, bool xml) {
  if (query.empty()) return;
  out << Separator(has_query, xml) << query;
}

void AppendQueryParams(std::string& out, std::string_view query, bool has_query, bool xml) {
  if (query.empty()) return;
  out.append(Separator(has_query, xml));
  out.append(query);
}

std::string GetUrlParameter(const std::string& url, const std::string& name) {
  std::string value;
  GetUrlParameter(url, name, value);
  return value;
}

void GetUrlParameter(const std::string& url, std::string_view name, std::string& out) {
  out.clear();
  if (name.empty()) return;
  const size_t question = url.find('?');
  if (question == std::string::npos) return;
  // "name=" searched without building it: names past the short-string
  // size would cost an allocation per request.
  if (name.back() == '=') name.remove_suffix(1);
  size_t at = url.find(name, question);
  while (at != std::string::npos && (at + name.size() >= url.size() || url[at + name.size()] != '=')) {
    at = url.find(name, at + 1);
  }
  if (at == std::string::npos) return;
  const size_t value = at + name.size() + 1;
  size_t end = url.find('&', value);
  if (end == std::string::npos) end = url.size();
  if (end > value) out.assign(url, value, end - value);
}

std::string GetQueryString(const std::string& url) {
  const size_t question = url.find('?');
  return question == std::string::npos ? std::string() : url.substr(question + 1);
}

std::string PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t percent = text.find('%', at);
    if (percent == std::string_view::npos) {
      decoded.append(text.substr(at));
      break;
    }
    decoded.append(text.substr(at, percent - at));
    if (text.size() - percent < 3) return std::string();
    const int high = Utils::HexDigitValue(text[percent + 1]);
    const int low = Utils::HexDigitValue(text[percent + 2]);
    if (high < 0 || low < 0) return std::string();
    decoded.push_back(static_cast<char>(high * 16 + low));
    at = percent + 3;
  }
  return decoded;
}

void RemoveQueryParameter(std::string& url, const std::string& parameter) {
  const size_t question = url.find('?');
  if (question == std::string::npos || parameter.empty()) return;
  const size_t at = url.find(parameter, question);
  if (at == std::string::npos) return;
  const size_t amp = url.find('&', at);
  url.erase(at, amp == std::string::npos ? std::string::npos : amp - at + 1);
  if (!url.empty() && url.back() == '&') url.pop_back();
  if (!url.empty() && url.back() == '?') url.pop_back();
}

std::string EscapeSlashes(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '/') {
      out.append("%2F");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UnescapeSlashes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, 3, "%2F") == 0) {
      out.push_back('/');
      at += 3;
    } else {
      out.push_back(text[at++]);
    }
  }
  return out;
}

// ------------------------------------------------------------ QueryParams

QueryParams::QueryParams(bool sorted) : sorted_(sorted) {}

QueryParams::QueryParams() : sorted_(!GetConfig().GetKeepRequestParamsKeepOrder()) {}

void QueryParams::Add(const std::string& name, const std::string& value) {
  if (sorted_) {
    map_.emplace(name, value);
  } else {
    list_.emplace_back(name, value);
  }
}

void QueryParams::Clear() {
  map_.clear();
  list_.clear();
}

namespace {

std::vector<std::string> g_origin_query_exclusions;

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& entry : list) {
    if (entry == name) return true;
  }
  return false;
}

}  // namespace

void CollectQueryParams(const std::string& url, QueryParams& params, const std::vector<std::string>& exclusions) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return;
  size_t at = question + 1;
  while (at <= url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    if (end > at) {
      const std::string_view item(url.data() + at, end - at);
      const size_t equals = item.find('=');
      const std::string_view name = item.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
      if (!name.empty() && name.substr(0, 5) != "_HLS_" && !Contains(exclusions, name)) {
        params.Add(std::string(name), std::string(value));
      }
    }
    at = end + 1;
  }
}

void FilterQueryForOrigin(const std::string& url, QueryParams& params, const std::string& extra) {
  if (extra.empty()) {
    CollectQueryParams(url, params, g_origin_query_exclusions);
    return;
  }
  std::vector<std::string> exclusions = g_origin_query_exclusions;
  size_t at = 0;
  while (at <= extra.size()) {
    size_t end = extra.find('&', at);
    if (end == std::string::npos) end = extra.size();
    const std::string_view item(extra.data() + at, end - at);
    const std::string_view name = item.substr(0, item.find('='));
    if (!Contains(exclusions, name)) exclusions.emplace_back(name);
    at = end + 1;
  }
  CollectQueryParams(url, params, exclusions);
}

void InitOriginQueryExclusions() {
  g_origin_query_exclusions.clear();
  g_origin_query_exclusions.emplace_back("tarvexsessionid");
  g_origin_query_exclusions.emplace_back("qorAuthSign");
  g_origin_query_exclusions.push_back(GetConfig().GetTarvexVideoIndex());
  g_origin_query_exclusions.push_back(GetConfig().GetTarvexAudioIndex());
}

const std::vector<std::string>& GetOriginQueryExclusions() { return g_origin_query_exclusions; }

std::string MakeSessionQuery(uint32_t session_id, const std::string& signature, uint32_t video_index,
                             uint32_t audio_index, bool xml, bool keep_params, bool untracked,
                             const QueryParams& params) {
  const std::string_view separator = xml ? "&amp;" : "&";
  std::string query;
  auto item = [&](std::string_view name, std::string_view value, bool with_value) {
    if (!query.empty()) query.append(separator);
    query.append(name);
    if (with_value) {
      query.push_back('=');
      query.append(value);
    }
  };
  if (!untracked) item("tarvexsessionid", std::to_string(session_id), true);
  if (!signature.empty()) item("qorAuthSign", signature, true);
  if (video_index != 0 && !untracked) item(GetConfig().GetTarvexVideoIndex(), std::to_string(video_index), true);
  if (audio_index != 0 && !untracked) item(GetConfig().GetTarvexAudioIndex(), std::to_string(audio_index), true);
  if (keep_params) {
    params.ForEach([&](const std::string& name, const std::string& value) { item(name, value, !value.empty()); });
  }
  return query;
}

// ------------------------------------------------------------ absolute URLs

namespace {

void AppendSegments(std::vector<std::string_view>& segments, std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = end + 1;
  }
}

}  // namespace

bool ResolveRelativeUrl(const std::string& base, const std::string& reference, std::string& out) {
  std::string scheme;
  std::string host;
  std::string path;
  if (!Utils::SplitUrl(base, scheme, host, path, std::string(), true) || scheme.empty() || host.empty()) return false;
  std::vector<std::string_view> segments;
  if (reference.empty() || reference[0] != '/') {
    // The base's own segments stay as they are; only the reference's dot
    // segments are applied.
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      if (end > at) segments.emplace_back(path.data() + at, end - at);
      at = end + 1;
    }
  }
  AppendSegments(segments, reference);
  out = scheme;
  out.append("://");
  out.append(host);
  for (const std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  return true;
}

bool MakeAbsoluteUrl(const std::string& host, bool https, const std::string& application, const std::string& stream,
                     const std::string& source_path, int32_t session_type, std::string& out) {
  out.clear();
  if (host.empty()) return true;
  std::string app = application;
  std::string name = stream;
  if (!source_path.empty() && !Utils::SplitStreamPath(session_type, source_path, app, name)) return false;
  out = https ? "https://" : "http://";
  out.append(host);
  out.push_back('/');
  out.append(app);
  out.push_back('/');
  out.append(name);
  return true;
}

bool ResolveChunkUrl(const std::string& host, bool https, const std::string& request_path,
                     const std::string& source_path, int32_t session_type, std::string& out) {
  out.clear();
  if (host.empty()) return true;
  std::string application;
  std::string stream;
  if (!Utils::SplitStreamPath(session_type, request_path, application, stream)) return false;
  return MakeAbsoluteUrl(host, https, application, stream, source_path, session_type, out);
}

bool IsHlsManifestFormatUrl(std::string_view url) { return Utils::RegexMatch(url, kOriginHlsManifestRegex); }

bool IsDashManifestFormatUrl(std::string_view url) { return Utils::RegexMatch(url, kOriginDashManifestRegex); }

std::string StripOriginSessionTag(const std::string& url, bool playlist_form) {
  return playlist_form ? Utils::RegexReplace(url, kOriginMediaOrChunklistRegex, "$1$2$5")
                       : Utils::RegexReplace(url, kOriginMediaChunkRegex, "$1$2_$4");
}

bool ParsePathSessionId(const std::string& path, uint32_t& id) {
  constexpr std::string_view kMarker = "TarvexSession(";
  for (size_t at = path.find(kMarker); at != std::string::npos; at = path.find(kMarker, at + 1)) {
    size_t digit = at + kMarker.size();
    uint64_t value = 0;
    const size_t first = digit;
    while (digit < path.size() && path[digit] >= '0' && path[digit] <= '9' && value <= UINT32_MAX) {
      value = value * 10 + static_cast<uint64_t>(path[digit] - '0');
      ++digit;
    }
    if (digit == first || digit >= path.size() || path[digit] != ')') continue;
    // Session ids are 32-bit: a longer number names no session.
    if (value == 0 || value > UINT32_MAX) continue;
    id = static_cast<uint32_t>(value);
    return true;
  }
  return false;
}

bool ParseSessionIdFromPath(const std::string& path, uint32_t& id, std::string& signature) {
  // Every request path comes here: most hold no tag and need no regex.
  if (path.find("_tarvexsession") == std::string::npos) return false;
  boost::cmatch groups;
  if (!Utils::RegexSearch(path, kSessionPathRegex, groups)) return false;
  const std::string_view digits(groups[2].first, static_cast<size_t>(groups[2].length()));
  uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Session ids are 32-bit: a longer number names no session.
    if (value > UINT32_MAX) return false;
  }
  if (value == 0) return false;
  id = static_cast<uint32_t>(value);
  if (!groups[4].matched || groups[4].length() == 0) return true;
  constexpr std::string_view kSign = "qorAuthSign=";
  const std::string items =
      Utils::Base64Decode(std::string_view(groups[4].first, static_cast<size_t>(groups[4].length())));
  std::string found = signature;
  size_t start = 0;
  while (start <= items.size()) {
    size_t end = items.find('&', start);
    if (end == std::string::npos) end = items.size();
    const std::string_view item(items.data() + start, end - start);
    if (item == "DVR") {
    } else if (Utils::StartsWith(item, kSign)) {
      found.assign(item.substr(kSign.size()));
    } else {
      return false;
    }
    start = end + 1;
  }
  signature = std::move(found);
  return true;
}

bool StripVariantSuffix(std::string& path) {
  path = Utils::RegexReplace(path, kVariantSuffixRegex, "$1$3");
  return true;
}

bool ReplaceSessionPathToken(std::string& path, const std::string& token) {
  if (path.find("_tarvexsession") == std::string::npos) return true;
  std::string out;
  size_t at = 0;
  boost::cmatch groups;
  // Each match takes at least one character: at most path.size() rounds.
  while (at < path.size() && Utils::RegexSearch(std::string_view(path).substr(at), kSessionPathTokenRegex, groups)) {
    const char* base = path.data();
    out.append(path, at, static_cast<size_t>(groups[0].first - base) - at);
    out.append(groups[1].first, groups[1].second);
    if (!token.empty()) {
      out.push_back('_');
      out.append(token);
    }
    out.append(groups[4].first, groups[4].second);
    at = static_cast<size_t>(groups[0].second - base);
  }
  out.append(path, at, std::string::npos);
  path = std::move(out);
  return true;
}

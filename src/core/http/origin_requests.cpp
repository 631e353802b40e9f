#include "core/http/origin_requests.h"

#include "core/base/absolute_url_crypto.h"
#include "core/base/f4m_manifest.h"
#include "core/base/logger.h"
#include "core/base/random_ids.h"
#include "core/base/regexes.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http_common/http_fields.h"
#include "core/sessions/session_manager.h"

namespace {

bool EndsWithText(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

void WritePassedHeaders(std::string& out, std::string_view prefix,
                        const std::vector<std::pair<HttpView, HttpView>>& headers) {
  for (const auto& [name, value] : headers) {
    out.append(prefix);
    out.append(name.view());
    out.append(": ");
    out.append(value.view());
    out.append("\r\n");
  }
}

std::string RenderOriginRequest(const std::string& url, const std::string& host, const OriginRequestFields& fields) {
  std::string out;
  out.reserve(256 + url.size());
  out.append(fields.head ? "HEAD " : "GET ");
  out.append(url);
  out.append(" HTTP/1.0\r\nHost: ");
  out.append(host);
  out.append("\r\nUser-Agent: ");
  out.append(fields.user_agent);
  out.append("\r\n");
  if (!fields.forwarded_for.empty()) {
    out.append("X-Forwarded-For: ");
    out.append(fields.forwarded_for);
    out.append("\r\n");
  }
  if (!fields.range.empty()) {
    out.append("Range: ");
    out.append(fields.range);
    out.append("\r\n");
  }
  if (fields.passed_headers != nullptr) WritePassedHeaders(out, fields.passed_prefix, *fields.passed_headers);
  out.append("Accept: */*\r\n\r\n");
  return out;
}

std::string BlockingReloadDirectives(const std::string& url) {
  std::string msn;
  GetUrlParameter(url, "_HLS_msn", msn);
  if (msn.empty()) return std::string();
  std::string part;
  std::string skip;
  GetUrlParameter(url, "_HLS_part", part);
  GetUrlParameter(url, "_HLS_skip", skip);
  std::string out = "?_HLS_msn=" + msn;
  if (!part.empty()) out.append("&_HLS_part=").append(part);
  if (!skip.empty()) out.append("&_HLS_skip=").append(skip);
  return out;
}

std::string AdjustOriginUrl(const std::string& url, uint32_t session_type, const std::string& stored_params) {
  std::string out = url;
  if (session_type == 3) {
    ReplacePathSessionId(out, stored_params);
  } else if (session_type != 4) {
    const size_t query = out.find('?');
    if (query != std::string::npos) {
      const size_t marker = out.find("tarvexsessionid=", query);
      if (marker != std::string::npos) {
        // The viewer's blocking-reload directives are its own request's,
        // not the session's: they go on after whatever replaces the marker,
        // or the origin would answer at once with the list it has.
        const std::string directives = BlockingReloadDirectives(out);
        if (stored_params.empty()) {
          out.erase(query);
          out.append(directives);
        } else {
          out.replace(marker, std::string::npos, stored_params);
          if (!directives.empty()) out.append("&").append(directives, 1, std::string::npos);
        }
      }
    }
  }
  // HDS names carry the viewer's session tag: the origin gets its own
  // parameters (or nothing) in its place.
  if (session_type == 4) ReplaceSessionPathToken(out, stored_params);
  RemoveQueryParameter(out, "qorAuthSign=");
  return out;
}

// Origin host + URL without query; the viewer markers of other streaming
// servers come out so that every viewer of one chunk shares one object.
std::string MakeOriginCacheKey(const std::string& origin, const std::string& origin_path, uint32_t session_type,
                               bool playlist_caching) {
  std::string key = origin + Utils::StripQuery(origin_path);
  switch (session_type) {
    case 1:
      key = StripOriginSessionTag(key, playlist_caching);
      break;
    case 3:
      RemoveForeignPathSessions(key);
      break;
    case 4:
      ReplaceSessionPathToken(key, std::string());
      StripVariantSuffix(key);
      break;
    case 7:
      StripChunklistSessionMarker(key);
      break;
    default:
      break;
  }
  return key;
}

bool IsUnsafeOriginPath(std::string_view path) {
  const size_t query = path.find('?');
  const std::string_view bare = path.substr(0, query);
  std::string decoded = PercentDecode(bare);
  if (decoded.empty() && !bare.empty()) return true;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

bool IsHlsPlaylist(const std::string& url, const std::string& content_type) {
  const std::string_view type(content_type);
  if (IsPlaylistContentType(type.substr(0, type.find(';')))) return true;
  if (EndsWithText(url, ".m3u8") &&
      (type == "application/octet-stream" || type == "text/html" || type == "text/plain" ||
       Utils::StartsWith(content_type, "text/html;") || Utils::StartsWith(content_type, "text/plain;"))) {
    return true;
  }
  return IsHlsManifestFormatUrl(url);
}

int GetOriginPlaylistType(const std::string& url, const std::string& content_type) {
  if (IsHlsPlaylist(url, content_type)) return 1;
  if (EndsWithText(url, ".mpd") || IsDashManifestFormatUrl(url)) return 7;
  const bool xml = content_type == "text/xml" || content_type == "application/octet-stream";
  if ((xml || content_type == "application/vnd.ms-sstr+xml") && EndsWithText(url, "/Manifest")) return 3;
  if (IsF4mContentType(content_type) && EndsWithText(url, "/manifest.f4m")) return 4;
  return 0;
}

void StripChunklistSessionMarker(std::string& path) { path = Utils::RegexReplace(path, kChunklistSessionMarkerRegex, "$1$5"); }

bool RemovePathSegment(std::string& path, std::string_view prefix, const std::string& replacement) {
  const size_t at = path.find(prefix);
  if (at == std::string::npos) return false;
  const size_t close = path.find(')', at + prefix.size());
  if (close == std::string::npos) return false;
  for (size_t i = at + prefix.size(); i < close; ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
  }
  path.replace(at, close + 1 - at, replacement);
  return true;
}

bool ReplacePathSessionId(std::string& path, const std::string& replacement) {
  if (!RemovePathSegment(path, "TarvexSession(", replacement)) return false;
  if (!path.empty() && path.back() == '/') path.pop_back();
  return true;
}

bool RemoveForeignPathSessions(std::string& path) { return RemovePathSegment(path, "WowzaSessions(", std::string()); }

bool PostProcessRemoteM3U8Playlist(std::string& playlist, SessionManager* sessions, const std::string& origin,
                                   const std::string& origin_path, bool absolute, bool origin_tls,
                                   uint32_t session_id, const std::string& prefix) {
  LogDebug("PostProcessRemoteM3U8Playlist origin_url='%s'", origin_path.c_str());
  std::string out;
  out.reserve(playlist.size() + playlist.size() / 2);
  std::string url_prefix;
  SessionUrlKey key{};
  bool have_key = false;
  size_t start = 0;
  while (start < playlist.size()) {
    size_t end = playlist.find('\n', start);
    if (end == std::string::npos) end = playlist.size();
    std::string line = playlist.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\t' || line.back() == ' ')) {
      line.pop_back();
    }
    if (line.empty()) {
      out.push_back('\n');
      continue;
    }
    const bool comment = line[0] == '#';
    if (absolute && !comment && !Utils::StartsWith(line, "http://") && !Utils::StartsWith(line, "https://")) {
      if (url_prefix.empty()) {
        // The scheme follows the origin's: its chunks must be fetched the
        // way the playlist was.
        const std::string bare = Utils::StripQuery(origin_path);
        url_prefix = (origin_tls ? "https://" : "http://") + origin + bare.substr(0, bare.rfind('/') + 1);
        LogDebug("url_prefix=%s", url_prefix.c_str());
      }
      line = url_prefix + line;
      LogDebug("l=%s", line.c_str());
    }
    if (Utils::StartsWith(line, "http://") || Utils::StartsWith(line, "https://")) {
      if (!have_key) {
        if (sessions == nullptr) return false;
        if (!sessions->GetSessionUrlKey(session_id, key) || Utils::IsEmptyUrlKey(key.data())) {
          if (!Utils::RandomUrlKey(key.data())) return false;
          sessions->SetSessionUrlKey(session_id, key);
        }
        have_key = true;
      }
      std::string iv;
      std::string check;
      std::string cipher;
      if (!Utils::EncryptAbsoluteUrl(key.data(), line, iv, check, cipher)) return false;
      if (!prefix.empty()) {
        out.append(prefix);
        out.push_back('/');
      }
      const std::string bare = Utils::StripQuery(line);
      out.append("tarvex-absolute-url-");
      out.append(line.substr(bare.rfind('/') + 1));
      out.append("&tarvexabsoluteurl=");
      out.append(EscapeSlashes(cipher));
      out.append("&tarvexurlhash=");
      out.append(EscapeSlashes(check));
      out.append("&tarvexurliv=");
      out.append(EscapeSlashes(iv));
      out.push_back('\n');
      continue;
    }
    if (!prefix.empty() && !comment) {
      out.append(prefix);
      out.push_back('/');
    }
    out.append(line);
    out.push_back('\n');
  }
  playlist.swap(out);
  return true;
}

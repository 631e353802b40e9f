#include "core/http/request_routing.h"

#include "core/base/session_types.h"

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/vod_local_paths.h"

#include <initializer_list>

bool IsDashUrl(std::string_view path) { return Utils::EndsWith(path, ".mpd") || IsDashManifestFormatUrl(path); }

bool IsProgressiveDownloadUrl(std::string_view path) {
  static constexpr std::string_view kExtensions[] = {".mp3", ".aac", ".mp4", ".flv", ".oga", ".ogv", ".wav", ".webm", ".mkv"};
  for (const std::string_view extension : kExtensions) {
    if (Utils::EndsWithIgnoringCase(path, extension)) return true;
  }
  return GetConfig().IsCustomPdExtension(path);
}

uint16_t GetDenyStatusCode(int32_t reason) {
  if (reason == 4) return GetConfig().GetQorauthGeoDenyErrorCode();
  if (reason == 5) return GetConfig().GetQorauthIpRangeDenyErrorCode();
  return 403;
}

uint32_t ParseSessionIdParameter(std::string_view text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

bool IsLocalPlaylistName(std::string_view path) {
  for (const std::string_view name : {"playlist.m3u8", "playlist_fmp4.m3u8", "subtitle.m3u8", "subtitle_fmp4.m3u8",
                                      "chunk.m3u8", "video.m3u8", "audio.m3u8"}) {
    if (Utils::EndsWith(path, name)) return true;
  }
  return false;
}

namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool MatchAdFileName(std::string_view path, std::initializer_list<std::string_view> extensions) {
  // Same set as a whole-path match of ".*/ad_(\S+)\.(ext)$", walked by hand:
  // a client's path never drives a backtracking engine.
  size_t stem_end = std::string_view::npos;
  for (const std::string_view extension : extensions) {
    if (path.size() > extension.size() && Utils::EndsWith(path, extension) &&
        path[path.size() - extension.size() - 1] == '.') {
      stem_end = path.size() - extension.size() - 1;
      break;
    }
  }
  if (stem_end == std::string_view::npos) return false;
  // The id is one run of non-space bytes ending just before the dot.
  size_t run_start = stem_end;
  while (run_start > 0 && !IsSpaceByte(path[run_start - 1])) --run_start;
  // The earliest "/ad_" inside that run (its bytes are no spaces either)
  // with a non-empty id; ".*" before it takes no line breaks.
  for (size_t i = run_start; i + 5 <= stem_end; ++i) {
    if (path.substr(i, 4) != "/ad_") continue;
    return path.substr(0, i).find_first_of("\r\n") == std::string_view::npos;
  }
  return false;
}

bool IsMadeVodChunkName(std::string_view origin, std::string_view origin_path, std::string_view path) {
  const bool packed_audio = IsPackedAudioChunkPath(path);
  if (!packed_audio && !EndsWithHlsFmp4Extension(path)) return false;
  if (Utils::StartsWith(origin, "file://")) return IsMadeVodChunkPath(LocalVodPath(origin_path));
  if (Utils::StartsWith(origin, "file_http://") || Utils::StartsWith(origin, "file_https://")) {
    return IsMadeRemoteVodChunkPath(Utils::WithoutQuery(origin_path));
  }
  // An edge cannot tell a segment from a stored file: its origin does.
  return false;
}

bool IsVodAdChunkPath(std::string_view path, std::string_view origin, std::string_view origin_path) {
  if (!IsAdChunkPath(path)) return false;
  return !EndsWithHlsFmp4Extension(path) || IsMadeVodChunkName(origin, origin_path, path);
}

bool IsAdChunkPath(std::string_view path) {
  if (GetConfig().GetAdvertisingUrl().empty()) return false;
  if (MatchAdFileName(path, {"ts", "aac", "mp3", "fmp4"})) return true;
  // A file that merely starts "ad_" and ends ".mp4" is no ad segment.
  return IsHlsFmp4MediaPath(path) && MatchAdFileName(path, {"mp4"});
}

bool IsAdSubtitlePath(std::string_view path) {
  if (GetConfig().GetAdvertisingUrl().empty()) return false;
  return MatchAdFileName(path, {"webvtt"});
}

bool ChooseSessionType(RouteKind kind, bool untracked, const std::string& routing_path, std::string_view url,
                       std::string_view origin, std::string_view origin_path, SessionTypeChoice& choice) {
  if (kind == RouteKind::LiveMpegts) {
    choice.type = 5;
    return true;
  }
  if (kind == RouteKind::LiveIcecast) {
    choice.type = 6;
    return true;
  }
  if (kind == RouteKind::LiveDash) {
    choice.type = 7;
    return true;
  }
  // They open no session: the type is what the access rules check them as
  // (a rule's "THUMBNAIL" asks them a signed link).
  if (kind == RouteKind::ThumbnailJpg || kind == RouteKind::ThumbnailMp4 || kind == RouteKind::DvrThumbnail) {
    choice.type = SessionTypes::kThumbnail;
    return true;
  }
  // The key decrypts what every cache may hold: it goes only to a viewer
  // with a session, never to a shared HTTP-origin request.
  if (kind == RouteKind::HlsKey && untracked) {
    choice.needs_session = true;
    return false;
  }
  uint32_t number = 0;
  if (!untracked && ParsePathSessionId(routing_path, number)) {
    choice.type = 3;
    choice.activate_on_data = true;
    choice.from_path = true;
    choice.session_id = number;
    return true;
  }
  std::string path_signature;
  if (!untracked && ParseSessionIdFromPath(routing_path, number, path_signature)) {
    choice.type = 4;
    choice.activate_on_data = true;
    choice.from_path = true;
    choice.session_id = number;
    choice.signature = path_signature;
    return true;
  }
  if (kind == RouteKind::LiveHls) {
    if (untracked || Utils::EndsWith(routing_path, ".m3u8")) {
      choice.type = 1;
      return true;
    }
    return untracked;
  }
  const bool file_origin = Utils::StartsWith(origin, "file://");
  if (file_origin && IsLocalPlaylistName(routing_path)) {
    choice.type = 1;
  } else if (!file_origin && (Utils::EndsWith(routing_path, ".m3u8") || Utils::EndsWith(routing_path, ".m3u") ||
                              IsHlsManifestFormatUrl(url))) {
    choice.type = 1;
  } else if (Utils::EndsWith(routing_path, "/Manifest")) {
    choice.type = 3;
  } else if (Utils::EndsWith(routing_path, "/manifest.f4m")) {
    choice.type = 4;
  } else if (IsDashUrl(routing_path)) {
    choice.type = 7;
  } else if (IsProgressiveDownloadUrl(routing_path) && !IsMadeVodChunkName(origin, origin_path, routing_path)) {
    // fMP4 HLS segments end ".mp4" too, packed audio chunks ".mp3" or ".aac": they are
    // parts of a list's session.
    choice.type = 2;
    choice.activate_on_data = true;
  } else {
    return untracked;
  }
  return true;
}

bool SplitStorageOrigin(const std::string& origin, const std::string& origin_path, std::string& host,
                        std::string& path) {
  const size_t scheme = origin.size() > 9 && origin[9] == ':' ? 12 : 13;
  const std::string rest = origin.size() > scheme ? origin.substr(scheme) : std::string();
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  host = rest.substr(0, slash);
  path = rest.substr(slash);
  if (!origin_path.empty() && !path.empty() && path.back() == '/') path.pop_back();
  path.append(origin_path);
  return true;
}

// Requests for what this server produces itself (live streams, DVR
// archives, thumbnails): decided on the request path alone, without the
// routes.
#include <string>

#include "access/url_mapper.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "dvr/dvr_manager.h"
#include "dvr/dvr_url.h"

namespace {

constexpr char kLocalOrigin[] = "cameras://";

// Session types of the path split.
constexpr int32_t kSplitHls = 1;
constexpr int32_t kSplitMpegts = 5;
constexpr int32_t kSplitIcecast = 6;
constexpr int32_t kSplitDash = 7;
constexpr int32_t kSplitKwiq = 10;

// Availability answers of the registry.
constexpr int kUnknown = 0;
constexpr int kOutputOff = 1;
constexpr int kPulled = 3;

bool Split(int32_t type, const std::string& path, std::string& app, std::string& stream) {
  return Utils::SplitStreamPath(type, path, app, stream) && !stream.empty();
}

bool IsPullStream(const std::string& app, const std::string& stream) {
  const ILivePullRequests* pulls = GetLivePullRequests();
  return pulls != nullptr && pulls->IsPullStream(app, stream);
}

bool AppEnables(const LiveStreamManager& registry, const std::string& app, uint32_t flags) {
  LiveStreamSettings settings;
  registry.GetAppSettings(app, settings);
  return (settings.protocols & flags) != 0;
}

void SetFlag(bool* flag) {
  if (flag != nullptr) *flag = true;
}

bool EndsWithAny(const std::string& path, std::initializer_list<const char*> endings) {
  for (const char* ending : endings) {
    if (Utils::EndsWith(path, ending)) return true;
  }
  return false;
}

}  // namespace

bool UrlMapper::ClassifyRequest(const std::string& host, const std::string& url, const std::string& decoded_path,
                                std::string& origin, std::string& origin_path, bool* pull_stream, bool* abr_dvr,
                                RouteKind& kind) const {
  const LiveStreamManager& registry =
      sources_.live_streams != nullptr ? *sources_.live_streams : LiveStreamManager::GetInstance();
  std::string app, stream;
  auto local = [&](RouteKind local_kind) {
    origin = kLocalOrigin;
    origin_path = url;
    kind = local_kind;
    return true;
  };
  auto archive = [&](RouteKind archive_kind) {
    origin = host;
    origin_path = url;
    kind = archive_kind;
    return true;
  };
  auto none = [&]() {
    kind = RouteKind::None;
    return true;
  };

  const int dvr_class = static_cast<int>(ClassifyDvrUrl(decoded_path));
  if (dvr_class == 8 || dvr_class == 9) {
    if (!Split(kSplitDash, decoded_path, app, stream)) return none();
    if (DvrManager::Instance().HasArchive(app, stream)) return archive(RouteKind::DvrDash);
  } else if ((dvr_class >= 1 && dvr_class <= 7) || (dvr_class >= 10 && dvr_class <= 13)) {
    if (!Split(kSplitHls, decoded_path, app, stream)) return none();
    const RouteKind dvr_kind = dvr_class == 10 || dvr_class == 11 ? RouteKind::DvrThumbnail : RouteKind::DvrHls;
    if (DvrManager::Instance().HasArchive(app, stream)) return archive(dvr_kind);
    if (registry.IsAbrName(app, stream)) {
      SetFlag(abr_dvr);
      return archive(dvr_kind);
    }
  }

  if (Utils::EndsWith(decoded_path, "manifest.mpd") || Utils::EndsWith(decoded_path, ".m4s")) {
    if (!Split(kSplitDash, decoded_path, app, stream)) return none();
    const int state = registry.GetStreamAvailability(app, stream, LiveOutputKind::kDash);
    if (state == kOutputOff) return none();
    if (state != kUnknown) {
      if (state == kPulled) SetFlag(pull_stream);
      return archive(RouteKind::LiveDash);
    }
    if (IsPullStream(app, stream)) {
      if (!AppEnables(registry, app, LiveProtocolFlags::kDash)) return none();
      SetFlag(pull_stream);
      return archive(RouteKind::LiveDash);
    }
  }

  if (Utils::EndsWith(decoded_path, "/mpeg.2ts")) {
    if (!Split(kSplitMpegts, decoded_path, app, stream)) return none();
    if (IsPullStream(app, stream) && AppEnables(registry, app, LiveProtocolFlags::kMpeg2ts)) {
      SetFlag(pull_stream);
      return local(RouteKind::LiveMpegts);
    }
    const BaseHTTPLiveManager& mpegts = sources_.mpegts != nullptr ? *sources_.mpegts : GetMpegtsHttpLiveManager();
    return mpegts.HasStream(app, stream) ? local(RouteKind::LiveMpegts) : none();
  }

  if (Utils::EndsWith(decoded_path, "/icecast.audio")) {
    if (!Split(kSplitIcecast, decoded_path, app, stream)) return none();
    if (IsPullStream(app, stream) && AppEnables(registry, app, LiveProtocolFlags::kIcecast)) {
      SetFlag(pull_stream);
      return local(RouteKind::LiveIcecast);
    }
    const bool known = sources_.icecast != nullptr && sources_.icecast->HasStream(app, stream);
    // A stream live with Icecast output before its first chunk: the
    // listener waits for it, as Icecast serves a new source's listeners.
    const bool live = registry.GetStreamAvailability(app, stream, LiveOutputKind::kIcecast) == 2;
    return known || live ? local(RouteKind::LiveIcecast) : none();
  }

  // ".mp4" names only as live segments shape them: the rest are files.
  if (EndsWithAny(decoded_path,
                  {"playlist.m3u8", "chunks.m3u8", "audio.m3u8", "video.m3u8", ".fmp4", ".ts", ".aac", ".mp3"}) ||
      (Utils::EndsWith(decoded_path, kHlsFmp4Extension) && IsHlsFmp4MediaPath(decoded_path))) {
    if (!Split(kSplitHls, decoded_path, app, stream)) return none();
    const int state = registry.GetStreamAvailability(app, stream, LiveOutputKind::kHls);
    if (state == kOutputOff) return none();
    if (state != kUnknown) {
      if (state == kPulled) SetFlag(pull_stream);
      return local(RouteKind::LiveHls);
    }
    if (IsPullStream(app, stream)) {
      const uint32_t hls = LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsMpegts | LiveProtocolFlags::kHlsFmp4;
      if (!AppEnables(registry, app, hls)) return none();
      SetFlag(pull_stream);
      return local(RouteKind::LiveHls);
    }
  }

  const bool mp4 = Utils::EndsWith(decoded_path, "/thumbnail.mp4");
  if (mp4 || Utils::EndsWith(decoded_path, "/thumbnail.jpg")) {
    if (!Split(kSplitHls, decoded_path, app, stream)) return none();
    const int format = mp4 ? LiveThumbnailKind::kMp4 : LiveThumbnailKind::kJpeg;
    if (registry.GetThumbnail(app, stream, format) == nullptr) return none();
    return local(mp4 ? RouteKind::ThumbnailMp4 : RouteKind::ThumbnailJpg);
  }
  return false;
}

RouteKind UrlMapper::GetWebsocketRoute(const std::string& url) const {
  const LiveStreamManager& registry =
      sources_.live_streams != nullptr ? *sources_.live_streams : LiveStreamManager::GetInstance();
  const std::string path = PercentDecode(Utils::WithoutQuery(url));
  std::string app, stream;
  if (!Split(kSplitKwiq, path, app, stream)) return RouteKind::None;
  const int state = registry.GetStreamAvailability(app, stream, LiveOutputKind::kKwiq);
  if (state == kOutputOff) return RouteKind::None;
  if (state != kUnknown) return RouteKind::Websocket;
  if (IsPullStream(app, stream) && AppEnables(registry, app, LiveProtocolFlags::kKwiq)) return RouteKind::Websocket;
  return RouteKind::None;
}

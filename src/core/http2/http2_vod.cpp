// Http2Connection: requests of routes whose origin is a local directory
// ("file://"), the HTTP/2 twin of the HTTP/1.x local VOD handler over the
// same session-free helpers (name classes, "mp4:" and SMIL rewrites, the
// containment resolver, the VOD cache key, the playlist rewriters). HLS
// and DASH names under a media file are made once by the transmuxer
// threads for every stream and connection and waited for in the cache;
// files are sent with byte ranges. Every path is checked by the resolver
// after its last rewrite: nothing outside the route's directory, links
// followed, is ever opened.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/s3_credentials.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/ads_vod_playlist_builder.h"
#include "core/http/manifest_rewriters.h"
#include "core/http/vod_local_paths.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/seams/advertising_sessions.h"
#include "core/seams/media_fragment_requests.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr std::string_view kHlsPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kDashManifestType = "application/dash+xml";

// Wait states of a parked VOD request: what its item is answered as.
constexpr int32_t kWaitVodChunk = 1;
constexpr int32_t kWaitVodMaster = 2;
constexpr int32_t kWaitVodMediaList = 3;
constexpr int32_t kWaitVodSubtitleList = 4;
constexpr int32_t kWaitVodItems = 8;
constexpr int32_t kWaitRemoteSource = 7;

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int32_t VodWaitState(const std::string& name) {
  if (name == "playlist.m3u8" || name == "playlist_fmp4.m3u8" || name == "manifest.mpd" ||
      name == "manifest_number.mpd") {
    return kWaitVodMaster;
  }
  if (name == "chunk.m3u8" || name == "audio.m3u8" || name == "video.m3u8") return kWaitVodMediaList;
  // A language's list carries its code in front ("fresubtitle.m3u8").
  if (Utils::EndsWith(name, "subtitle.m3u8") || Utils::EndsWith(name, "subtitle_fmp4.m3u8")) {
    return kWaitVodSubtitleList;
  }
  return kWaitVodChunk;
}

}  // namespace

Http2Connection::RequestServerReply::~RequestServerReply() {
  // A reservation nobody produces would park every later request of the
  // key: it is given up with the request.
  if (item_reserved && item) {
    CacheItem* held = item.Get();
    if (held->GetState() != CacheItemState::Ready && held->GetState() != CacheItemState::Canceled) {
      LogDebug("canceled cache item key='%s' state=%d size=%llu capacity=%llu", held->GetKey().c_str(),
               static_cast<int>(held->GetState()), static_cast<unsigned long long>(held->GetSize()),
               static_cast<unsigned long long>(held->GetCapacity()));
      held->SetCanceled(0);
    }
  }
}

bool Http2Connection::NotModifiedSince(const RequestServerReply& reply, const std::string& file) const {
  const int64_t since = reply.request.if_modified_since;
  if (since <= 0) return false;
  int64_t modified = 0;
  if (!VodLastWriteTime(file, modified)) return false;
  return since >= modified;
}

bool Http2Connection::ProcessLocalVodRequest(RequestPtr reply, bool no_session_parameter) {
  StreamRequest& request = reply->request;
  LogDebug("[H2C::PLR] url='%s'", request.origin_path.c_str());
  VodRoot root;
  std::string directory;
  const std::string& routed = request.effective_url;
  if (url_mapper_ == nullptr || !url_mapper_->GetLocalDirectory(request.authority, routed, directory) ||
      !MakeVodRoot(directory, root)) {
    LogError("local directory of route for url='%s' is not available", Utils::PrintableName(routed).c_str());
    return SendErrorReply(*reply, 404);
  }
  std::string path = LocalVodPath(request.origin_path);
  if (path.empty()) return SendErrorReply(*reply, 404);

  const VodNameClass name_class = ClassifyVodName(path);
  if (name_class == VodNameClass::kSubtitleFmp4Playlist && GetConfig().GetAdvertisingUrl().empty()) {
    return SendErrorReply(*reply, 404);
  }
  auto refuse = [&](const std::string& shown) {
    LogVerbose("refused local VOD path='%s' of url='%s'", Utils::PrintableName(shown).c_str(),
               Utils::PrintableName(routed).c_str());
    return SendErrorReply(*reply, 404);
  };

  std::string real;
  std::string shown;
  if (name_class == VodNameClass::kDashVttSideFile || name_class == VodNameClass::kDashTtmlSideFile) {
    switch (ResolveVodSideFile(root, path, name_class == VodNameClass::kDashVttSideFile, real, shown)) {
      case VodTarget::kFile:
        if (NotModifiedSince(*reply, real)) return SendErrorReply(*reply, 304);
        return SubmitFileReply(*reply, real);
      case VodTarget::kRefused:
        return refuse(shown);
      default:
        return SendErrorReply(*reply, 404);
    }
  }

  if ((name_class == VodNameClass::kMasterPlaylist || name_class == VodNameClass::kMasterFmp4Playlist) &&
      IsSmilUrl(path) && IsRegularFileUnderRoot(root, VodParentPath(path), &real)) {
    return SendSmilPlaylist(std::move(reply), root, real, name_class == VodNameClass::kMasterFmp4Playlist);
  }
  std::string rendition;
  RewriteVodMediaPath(path, name_class, rendition);
  if ((name_class == VodNameClass::kDashManifest || name_class == VodNameClass::kDashNumberManifest) &&
      !SetDashLocation(*reply, name_class == VodNameClass::kDashNumberManifest)) {
    return SendErrorReply(*reply, 500);
  }
  switch (ResolveVodTarget(root, path, name_class != VodNameClass::kPlainFile, real, shown)) {
    case VodTarget::kRefused:
      return refuse(shown);
    case VodTarget::kNotFound:
      return SendErrorReply(*reply, 404);
    case VodTarget::kMakeItem:
      // real is the media file the name lies under.
      if (NotModifiedSince(*reply, real)) return SendErrorReply(*reply, 304);
      switch (PrepareVodAds(*reply, path, false)) {
        case 0:
          return RequestVodItems(std::move(reply), path, std::string(), rendition);
        case 1:
          return WaitForSessionRulesRequest(std::move(reply), false);
        default:
          return SendErrorReply(*reply, 404);
      }
    case VodTarget::kFile:
      break;
  }
  if (NotModifiedSince(*reply, real)) return SendErrorReply(*reply, 304);
  const std::string& request_path = request.path_without_query;
  if (!request.no_session && request.session_type == 1 && Utils::EndsWith(request_path, ".m3u8")) {
    return SendPretransmuxedPlaylist(
        std::move(reply), name_class == VodNameClass::kMasterPlaylist,
        name_class == VodNameClass::kMasterFmp4Playlist, name_class == VodNameClass::kMediaPlaylist,
        name_class == VodNameClass::kSubtitlePlaylist || name_class == VodNameClass::kSubtitleFmp4Playlist, real);
  }
  if (!request.no_session && request.session_type == 7 && Utils::EndsWith(request_path, ".mpd")) {
    return SendPretransmuxedManifest(std::move(reply), real);
  }
  if (!request.no_session && no_session_parameter && GetConfig().GetSelfRedirectPdSessions()) {
    return SendSessionRedirect(*reply);
  }
  if (request.session_type == 1 || request.session_type == 2 || request.session_type == 7) {
    request.activate_session = true;
  }
  return SubmitFileReply(*reply, real);
}

bool Http2Connection::SendPretransmuxedPlaylist(RequestPtr reply, bool master, bool master_fmp4, bool media,
                                                bool subtitle, const std::string& file) {
  StreamRequest& request = reply->request;
  if (master || master_fmp4 || media || subtitle) {
    switch (PrepareVodAds(*reply, file, true)) {
      case 0:
        break;
      case 1:
        return WaitForSessionRulesRequest(std::move(reply), false);
      default:
        return SendErrorReply(*reply, 404);
    }
  }
  std::string text;
  if (!Utils::ReadTextFile(file, &text)) {
    LogError("failed to load pre-transmuxed file='%s'", file.c_str());
    return SendErrorReply(*reply, 500);
  }
  int64_t modified = 0;
  if (!VodLastWriteTime(file, modified)) {
    LogError("failed to get last write time for '%s'", file.c_str());
    return SendErrorReply(*reply, 500);
  }
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if ((master || master_fmp4) && !absolute.empty()) {
    if (!ResolveChunkUrl(absolute, true, request.path_without_query, request.alias_source_path,
                         static_cast<int32_t>(request.session_type), prefix)) {
      return SendErrorReply(*reply, 500);
    }
    prefix.push_back('/');
  }
  std::string out;
  M3u8PlaylistInfo info;
  if (RewriteM3u8Playlist(text, BuildSessionQuery(*reply, false, true), out, info, request.no_session, prefix) != 0) {
    LogVerbose("failed to parse M3U8 playlist:\n%s", text.c_str());
    return SendErrorReply(*reply, 500);
  }
  if (session_manager_ != nullptr) session_manager_->SetOriginPlaylistKind(request.session_id, 1);
  VodListPicture picture;
  if (HasVodAdRules(*reply) && PrepareVodListAds(VodAdsViewer(*reply), out, master, master_fmp4, media || subtitle,
                                                 request.path_without_query, picture)) {
    return StartAdsPlaylist(std::move(reply), std::move(out), picture.width, picture.height, picture.audio_only,
                            kHlsPlaylistType, modified);
  }
  return SendMemoryReply(*reply, std::move(out), true, kHlsPlaylistType,
                         modified > 0 ? static_cast<uint64_t>(modified) : 0);
}

bool Http2Connection::SendPretransmuxedManifest(RequestPtr reply, const std::string& file) {
  StreamRequest& request = reply->request;
  std::string text;
  if (!Utils::ReadTextFile(file, &text)) {
    LogError("failed to load pre-transmuxed file='%s'", file.c_str());
    return SendErrorReply(*reply, 500);
  }
  int64_t modified = 0;
  if (!VodLastWriteTime(file, modified)) {
    LogError("failed to get last write time for '%s'", file.c_str());
    return SendErrorReply(*reply, 500);
  }
  std::string base;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (!absolute.empty() && !ResolveChunkUrl(absolute, true, request.path_without_query, request.alias_source_path,
                                            static_cast<int32_t>(request.session_type), base)) {
    return SendErrorReply(*reply, 500);
  }
  const size_t slash = request.path_without_query.rfind('/');
  if (slash == std::string::npos) return SendErrorReply(*reply, 500);
  const std::string query = BuildSessionQuery(*reply, false, true);
  // Without an absolute base the manifest keeps its own Location: a bare
  // "/manifest.mpd" would send a player that follows it to the server root.
  const std::string location =
      base.empty() ? std::string() : base + request.path_without_query.substr(slash) + "?" + query;
  std::string out;
  MpdManifestInfo info;
  if (!RewriteMpdManifest(text.data(), text.size(), query, location, out, info)) return SendErrorReply(*reply, 500);
  if (session_manager_ != nullptr) session_manager_->SetOriginPlaylistKind(request.session_id, 1);
  return SendMemoryReply(*reply, std::move(out), true, kDashManifestType,
                         modified > 0 ? static_cast<uint64_t>(modified) : 0);
}

bool Http2Connection::SendSmilPlaylist(RequestPtr reply, const VodRoot& root, const std::string& smil_path,
                                       bool fmp4) {
  const StreamRequest& request = reply->request;
  const std::string session_id = request.no_session ? std::string() : std::to_string(request.session_id);
  int32_t video_index = -1;
  int32_t audio_index = -1;
  if ((!request.video_index.empty() && !ParseVodIndex(request.video_index, video_index)) ||
      (!request.audio_index.empty() && !ParseVodIndex(request.audio_index, audio_index))) {
    return SendErrorReply(*reply, 404);
  }
  std::string base;
  std::string directory;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  const size_t slash = request.path_without_query.rfind('/');
  if (!absolute.empty() && slash != std::string::npos) {
    directory = request.path_without_query.substr(0, slash + 1);
    base = "https://" + absolute;
  }
  IVodServices* services = GetVodServices();
  std::string out;
  if (services == nullptr ||
      !services->MakeSmilHlsPlaylist(root, fmp4, smil_path, base, directory, out, session_id, request.signature,
                                     video_index, audio_index, request.query_params)) {
    LogVerbose("failed to process smil file='%s'", smil_path.c_str());
    return SendErrorReply(*reply, 500);
  }
  return SendMemoryReply(*reply, std::move(out), true, kHlsPlaylistType, 0);
}

bool Http2Connection::SetDashLocation(RequestServerReply& reply, bool numbered) {
  const StreamRequest& request = reply.request;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (absolute.empty()) {
    reply.dash_location.clear();
    return true;
  }
  std::string base;
  if (!ResolveChunkUrl(absolute, true, request.path_without_query, request.alias_source_path,
                       static_cast<int32_t>(request.session_type), base)) {
    return false;
  }
  const std::string query = BuildSessionQuery(reply, false, true);
  reply.dash_location = "<Location>" + base + (numbered ? "/manifest_number.mpd" : "/manifest.mpd");
  if (!query.empty()) reply.dash_location += "?" + query;
  reply.dash_location += "</Location>";
  return true;
}

// Waits for an item someone else produces, answering at once when it is
// ready already (or became ready while the observation was being made).
bool Http2Connection::AwaitCacheItem(RequestPtr waiting, const std::string& key) {
  const uint32_t id = waiting->stream_id;
  CacheItem* item = waiting->item.Get();
  const CacheItemState state = item->GetState();
  if (state == CacheItemState::Ready) return SendReadyItemByWaitState(std::move(waiting));
  if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) {
    return SendErrorReply(*waiting, 500);
  }
  if (!ObserveCacheItem(key, id)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return SendErrorReply(*waiting, 500);
  }
  const CacheItemState now = item->GetState();
  if (now == CacheItemState::Reserved || now == CacheItemState::BeingDownloaded) {
    LogDebug("waiting for updates for cache item key='%s'", key.c_str());
    waiting->cache_key = key;
    Park(std::move(waiting));
    return true;
  }
  UnobserveCacheItem(key, id);
  if (now == CacheItemState::Ready) return SendReadyItemByWaitState(std::move(waiting));
  return SendErrorReply(*waiting, 500);
}

bool Http2Connection::RequestVodItems(RequestPtr reply, const std::string& vod_file, const std::string& source_key,
                                      const std::string& rendition) {
  StreamRequest& request = reply->request;
  const std::string item_path = Utils::StartsWith(vod_file, "./") ? vod_file.substr(2) : vod_file;
  std::string app;
  std::string stream;
  if (!Utils::SplitStreamPath(static_cast<int32_t>(request.session_type), Utils::StripQuery(request.effective_url),
                              app, stream)) {
    return SendErrorReply(*reply, 500);
  }
  int32_t video_index = 0;
  int32_t audio_index = 0;
  if (!ParseVodIndex(request.video_index, video_index) || !ParseVodIndex(request.audio_index, audio_index)) {
    LogVerbose("invalid track index video='%s' audio='%s'", Utils::PrintableName(request.video_index).c_str(),
               Utils::PrintableName(request.audio_index).c_str());
    return SendErrorReply(*reply, 404);
  }
  const std::string name = LastComponent(item_path);
  IVodServices* services = GetVodServices();
  const bool cenc = services != nullptr && services->EnsureStreamProtection(app, stream);
  if (cenc && (name == "playlist.m3u8" || name == "chunk.m3u8" || Utils::EndsWith(name, ".ts") ||
               Utils::EndsWith(name, ".aac") || Utils::EndsWith(name, ".mp3"))) {
    return SendErrorReply(*reply, 403);
  }
  const bool aes128 = !cenc && services != nullptr && services->IsHlsAes128Enabled(app);
  const bool ads = IsVodAdsMarked(*reply);
  const std::string key = MakeVodCacheKey(item_path, video_index, audio_index, !rendition.empty(), cenc, aes128, ads);
  Server* server = worker_ != nullptr ? worker_->GetServer() : nullptr;
  if (cache_ == nullptr || server == nullptr) return SendErrorReply(*reply, 500);
  reply->vod_file = item_path;
  reply->rendition = rendition;
  reply->wait_state = VodWaitState(name);
  if (reply->wait_state == kWaitVodChunk) request.activate_session = true;
  const uint32_t id = reply->stream_id;

  auto observe = [&](RequestPtr waiting) -> bool { return AwaitCacheItem(std::move(waiting), key); };

  // A second pass comes back holding the reserved answer item and the
  // SMIL entries it waited for.
  const bool second_pass = reply->smil_items != nullptr;
  if (!second_pass) {
    reply->item_reserved = false;
    reply->item.Reset(cache_->Find(key));
    if (reply->item) return observe(std::move(reply));
  }
  if (!reply->item) {
    CacheItem* item = nullptr;
    const int reserved = cache_->GetOrReserve(key, &item, false);
    if (reserved == 0 || item == nullptr) {
      LogError("failed to reserve cache item, key=%s", key.c_str());
      return SendErrorReply(*reply, 500);
    }
    reply->item.Reset(item);
    if (reserved == 1) return observe(std::move(reply));
    reply->item_reserved = true;
  }

  const bool remote = !source_key.empty();
  const std::string source = remote ? source_key : VodParentPath(item_path);
  std::shared_ptr<DashSmilInfo> smil;
  const bool manifest = name == "manifest.mpd" || name == "manifest_number.mpd";
  if (second_pass) {
    smil = std::move(reply->smil_items);
  } else if (remote && manifest && Utils::EndsWith(source, ".smil")) {
    // The SMIL file of remote storage is read from its cached copy.
    CacheItemRef cached(cache_->Find(source));
    if (!cached) return SendErrorReply(*reply, 500);
    smil = services == nullptr ? nullptr
                               : services->LoadSmilRenditions(VodRoot{}, cached->GetFragmentPath(0),
                                                              VodParentPath(source) + "/", request.video_index,
                                                              request.audio_index);
    if (smil == nullptr || smil->renditions.empty()) return SendErrorReply(*reply, 404);
  } else if (manifest && Utils::EndsWith(source, ".smil")) {
    std::string directory;
    VodRoot root;
    if (url_mapper_ == nullptr || !url_mapper_->GetLocalDirectory(request.authority, request.effective_url, directory) ||
        !MakeVodRoot(directory, root)) {
      return SendErrorReply(*reply, 404);
    }
    smil = services == nullptr ? nullptr
                               : services->LoadSmilRenditions(root, source, VodParentPath(source) + "/",
                                                              request.video_index, request.audio_index);
    if (smil == nullptr || smil->renditions.empty()) return SendErrorReply(*reply, 404);
  }
  if (remote && smil != nullptr && reply->smil_source_key.empty()) {
    if (!RequestSmilSources(*reply, *smil)) return SendErrorReply(*reply, 500);
    if (!reply->required_items.empty()) {
      reply->smil_items = std::move(smil);
      reply->smil_source_key = source;
      reply->wait_state = kWaitVodItems;
      Park(std::move(reply));
      return true;
    }
  }
  if (!ObserveCacheItem(key, id)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return SendErrorReply(*reply, 500);
  }
  const OriginSettings& origin = request.origin_settings;
  const S3Credentials credentials{origin.aws_access_key_id, origin.aws_secret_access_key, origin.aws_region,
                                  origin.aws_signature_version};
  if (!server->PushTransmuxRequest(source, !source_key.empty(), name, key, video_index, audio_index, rendition, smil,
                                   request.secure_origin, credentials, app, stream, ads)) {
    LogError("failed to push transmux request key='%s'", key.c_str());
    UnobserveCacheItem(key, id);
    return SendErrorReply(*reply, 500);
  }
  // The transmuxer fills or cancels the item from now on.
  reply->item_reserved = false;
  reply->cache_key = key;
  Park(std::move(reply));
  return true;
}

bool Http2Connection::RequestSmilSources(RequestServerReply& reply, const DashSmilInfo& smil) {
  const StreamRequest& request = reply.request;
  if (GetLogLevel() > 2) {
    std::string text = "items required to process request='" + request.path + "'";
    for (const DashSmilRendition& item : smil.renditions) {
      text += "\n f=" + item.file_name + " p=" + item.path + " ai=" + std::to_string(item.audio_index) +
              " vi=" + std::to_string(item.video_index) + " ab=" + std::to_string(item.audio_bitrate) +
              " vb=" + std::to_string(item.video_bitrate);
    }
    LogVerbose("%s", text.c_str());
  }
  for (const DashSmilRendition& entry : smil.renditions) {
    const std::string& path = entry.path;
    if (reply.required_items.count(path) != 0) continue;
    CacheItem* item = nullptr;
    // Sources cached already, or that cannot be reserved, are not waited
    // for: the transmuxer finds them or fails the answer.
    if (cache_->FindOrReserve(path, &item, false) != 2 || item == nullptr) continue;
    CacheItemRef source(item);
    if (!ObserveCacheItem(path, reply.stream_id)) {
      source->SetCanceled(0);
      DropRequiredItems(reply);
      return false;
    }
    LogDebug("InitializeNewCacheItem key='%s'", path.c_str());
    if (!RequestMediaItem(path, request.secure_origin, request.origin_settings)) {
      source->SetCanceled(0);
      UnobserveCacheItem(path, reply.stream_id);
      DropRequiredItems(reply);
      return false;
    }
    reply.required_items.emplace(path, std::move(source));
  }
  return true;
}

void Http2Connection::DropRequiredItems(RequestServerReply& reply) {
  for (const auto& [key, item] : reply.required_items) UnobserveCacheItem(key, reply.stream_id);
  reply.required_items.clear();
}

bool Http2Connection::SendReadyItemByWaitState(RequestPtr reply) {
  switch (reply->wait_state) {
    case kWaitVodItems:
      // Arrivals of the awaited sources are handled where they are
      // notified; nothing else answers this state.
      DropRequiredItems(*reply);
      return SendErrorReply(*reply, 500);
    case kWaitVodMaster:
    case kWaitVodMediaList:
    case kWaitVodSubtitleList:
      return SendVodPlaylistItem(std::move(reply));
    case kWaitOriginPlaylist:
      return SendOriginManifestItem(std::move(reply));
    case kWaitRemoteSource:
      // A remote media file held whole (MP3, AAC): its names are made now.
      return ContinueWithRemoteSource(std::move(reply));
    default:
      if (reply->item && reply->item->GetState() != CacheItemState::Ready) return SendErrorReply(*reply, 500);
      return SendCachedItemReply(*reply, CacheItemRef());
  }
}

bool Http2Connection::SendVodPlaylistItem(RequestPtr reply) {
  StreamRequest& request = reply->request;
  CacheItemRef item = std::move(reply->item);
  if (!item || item->GetState() != CacheItemState::Ready) return SendErrorReply(*reply, 500);
  std::string type = item->GetContentType();
  if (type.empty()) type = request.session_type == 7 ? kDashManifestType : kHlsPlaylistType;
  const int64_t modified = item->GetLastModified();
  const std::string text(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize()));
  const uint32_t width = item->GetWidth();
  const uint32_t height = item->GetHeight();
  const bool subtitles_follow_audio = item->GetSyncedToFmp4AudioChunks() != 0;
  item.Reset();
  const bool playlist = reply->wait_state == kWaitVodMaster || reply->wait_state == kWaitVodMediaList;
  std::string out;
  if (request.session_type == 1) {
    std::string prefix;
    if (reply->wait_state == kWaitVodMaster) {
      const std::string& absolute = GetConfig().GetAbsolutePath();
      if (!absolute.empty()) {
        if (!ResolveChunkUrl(absolute, true, request.path_without_query, request.alias_source_path,
                             static_cast<int32_t>(request.session_type), prefix)) {
          return SendErrorReply(*reply, 500);
        }
        prefix.push_back('/');
      }
    } else {
      request.video_index.clear();
      request.audio_index.clear();
    }
    M3u8PlaylistInfo info;
    if (RewriteM3u8Playlist(text, BuildSessionQuery(*reply, false, true), out, info, request.no_session, prefix) !=
        0) {
      LogVerbose("failed to parse M3U8 playlist:\n%s", text.c_str());
      return SendErrorReply(*reply, 500);
    }
    if (reply->wait_state != kWaitVodMaster && HasVodAdRules(*reply)) {
      if (session_manager_ != nullptr) session_manager_->SetOriginPlaylistKind(request.session_id, 1);
      return StartAdsPlaylist(std::move(reply), std::move(out), width, height, subtitles_follow_audio, type, modified);
    }
  } else if (request.session_type == 7) {
    std::string query = BuildSessionQuery(*reply, true, true);
    if (!query.empty()) query.insert(0, "?");
    // One pass: a query that itself holds the marker is never expanded.
    out = ExpandDashSessionMarkers(text, reply->dash_location, query);
  } else {
    return SendErrorReply(*reply, 500);
  }
  if (session_manager_ != nullptr) session_manager_->SetOriginPlaylistKind(request.session_id, 1);
  LogDebug("parsed playlist:\n%s", out.c_str());
  return SendMemoryReply(*reply, std::move(out), playlist, type, modified > 0 ? static_cast<uint64_t>(modified) : 0);
}

// ClientSession: requests of routes whose origin is a local directory. HLS
// and DASH names under a media file are made by the transmuxer threads and
// waited for in the cache; stored .m3u8/.mpd files are rewritten for the
// viewer; SMIL sets give generated masters; everything else is a plain
// file with byte ranges. No file outside the route's directory is ever
// opened: every path is checked by the resolver after the last rewrite.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <utility>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/net/socket_utils.h"
#include "core/base/logger.h"
#include "core/base/s3_credentials.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/manifest_rewriters.h"
#include "core/http/vod_local_paths.h"
#include "core/http/vod_open_file_cache.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/http_common/http_fields.h"
#include "core/http_common/http_header_writers.h"
#include "core/http_common/http_helpers.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

namespace {

IVodServices*& VodServicesSlot() {
  static IVodServices* services = nullptr;
  return services;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool LastWriteTime(const std::string& path, int64_t& time) { return VodLastWriteTime(path, time); }

std::string ParentPath(const std::string& path) { return VodParentPath(path); }

// What a read-ahead request needs of the viewer's one.
struct RemoteChunkAsk {
  const std::string& item_path;
  const std::string& remote_source;
  int32_t video_index;
  int32_t audio_index;
  const std::string& rendition;
  bool cenc;
  bool aes128;
  bool origin_tls;
  S3Credentials credentials;
  const std::string& app;
  const std::string& stream;
};

// How many chunks after the one a viewer of a remote file asks for are
// queued with it. One is enough to keep the storage busy while the viewer
// reads; two measured no faster with a player reading as fast as it can,
// and cost more when the viewer stops.
constexpr int kRemoteChunksAhead = 1;

// A viewer of a remote file asked for a chunk: the chunks after it that
// are neither made nor on their way are queued now, so that they are
// fetched and made while this one is read.
void ReadAheadRemoteChunks(DataCache* cache, Server* server, const RemoteChunkAsk& ask) {
  const size_t slash = ask.item_path.rfind('/');
  if (slash == std::string::npos) return;
  std::string next_name = ask.item_path.substr(slash + 1);
  for (int ahead = 0; ahead < kRemoteChunksAhead; ++ahead) {
    next_name = NextVodChunkName(next_name);
    if (next_name.empty()) return;
    const std::string next_key = MakeVodCacheKey(ask.item_path.substr(0, slash + 1) + next_name, ask.video_index,
                                                 ask.audio_index, !ask.rendition.empty(), ask.cenc, ask.aes128, false);
    CacheItem* item = nullptr;
    const int reserved = cache->GetOrReserve(next_key, &item, false);
    CacheItemRef held(item);
    if (reserved == 0 || item == nullptr) return;
    if (reserved != 2) continue;
    if (!server->PushTransmuxRequest(ask.remote_source, true, next_name, next_key, ask.video_index, ask.audio_index,
                                     ask.rendition, nullptr, ask.origin_tls, ask.credentials, ask.app, ask.stream,
                                     false, true)) {
      try {
        item->SetCanceled(0);
      } catch (const std::exception&) {
      }
      return;
    }
  }
}

}  // namespace

void SetVodServices(IVodServices* services) { VodServicesSlot() = services; }
IVodServices* GetVodServices() { return VodServicesSlot(); }

void ClientSession::ResetVodState() {
  dash_location_.clear();
  DropRequiredItems();
  vod_request_key_.clear();
  vod_smil_info_.reset();
  // Cleared, not freed: the next request's root is copied into the same storage.
  vod_root_.path.clear();
  vod_root_.real.clear();
}

bool ClientSession::AnswerIfNotModified(const std::string& file) {
  const int64_t since = request_.GetIfModifiedSince();
  if (since <= 0) return false;
  int64_t modified = 0;
  if (!LastWriteTime(file, modified)) return false;
  if (modified > since) return false;
  SendErrorResponse(304);
  return true;
}

void ClientSession::ProcessLocalVodRequest(const std::string& session_param, const std::string& request_path) {
  LogDebug("[CliS::PLR] url='%s'", origin_path_.c_str());
  std::string directory;
  std::string copied;
  const std::string& routed = !rewritten_target_.empty() ? rewritten_target_
                              : !request_url_.empty()    ? request_url_
                                                         : (copied = request_.GetUrl());
  if (shared_.url_mapper == nullptr ||
      !shared_.url_mapper->GetLocalDirectory(request_.host.str(), routed, directory) ||
      !MakeVodRoot(directory, vod_root_)) {
    LogError("local directory of route for url='%s' is not available", Utils::PrintableName(routed).c_str());
    SendErrorResponse(404);
    return;
  }
  std::string path = LocalVodPath(origin_path_);
  if (path.empty()) {
    SendErrorResponse(404);
    return;
  }

  const VodNameClass name_class = ClassifyVodName(path);
  if (name_class == VodNameClass::kSubtitleFmp4Playlist && GetConfig().GetAdvertisingUrl().empty()) {
    SendErrorResponse(404);
    return;
  }
  auto refuse = [&](const std::string& shown) {
    LogVerbose("refused local VOD path='%s' of url='%s'", Utils::PrintableName(shown).c_str(),
               Utils::PrintableName(routed).c_str());
    SendErrorResponse(404);
  };

  std::string real;
  std::string shown;
  if (name_class == VodNameClass::kDashVttSideFile || name_class == VodNameClass::kDashTtmlSideFile) {
    switch (ResolveVodSideFile(vod_root_, path, name_class == VodNameClass::kDashVttSideFile, real, shown)) {
      case VodTarget::kFile:
        if (AnswerIfNotModified(real)) return;
        SendFile(real);
        return;
      case VodTarget::kRefused:
        refuse(shown);
        return;
      default:
        SendErrorResponse(404);
        return;
    }
  }

  if ((name_class == VodNameClass::kMasterPlaylist || name_class == VodNameClass::kMasterFmp4Playlist) &&
      IsSmilUrl(path) && IsRegularFileUnderRoot(vod_root_, ParentPath(path), &real)) {
    SendSmilPlaylist(real, request_path, client_socket_.IsTls(), name_class == VodNameClass::kMasterFmp4Playlist);
    return;
  }
  RewriteVodMediaPath(path, name_class, vod_rendition_);
  if ((name_class == VodNameClass::kDashManifest || name_class == VodNameClass::kDashNumberManifest) &&
      !BuildDashLocation(request_path, name_class == VodNameClass::kDashNumberManifest)) {
    SendErrorResponse(500);
    return;
  }
  VodOpenFile opened;
  switch (ResolveVodTarget(vod_root_, path, name_class != VodNameClass::kPlainFile, real, shown, &opened,
                           ThisThreadVodOpenFileCache())) {
    case VodTarget::kRefused:
      refuse(shown);
      return;
    case VodTarget::kNotFound:
      SendErrorResponse(404);
      return;
    case VodTarget::kMakeItem: {
      if (AnswerIfNotModified(real)) return;
      const int ads = PrepareVodAdRules(path, request_path, false);
      if (ads == 1) return;
      if (ads == 2) {
        SendErrorResponse(404);
        return;
      }
      vod_path_ = path;
      RequestVodItems(path, std::string(), video_index_param_, audio_index_param_, vod_rendition_, request_path_);
      return;
    }
    case VodTarget::kFile:
      break;
  }
  if (!untracked_ && session_type_ == 1 && EndsWith(request_path, ".m3u8")) {
    SendPreTransmuxedPlaylist(name_class == VodNameClass::kMasterPlaylist,
                              name_class == VodNameClass::kMasterFmp4Playlist,
                              name_class == VodNameClass::kMediaPlaylist,
                              name_class == VodNameClass::kSubtitlePlaylist ||
                                  name_class == VodNameClass::kSubtitleFmp4Playlist,
                              opened.real, request_path);
    return;
  }
  if (!untracked_ && session_type_ == 7 && EndsWith(request_path, ".mpd")) {
    SendPreTransmuxedManifest(opened.real, request_path);
    return;
  }
  if (!untracked_ && session_param.empty() && GetConfig().GetSelfRedirectPdSessions()) {
    RedirectWithSessionId();
    return;
  }
  if (session_type_ == 1 || session_type_ == 2 || session_type_ == 7) activate_on_data_ = true;
  const uint64_t size = opened.size;
  const int64_t modified = opened.modified;
  if (opened.shared) {
    const int fd = opened.fd();
    SendOpenedFile(fd, size, modified, opened.real, std::move(opened.shared));
    return;
  }
  const int fd = opened.Release();
  SendOpenedFile(fd, size, modified, opened.real);
}

bool ClientSession::BuildDashLocation(const std::string& request_path, bool numbered) {
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (absolute.empty()) {
    dash_location_.clear();
    return true;
  }
  std::string base;
  if (!ResolveChunkUrl(absolute, client_socket_.IsTls(), request_path, unaliased_path_,
                       static_cast<int32_t>(session_type_), base)) {
    return false;
  }
  const std::string query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
  dash_location_ = "<Location>" + base + (numbered ? "/manifest_number.mpd" : "/manifest.mpd");
  if (!query.empty()) dash_location_ += "?" + query;
  dash_location_ += "</Location>";
  return true;
}

void ClientSession::RedirectWithSessionId() {
  // Relative: the viewer comes back by the address it used, whatever NAT
  // or proxy stands between.
  const std::string location = SessionRedirectLocation(request_.url.view(), session_id_);
  LogDebug("redirecting to url='%s'", location.c_str());
  response_header_.clear();
  response_header_.append("HTTP/1.1 302 Found\r\n");
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Location: ", location);
  response_header_.append("Content-Length: 0\r\nConnection: close\r\n");
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  body_ = nullptr;
  body_size_ = body_sent_ = 0;
  keep_alive_ = false;
  LogVerbose("client s=%d response:\n%s", client_socket_.GetDescriptor(), response_header_.c_str());
  state_ = kStateSendResponse;
  activate_on_data_ = false;
  access_log_entry_.SetStatus(302);
  WaitWritable(client_socket_, false);
  send_resp_to_client();
}

void ClientSession::SendPlaylist(std::string body, const char* content_type, int64_t last_modified) {
  state_ = kStateSendResponse;
  access_log_entry_.SetStatus(200);
  // Written at once: the socket is armed for writing only when it cannot
  // take the whole answer now (two interest changes per list otherwise).
  const Config& config = GetConfig();
  response_header_.clear();
  response_header_.append("HTTP/1.1 200 OK\r\n");
  AppendServerLine(response_header_);
  AppendDateLine(response_header_);
  AppendHeaderLine(response_header_, "Content-Type: ", content_type);
  AppendHeaderLine(response_header_, "Content-Length: ", static_cast<uint64_t>(body.size()));
  AppendHeaderLine(response_header_, "Cache-Control: ", config.GetPlaylistCacheControl());
  if (config.GetEnableImsProcessing() && last_modified != 0) {
    AppendHeaderLine(response_header_, "Last-Modified: ", FormatHttpDate(static_cast<time_t>(last_modified)));
  }
  WriteCorsHeaders(response_header_, request_.origin.data, request_.origin.length);
  WriteConnectionHeader(response_header_, keep_alive_);
  response_header_.append("\r\n");
  response_header_sent_ = 0;
  body_sent_ = 0;
  body_offset_ = 0;
  if (request_method_ != kMethodGet) {
    response_body_.clear();
    body_ = nullptr;
    body_size_ = 0;
  } else if (body.size() >= 66560) {
    response_body_ = std::move(body);
    body_ = response_body_.data();
    body_size_ = response_body_.size();
  } else {
    // A short body travels with the header in one write.
    response_header_.append(body);
    response_body_.clear();
    body_ = nullptr;
    body_size_ = 0;
  }
  LogVerbose("client s=%d response (playlist):\n%s%s", client_socket_.GetDescriptor(), response_header_.c_str(),
             response_body_.c_str());
  send_resp_to_client();
}

bool ClientSession::LoadPreTransmuxedFile(const std::string& file, std::string& text, int64_t& modified) {
  if (!Utils::ReadTextFile(file, &text)) {
    LogError("failed to load pre-transmuxed file='%s'", file.c_str());
    SendErrorResponse(500);
    return false;
  }
  if (!LastWriteTime(file, modified)) {
    LogError("failed to get last write time for '%s'", file.c_str());
    SendErrorResponse(500);
    return false;
  }
  return true;
}

void ClientSession::SendPreTransmuxedPlaylist(bool master, bool master_fmp4, bool media, bool subtitle,
                                              const std::string& file, const std::string& request_path) {
  if (master || master_fmp4 || media || subtitle) {
    const int ads = PrepareVodAdRules(file, request_path, true);
    if (ads == 1) return;
    if (ads == 2) {
      SendErrorResponse(404);
      return;
    }
  }
  std::string text;
  int64_t modified = 0;
  if (!LoadPreTransmuxedFile(file, text, modified)) return;
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if ((master || master_fmp4) && !absolute.empty()) {
    if (!ResolveChunkUrl(absolute, client_socket_.IsTls(), request_.GetUrl(), unaliased_path_,
                         static_cast<int32_t>(session_type_), prefix)) {
      SendErrorResponse(500);
      return;
    }
    prefix.push_back('/');
  }
  const std::string query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
  std::string out;
  M3u8PlaylistInfo info;
  if (RewriteM3u8Playlist(text, query, out, info, untracked_, prefix) != 0) {
    LogVerbose("failed to parse M3U8 playlist:\n%s", text.c_str());
    SendErrorResponse(500);
    return;
  }
  if (shared_.session_manager != nullptr) shared_.session_manager->SetOriginPlaylistKind(session_id_, 1);
  VodListPicture picture;
  if (!ads_context_.ad_rules.empty() && PrepareVodListAds(ads_context_.hls_context, out, master, master_fmp4,
                                                          media || subtitle, request_path, picture)) {
    StartAdsPlaylist(std::move(out), picture.width, picture.height, picture.audio_only, modified);
    return;
  }
  SendPlaylist(std::move(out), "application/vnd.apple.mpegurl", modified);
}

void ClientSession::SendPreTransmuxedManifest(const std::string& file, const std::string& request_path) {
  std::string text;
  int64_t modified = 0;
  if (!LoadPreTransmuxedFile(file, text, modified)) return;
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (!absolute.empty() && !ResolveChunkUrl(absolute, client_socket_.IsTls(), request_.GetUrl(), unaliased_path_,
                                            static_cast<int32_t>(session_type_), prefix)) {
    SendErrorResponse(500);
    return;
  }
  const size_t slash = request_path.rfind('/');
  if (slash == std::string::npos) {
    SendErrorResponse(500);
    return;
  }
  const std::string query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
  // Without an absolute base the manifest keeps its own Location: a bare
  // "/manifest.mpd" would send a player that follows it to the server root.
  const std::string location = prefix.empty() ? std::string() : prefix + request_path.substr(slash) + "?" + query;
  dash_location_ = location;
  std::string out;
  MpdManifestInfo info;
  if (!RewriteMpdManifest(text.data(), text.size(), query, location, out, info)) {
    SendErrorResponse(500);
    return;
  }
  if (shared_.session_manager != nullptr) shared_.session_manager->SetOriginPlaylistKind(session_id_, 1);
  SendPlaylist(std::move(out), "application/dash+xml", modified);
}

void ClientSession::SendSmilPlaylist(const std::string& smil_path, const std::string& request_path, bool tls,
                                     bool fmp4) {
  const std::string session_id = untracked_ ? std::string() : std::to_string(session_id_);
  int32_t video_index = -1;
  int32_t audio_index = -1;
  if (!video_index_param_.empty() && !ParseVodIndex(video_index_param_, video_index)) {
    SendErrorResponse(404);
    return;
  }
  if (!audio_index_param_.empty() && !ParseVodIndex(audio_index_param_, audio_index)) {
    SendErrorResponse(404);
    return;
  }
  std::string base;
  std::string directory;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  const size_t slash = request_path.rfind('/');
  if (!absolute.empty() && slash != std::string::npos) {
    directory = request_path.substr(0, slash + 1);
    base = (tls ? "https://" : "http://") + absolute;
  }
  IVodServices* services = GetVodServices();
  std::string out;
  if (services == nullptr ||
      !services->MakeSmilHlsPlaylist(vod_root_, fmp4, smil_path, base, directory, out, session_id, auth_sign_,
                                     video_index, audio_index, request_params_)) {
    LogVerbose("failed to process smil file='%s'", smil_path.c_str());
    SendErrorResponse(500);
    return;
  }
  SetResponseBody(std::move(out));
  SendResponse(true, "application/vnd.apple.mpegurl", nullptr, 0, 200, std::string());
}

uint32_t ClientSession::VodWaitStateFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "playlist.m3u8" || name == "playlist_fmp4.m3u8" || name == "manifest.mpd" ||
      name == "manifest_number.mpd") {
    return kStateWaitMasterPlaylist;
  }
  if (name == "chunk.m3u8" || name == "audio.m3u8" || name == "video.m3u8") return kStateWaitMediaPlaylist;
  // A language's list carries its code in front ("fresubtitle.m3u8").
  if (EndsWith(name, "subtitle.m3u8") || EndsWith(name, "subtitle_fmp4.m3u8")) return kStateWaitSubtitlePlaylist;
  activate_on_data_ = true;
  return kStateWaitChunkItem;
}

// Waits for the answer item, at once continuing when it is ready already.
void ClientSession::ObserveVodItem(const std::string& key, const std::string& path) {
  state_ = VodWaitStateFor(path);
  WaitClosed(client_socket_);
  if (m_cache_item->GetState() == CacheItemState::Ready) {
    OnCacheItemUpdated(key, 0);
    return;
  }
  if (!worker_->AddObserver(key, this)) {
    SendErrorResponse(500);
    return;
  }
  observed_item_key_ = key;
  if (m_cache_item->GetState() == CacheItemState::Ready || m_cache_item->GetState() == CacheItemState::Canceled) {
    OnCacheItemUpdated(key, 0);
  }
}

void ClientSession::RequestVodItems(const std::string& path, const std::string& remote_source,
                                    const std::string& video_text, const std::string& audio_text,
                                    const std::string& rendition, const std::string& request_path) {
  const std::string item_path = Utils::StartsWith(path, "./") ? path.substr(2) : path;
  std::string app;
  std::string stream;
  const std::string& split_from = rewritten_target_.empty() ? request_path : rewritten_target_;
  if (!Utils::SplitStreamPath(static_cast<int32_t>(session_type_), split_from, app, stream)) {
    SendErrorResponse(500);
    return;
  }
  int32_t video_index = 0;
  int32_t audio_index = 0;
  if (!ParseVodIndex(video_text, video_index) || !ParseVodIndex(audio_text, audio_index)) {
    LogVerbose("invalid track index video='%s' audio='%s'", Utils::PrintableName(video_text).c_str(),
               Utils::PrintableName(audio_text).c_str());
    SendErrorResponse(404);
    return;
  }
  const size_t slash = item_path.rfind('/');
  const std::string name = slash == std::string::npos ? item_path : item_path.substr(slash + 1);
  IVodServices* services = GetVodServices();
  const bool cenc = services != nullptr && services->EnsureStreamProtection(app, stream);
  if (cenc && (name == "playlist.m3u8" || name == "chunk.m3u8" || EndsWith(name, ".ts") || EndsWith(name, ".aac") ||
               EndsWith(name, ".mp3"))) {
    SendErrorResponse(403);
    return;
  }
  const bool aes128 = !cenc && services != nullptr && services->IsHlsAes128Enabled(app);
  const std::string key =
      MakeVodCacheKey(item_path, video_index, audio_index, !rendition.empty(), cenc, aes128, ads_context_.ads_marked);
  DataCache* cache = shared_.data_cache;
  Server* server = worker_->GetServer();
  if (cache == nullptr || server == nullptr) {
    SendErrorResponse(500);
    return;
  }
  // The second pass of a remote SMIL manifest still holds the answer item
  // it reserved before its rendition files were fetched.
  const bool second_pass = !remote_source.empty() && vod_smil_info_ != nullptr;
  S3Credentials credentials{origin_settings_.aws_access_key_id, origin_settings_.aws_secret_access_key,
                            origin_settings_.aws_region, origin_settings_.aws_signature_version};
  const auto read_ahead = [&] {
    if (remote_source.empty()) return;
    ReadAheadRemoteChunks(cache, server,
                         RemoteChunkAsk{item_path, remote_source, video_index, audio_index, rendition, cenc, aes128,
                                        origin_tls_, credentials, app, stream});
  };
  if (!second_pass) {
    ReleaseCacheItem();
    if (CacheItem* found = cache->Find(key)) {
      SetCacheItem(found, false);
      read_ahead();
      ObserveVodItem(key, item_path);
      return;
    }
    CacheItem* item = nullptr;
    const int reserved = cache->GetOrReserve(key, &item, false);
    if (reserved == 0 || item == nullptr) {
      SendErrorResponse(500);
      return;
    }
    if (reserved == 1) {
      SetCacheItem(item, false);
      const CacheItemState state = item->GetState();
      if (state == CacheItemState::Fragmented || state == CacheItemState::Canceled) {
        SendErrorResponse(500);
        return;
      }
      read_ahead();
      ObserveVodItem(key, item_path);
      return;
    }
    SetCacheItem(item, true);
    if (!worker_->AddObserver(key, this)) {
      SendErrorResponse(500);
      return;
    }
    observed_item_key_ = key;
  }
  const std::string source = remote_source.empty() ? ParentPath(item_path) : remote_source;
  std::shared_ptr<DashSmilInfo> smil;
  const bool manifest = name == "manifest.mpd" || name == "manifest_number.mpd";
  if (second_pass) {
    smil = std::move(vod_smil_info_);
  } else if (manifest && EndsWith(source, ".smil")) {
    std::string smil_file = source;
    if (!remote_source.empty()) {
      // Read from the cached copy of the storage's SMIL file.
      CacheItem* cached = cache->Find(source);
      const bool readable = cached != nullptr && cached->IsFragmented() && cached->IsFragmentAvailable(0);
      smil_file = readable ? cached->GetFragmentPath(0) : std::string();
      if (cached != nullptr) cached->Release();
      if (smil_file.empty()) {
        SendErrorResponse(500);
        return;
      }
    }
    smil = services == nullptr ? nullptr
                               : services->LoadSmilRenditions(remote_source.empty() ? vod_root_ : VodRoot{}, smil_file,
                                                              ParentPath(source) + "/", video_text, audio_text);
    if (smil == nullptr || smil->renditions.empty()) {
      SendErrorResponse(404);
      return;
    }
  }
  if (!remote_source.empty() && smil != nullptr && vod_request_key_.empty()) {
    if (!RequestSmilSources(*smil)) {
      SendErrorResponse(500);
      return;
    }
    if (!required_items_.empty()) {
      state_ = kStateWaitVodItems;
      vod_smil_info_ = std::move(smil);
      vod_request_key_ = source;
      WaitClosed(client_socket_);
      return;
    }
  }
  if (!server->PushTransmuxRequest(source, !remote_source.empty(), name, key, video_index, audio_index, rendition,
                                   smil, origin_tls_, credentials, app, stream, false)) {
    SendErrorResponse(500);
    return;
  }
  // The transmuxer fills or cancels the item from now on.
  cache_item_reserved_ = false;
  if (smil == nullptr) read_ahead();
  state_ = VodWaitStateFor(item_path);
  WaitClosed(client_socket_);
}

// A generated playlist or manifest is ready: rewritten for this viewer.
void ClientSession::AnswerVodPlaylist() {
  const uint32_t waited = state_;
  StopObservingCacheItem();
  CacheItem* item = m_cache_item;
  const std::string text(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize()));
  const int64_t modified = item->GetLastModified();
  std::string out;
  const char* type = nullptr;
  if (session_type_ == 1) {
    int32_t video_index = 0;
    int32_t audio_index = 0;
    std::string prefix;
    if (state_ == kStateWaitMasterPlaylist) {
      ParseVodIndex(video_index_param_, video_index);
      ParseVodIndex(audio_index_param_, audio_index);
      const std::string& absolute = GetConfig().GetAbsolutePath();
      if (!absolute.empty()) {
        if (!ResolveChunkUrl(absolute, client_socket_.IsTls(), request_.GetUrl(), unaliased_path_,
                             static_cast<int32_t>(session_type_), prefix)) {
          SendErrorResponse(500);
          return;
        }
        prefix.push_back('/');
      }
    }
    const std::string query =
        MakeSessionQuery(session_id_, auth_sign_, static_cast<uint32_t>(video_index),
                         static_cast<uint32_t>(audio_index), false, true, untracked_, request_params_);
    M3u8PlaylistInfo info;
    if (RewriteM3u8Playlist(text, query, out, info, untracked_, prefix) != 0) {
      LogVerbose("failed to parse M3U8 playlist:\n%s", text.c_str());
      SendErrorResponse(500);
      return;
    }
    if (shared_.session_manager != nullptr) shared_.session_manager->SetOriginPlaylistKind(session_id_, 1);
    type = "application/vnd.apple.mpegurl";
    if ((waited == kStateWaitMediaPlaylist || waited == kStateWaitSubtitlePlaylist) && !ads_context_.ad_rules.empty()) {
      StartAdsPlaylist(std::move(out), item->GetWidth(), item->GetHeight(), item->GetSyncedToFmp4AudioChunks() != 0,
                       modified);
      return;
    }
    LogDebug("parsed playlist:\n%s", out.c_str());
  } else if (session_type_ == 7) {
    std::string query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, true, true, untracked_, request_params_);
    if (!query.empty()) query.insert(0, "?");
    out = ExpandDashSessionMarkers(text, dash_location_, query);
    type = "application/dash+xml";
    if (shared_.session_manager != nullptr) shared_.session_manager->SetOriginPlaylistKind(session_id_, 1);
    LogDebug("parsed playlist:\n%s", out.c_str());
  } else {
    SendErrorResponse(500);
    return;
  }
  SendPlaylist(std::move(out), type, modified);
}

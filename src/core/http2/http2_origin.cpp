// Edge mode over HTTP/2: a stream never reads an origin itself. An origin
// object is looked up in the shared cache under the same key HTTP/1.x
// viewers use; when nobody holds it, it is reserved and a DownloaderSession
// on this worker fetches it, and every stream waiting on the key follows
// the item as it grows. Playlists and manifests wait until their item is
// whole, then are rewritten for the viewer (its session id and signature in
// every entry).
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/downloader_session.h"
#include "core/http/origin_playlist.h"
#include "core/http/origin_requests.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr int32_t kWaitOriginObject = 10;

}  // namespace

bool Http2Connection::ProcessOriginRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  if (IsUnsafeOriginPath(request.origin_path)) {
    LogVerbose("refused origin path='%s'", Utils::PrintableName(request.origin_path).c_str());
    return SendErrorReply(*reply, 404);
  }
  if (cache_ == nullptr || worker_ == nullptr) return ReferToHttp11(*reply);
  request.origin_request = true;
  const int32_t interval = request.origin_settings.playlist_caching_interval;
  std::string key = MakeOriginCacheKey(request.origin_base, request.origin_path, request.session_type, true);
  const bool playlist = IsOriginPlaylist(key, "application/octet-stream");
  if (playlist) {
    // A stream never asks the origin itself, so even an uncached playlist
    // goes through an item: without an interval each second has its own,
    // which keeps a live playlist fresh; -1 keeps one for good (VOD).
    const std::string directives = BlockingReloadDirectives(request.origin_path);
    if (!directives.empty()) {
      key.append(directives);
    } else if (interval != -1) {
      const int64_t now = current_time_;
      const int64_t bucket = interval > 0 ? now - now % interval : now;
      key.push_back('.');
      key.append(std::to_string(bucket));
    }
    reply->wait_state = kWaitOriginPlaylist;
    // As over HTTP/1.x: a list the route does not cache counts its viewer.
    if (interval == 0) request.activate_session = true;
  } else {
    // Objects other than playlists keep the marker-stripped form only when
    // playlists are cached, as on HTTP/1.x.
    if (interval == 0) key = MakeOriginCacheKey(request.origin_base, request.origin_path, request.session_type, false);
    request.activate_session = true;
    reply->wait_state = kWaitOriginObject;
  }
  LogDebug("[H2C::POR] r='%s%s' st=%d cu='%s'", request.origin_base.c_str(), request.origin_path.c_str(),
           static_cast<int>(request.session_type), key.c_str());
  CacheItem* item = nullptr;
  const int reserved = cache_->GetOrReserve(key, &item, false);
  if (reserved == 0 || item == nullptr) return SendErrorReply(*reply, 500);
  reply->item.Reset(item);
  if (reserved == 2) {
    if (!ObserveOrFail(*reply, key)) return true;
    if (!StartOriginDownload(*reply, item)) {
      UnobserveCacheItem(key, reply->stream_id);
      return SendErrorReply(*reply, 500);
    }
    reply->cache_key = key;
    Park(std::move(reply));
    return true;
  }
  const auto answer_now = [&](CacheItemState state) {
    if (state == CacheItemState::Ready) return SendReadyItemByWaitState(std::move(reply));
    if (state == CacheItemState::BeingDownloaded && !playlist) return SendReadyCacheItem(std::move(reply));
    return SendErrorReply(*reply, 500);
  };
  const CacheItemState state = item->GetState();
  const bool wait = state == CacheItemState::Reserved || (playlist && state == CacheItemState::BeingDownloaded);
  if (!wait) return answer_now(state);
  if (!ObserveOrFail(*reply, key)) return true;
  // Read again: a change before the observer was in place is not lost.
  const CacheItemState now = item->GetState();
  if (now == CacheItemState::Reserved || (playlist && now == CacheItemState::BeingDownloaded)) {
    reply->cache_key = key;
    Park(std::move(reply));
    return true;
  }
  UnobserveCacheItem(key, reply->stream_id);
  return answer_now(now);
}

bool Http2Connection::StartOriginDownload(RequestServerReply& reply, CacheItem* item) {
  const StreamRequest& request = reply.request;
  const bool playlist = reply.wait_state == kWaitOriginPlaylist;
  const int32_t interval = request.origin_settings.playlist_caching_interval;
  int32_t kind = static_cast<int32_t>(CacheItemKind::Vod);
  int32_t lifetime = 0;
  if (playlist) {
    if (interval != -1) {
      kind = static_cast<int32_t>(CacheItemKind::Live);
      lifetime = (interval > 0 ? interval : 0) + 2;
    }
  } else if (!request.origin_settings.force_caching_as_vod) {
    kind = session_manager_ != nullptr && request.session_id != 0
               ? session_manager_->GetOriginPlaylistKind(request.session_id)
               : 0;
  }
  std::string stored;
  if (session_manager_ != nullptr && request.session_id != 0) {
    stored = session_manager_->GetOriginPlaylistParams(request.session_id);
  }
  const std::string url = AdjustOriginUrl(request.origin_path, request.session_type, stored);
  // The download owns one reference; the stream keeps its own.
  item->AddReference();
  auto* download = new DownloaderSession(
      current_time_, item, &worker_->GetSessions(), selector_, request.authority, request.effective_url,
      request.client_address, cache_, static_cast<int>(request.session_type), kind,
      playlist ? lifetime
      : kind == static_cast<int32_t>(CacheItemKind::Live) ? static_cast<int32_t>(kDefaultLiveCacheTimeout)
                                                          : 0,
      request.route_origin_id != 0 ? url_mapper_ : nullptr, request.route_origin_id);
  if (playlist) download->SetMaxObjectSize(GetConfig().GetMaxOriginPlaylistSize());
  download->BuildOriginRequest(request.origin_base, url);
  if (!download->ConnectOrigin(request.secure_origin)) {
    // Its destructor cancels the item for every stream waiting on it.
    delete download;
    return false;
  }
  return true;
}

bool Http2Connection::SendOriginManifestItem(RequestPtr reply) {
  StreamRequest& request = reply->request;
  CacheItemRef item = std::move(reply->item);
  if (!item || item->GetState() != CacheItemState::Ready) return SendErrorReply(*reply, 500);
  const std::string content_type = item->GetContentType();
  const int64_t modified = item->GetLastModified();
  const std::string text(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize()));
  item.Reset();
  const int type = GetOriginPlaylistType(Utils::StripQuery(request.origin_path),
                                         content_type.empty() ? std::string("application/octet-stream") : content_type);
  const Config& config = GetConfig();
  OriginPlaylistViewer viewer;
  viewer.sessions = session_manager_;
  viewer.session_id = request.session_id;
  viewer.keep_query = request.no_session;
  viewer.signature = request.signature;
  viewer.origin = request.origin_base;
  viewer.origin_path = request.origin_path;
  viewer.absolute_url = request.absolute_url;
  viewer.origin_tls = request.secure_origin;
  if (type == 1) {
    viewer.hls_query = BuildSessionQuery(*reply, false, !request.no_session);
    if (!config.GetAbsolutePath().empty() &&
        !ResolveChunkUrl(config.GetAbsolutePath(), true, request.effective_url, request.alias_source_path,
                         static_cast<int32_t>(request.session_type), viewer.hls_prefix)) {
      return SendErrorReply(*reply, 500);
    }
  } else if (type == 7) {
    if (!config.GetAbsolutePath().empty() || request.session_id != 0) {
      viewer.dash_location = "https://";
      viewer.dash_location.append(config.GetAbsolutePath().empty() ? request.authority : config.GetAbsolutePath());
      viewer.dash_location.append(Utils::StripQuery(request.effective_url));
    }
    if (!viewer.dash_location.empty() || request.session_id != 0 || !request.signature.empty()) {
      viewer.dash_query = BuildSessionQuery(*reply, false, true);
    }
  }
  std::string out;
  const char* out_type = "application/vnd.apple.mpegurl";
  const int status = RewriteOriginPlaylist(text.data(), text.size(), type, viewer, out, out_type);
  if (status != 0) return SendErrorReply(*reply, static_cast<uint16_t>(status));
  return SendMemoryReply(*reply, std::move(out), true, out_type, modified > 0 ? static_cast<uint64_t>(modified) : 0);
}

// Edge mode over HTTP/2: a stream never reads an origin itself. An origin
// object is looked up in the shared cache under the same key HTTP/1.x
// viewers use; when nobody holds it, it is reserved and a DownloaderSession
// on this worker fetches it, and every stream waiting on the key follows
// the item as it grows. Playlists, which are rewritten per viewer, are
// still answered over HTTP/1.1.
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/downloader_session.h"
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
  const int32_t interval = request.origin_settings.playlist_caching_interval;
  const std::string key = MakeOriginCacheKey(request.origin_base, request.origin_path, request.session_type,
                                             interval != 0);
  if (IsOriginPlaylist(key, "application/octet-stream") || cache_ == nullptr || worker_ == nullptr) {
    return ReferToHttp11(*reply);
  }
  LogDebug("[H2C::POR] r='%s%s' st=%d cu='%s'", request.origin_base.c_str(), request.origin_path.c_str(),
           static_cast<int>(request.session_type), key.c_str());
  request.activate_session = true;
  reply->wait_state = kWaitOriginObject;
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
  switch (item->GetState()) {
    case CacheItemState::Ready:
      return SendReadyItemByWaitState(std::move(reply));
    case CacheItemState::BeingDownloaded:
      return SendReadyCacheItem(std::move(reply));
    case CacheItemState::Reserved:
      if (!ObserveOrFail(*reply, key)) return true;
      // Read again: a change before the observer was in place is not lost.
      if (item->GetState() == CacheItemState::Reserved) {
        reply->cache_key = key;
        Park(std::move(reply));
        return true;
      }
      UnobserveCacheItem(key, reply->stream_id);
      return item->GetState() == CacheItemState::BeingDownloaded ? SendReadyCacheItem(std::move(reply))
             : item->GetState() == CacheItemState::Ready         ? SendReadyItemByWaitState(std::move(reply))
                                                                  : SendErrorReply(*reply, 500);
    default:
      return SendErrorReply(*reply, 500);
  }
}

bool Http2Connection::StartOriginDownload(RequestServerReply& reply, CacheItem* item) {
  const StreamRequest& request = reply.request;
  int32_t kind = static_cast<int32_t>(CacheItemKind::Vod);
  if (!request.origin_settings.force_caching_as_vod) {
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
      kind == static_cast<int32_t>(CacheItemKind::Live) ? static_cast<int32_t>(kDefaultLiveCacheTimeout) : 0,
      request.route_origin_id != 0 ? url_mapper_ : nullptr, request.route_origin_id);
  download->BuildOriginRequest(request.origin_base, url);
  if (!download->ConnectOrigin(request.secure_origin)) {
    // Its destructor cancels the item for every stream waiting on it.
    delete download;
    return false;
  }
  return true;
}

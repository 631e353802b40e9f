// VOD from remote storage over HTTP/2, as over HTTP/1.x: files answered
// from the cached object through the fragment windows, generated names
// made by the transmuxers once their media file is cached. Fetches go
// through the media cache manager with the route's S3 settings.
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/vod_local_paths.h"
#include "core/http2/http2_connection.h"
#include "core/seams/media_fragment_requests.h"

namespace {

constexpr int32_t kWaitRemoteProgressive = 5;
constexpr int32_t kWaitRemoteSource = 7;

bool IsWholeFileName(const std::string& key) {
  return Utils::EndsWith(key, ".mp3") || Utils::EndsWith(key, ".aac");
}

}  // namespace

bool Http2Connection::ObserveOrFail(RequestServerReply& reply, const std::string& key) {
  if (ObserveCacheItem(key, reply.stream_id)) return true;
  LogError("failed to add observer for key=%s", key.c_str());
  SendErrorReply(reply, 500);
  return false;
}

bool Http2Connection::ProcessRemoteVodRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  const std::string path = Utils::StripQuery(request.origin_path);
  // The storage would resolve these itself, outside the route's prefix and
  // with the route's keys: nothing is fetched or cached for them.
  if (!IsContainedRemoteVodPath(path)) {
    LogVerbose("refused remote VOD path='%s'", Utils::PrintableName(path).c_str());
    return SendErrorReply(*reply, 404);
  }
  std::string key = request.origin_base + path;
  const VodNameClass name_class = ClassifyVodName(key);
  if (name_class == VodNameClass::kDashVttSideFile || name_class == VodNameClass::kDashTtmlSideFile) {
    std::string base = key.substr(0, key.rfind('/'));
    // Only a SMIL rendition names its side file on the storage.
    if (!StripSmilFromUrl(base)) return SendErrorReply(*reply, 404);
    request.session_type = 7;
    return ProcessRemoteFile(std::move(reply), base);
  }
  if (request.session_type == 2) return ProcessRemoteFile(std::move(reply), key);

  if (name_class == VodNameClass::kSubtitleFmp4Playlist) return SendErrorReply(*reply, 404);
  const bool master = name_class == VodNameClass::kMasterPlaylist || name_class == VodNameClass::kMasterFmp4Playlist;
  const bool manifest = name_class == VodNameClass::kDashManifest || name_class == VodNameClass::kDashNumberManifest;
  if (manifest && !SetDashLocation(*reply, name_class == VodNameClass::kDashNumberManifest)) {
    return SendErrorReply(*reply, 500);
  }
  // A master or manifest of a SMIL set kept on the storage waits for the
  // SMIL file itself (its name without the "smil:" form) as its source.
  bool smil_set = false;
  if (master || manifest) {
    std::string smil = key;
    if (IsSmilUrl(smil)) {
      key = std::move(smil);
      smil_set = true;
    }
  }
  std::string rendition;
  if (name_class == VodNameClass::kFmp4Segment) {
    StripSmilFromUrl(key);
  } else if (!master && !manifest) {
    MapSmilUrlToMediaUrl(key, rendition);
  }
  // A SMIL rendition token decodes to a path of its own ("_" for "/"):
  // it must stay under the route's prefix as well.
  if (!IsContainedRemoteVodPath(key.substr(request.origin_base.size()))) {
    LogVerbose("refused remote VOD path='%s'", Utils::PrintableName(key).c_str());
    return SendErrorReply(*reply, 404);
  }
  if (!smil_set) {
    switch (PrepareVodAds(*reply, key, false)) {
      case 0:
        break;
      case 1:
        return WaitForSessionRulesRequest(std::move(reply), true);
      default:
        return SendErrorReply(*reply, 404);
    }
  }
  LogDebug("origin_host='%s' origin_url='%s'", request.origin_base.c_str(), request.origin_path.c_str());
  const size_t slash = key.rfind('/');
  if (slash == std::string::npos) return SendErrorReply(*reply, 404);
  const std::string source = key.substr(0, slash);
  if (cache_ == nullptr) return SendErrorReply(*reply, 500);
  reply->vod_file = key;
  reply->rendition = rendition;
  CacheItem* item = nullptr;
  const int reserved = cache_->GetOrReserve(source, &item, false);
  if (reserved == 0 || item == nullptr) {
    LogError("failed to reserve cache item='%s'", source.c_str());
    return SendErrorReply(*reply, 500);
  }
  reply->item.Reset(item);
  reply->item_reserved = reserved == 2;
  if (reserved == 2) {
    if (!ObserveOrFail(*reply, source)) return true;
    if (!RequestMediaItem(source, request.secure_origin, request.origin_settings)) {
      UnobserveCacheItem(source, reply->stream_id);
      return SendErrorReply(*reply, 500);
    }
    // The manager fills or cancels the item from now on.
    reply->item_reserved = false;
    reply->wait_state = kWaitRemoteSource;
    reply->cache_key = source;
    Park(std::move(reply));
    return true;
  }
  auto ready = [&] {
    const CacheItemState state = item->GetState();
    return state == CacheItemState::Fragmented || state == CacheItemState::Ready;
  };
  if (!ready()) {
    if (!ObserveOrFail(*reply, source)) return true;
    if (!ready()) {
      reply->wait_state = kWaitRemoteSource;
      reply->cache_key = source;
      Park(std::move(reply));
      return true;
    }
    UnobserveCacheItem(source, reply->stream_id);
  }
  return ContinueWithRemoteSource(std::move(reply));
}

bool Http2Connection::ContinueWithRemoteSource(RequestPtr reply) {
  if (!reply->item) return SendErrorReply(*reply, 500);
  CacheItem* item = reply->item.Get();
  const std::string source = item->GetKey();
  const std::string file = reply->vod_file;
  const std::string rendition = reply->rendition;
  if (Utils::EndsWith(source, ".smil")) {
    // Only the first fragment of a SMIL file is read: sets are small.
    if (!item->IsFragmented()) return SendErrorReply(*reply, 500);
    if (!item->IsFragmentAvailable(0)) {
      if (!ObserveOrFail(*reply, source)) return true;
      if (!item->IsFragmentAvailable(0)) {
        reply->wait_state = kWaitRemoteSource;
        reply->cache_key = source;
        Park(std::move(reply));
        return true;
      }
      UnobserveCacheItem(source, reply->stream_id);
    }
    const VodNameClass name_class = ClassifyVodName(file);
    if (name_class == VodNameClass::kMasterPlaylist || name_class == VodNameClass::kMasterFmp4Playlist) {
      const std::string smil_file = item->GetFragmentPath(0);
      reply->item.Reset();
      return SendSmilPlaylist(std::move(reply), VodRoot{}, smil_file,
                              name_class == VodNameClass::kMasterFmp4Playlist);
    }
  }
  reply->item.Reset();
  return RequestVodItems(std::move(reply), file, source, rendition);
}

bool Http2Connection::ProcessRemoteFile(RequestPtr reply, const std::string& key) {
  StreamRequest& request = reply->request;
  if (request.session_type == 2 && !GetConfig().GetEnablePdForRemoteVod() && !IsWholeFileName(key)) {
    LogVerbose("PD sessions using remote VOD storage are not enabled");
    return SendErrorReply(*reply, 500);
  }
  if (cache_ == nullptr) return SendErrorReply(*reply, 500);
  request.activate_session = true;
  if (request.session_type == 2) reply->wait_state = kWaitRemoteProgressive;
  const uint32_t id = reply->stream_id;
  // Answers once the item holds bytes; false when it is still coming.
  auto answer_now = [&](bool& sent) {
    const CacheItemState state = reply->item->GetState();
    if (state == CacheItemState::Fragmented) {
      sent = SendFragmentedItemReply(std::move(reply), std::string());
      return true;
    }
    if (state == CacheItemState::Ready) {
      sent = SendReadyItemByWaitState(std::move(reply));
      return true;
    }
    return false;
  };
  bool sent = true;
  reply->item.Reset(cache_->Find(key));
  if (!reply->item) {
    CacheItem* item = nullptr;
    const int reserved = cache_->GetOrReserve(key, &item, false);
    if (reserved == 0 || item == nullptr) return SendErrorReply(*reply, 500);
    reply->item.Reset(item);
    if (reserved == 2) {
      reply->item_reserved = true;
      if (!ObserveOrFail(*reply, key)) return true;
      if (!RequestMediaItem(key, request.secure_origin, request.origin_settings)) {
        UnobserveCacheItem(key, id);
        return SendErrorReply(*reply, 500);
      }
      reply->item_reserved = false;
      reply->cache_key = key;
      Park(std::move(reply));
      return true;
    }
  }
  if (answer_now(sent)) return sent;
  if (!ObserveOrFail(*reply, key)) return true;
  const CacheItemState state = reply->item->GetState();
  if (state == CacheItemState::Fragmented || state == CacheItemState::Ready) {
    UnobserveCacheItem(key, id);
    answer_now(sent);
    return sent;
  }
  if (state == CacheItemState::Canceled) {
    UnobserveCacheItem(key, id);
    reply->item.Reset();
    return SendErrorReply(*reply, 404);
  }
  reply->cache_key = key;
  Park(std::move(reply));
  return true;
}

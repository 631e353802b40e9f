#include "core/server/media_cache_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http_common/http_response.h"
#include "core/seams/url_mapping.h"
#include "core/server/server.h"

namespace {

using U = unsigned long long;

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::unique_ptr<UrlRequest> MakeRequest(int32_t method, const std::string& url, bool tls, uint64_t from, uint64_t to,
                                        const S3Credentials& credentials) {
  auto request = std::make_unique<UrlRequest>(method, url);
  request->is_https = request->is_https || tls;
  request->range_from = from;
  request->range_to = to;
  request->storage_credentials = credentials;
  return request;
}

bool SetupState(CacheItemState state) {
  return state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded;
}

}  // namespace

S3Credentials CredentialsOf(const OriginSettings& settings) {
  return S3Credentials{settings.aws_access_key_id, settings.aws_secret_access_key, settings.aws_region,
                       settings.aws_signature_version};
}

MediaCacheManager::MediaCacheManager(Server* server, DataCache* cache) : server_(server), cache_(cache) {}

MediaCacheManager::~MediaCacheManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [url, pending] : in_flight_) pending.item->Release();
  for (auto& [url, list] : queued_) {
    for (Pending& pending : list) pending.item->Release();
  }
  in_flight_.clear();
  queued_.clear();
}

uint32_t MediaCacheManager::Granularity() {
  const int64_t g = GetConfig().GetCacheGranularityForRemoteVod();
  return g > 0 && g <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(g) : kDefaultCacheGranularity;
}

bool MediaCacheManager::Send(const UrlRequest& request, uint8_t* buffer, uint32_t capacity) {
  if (server_ == nullptr) return false;
  try {
    return server_->GetRequestsProcessor().RequestExternalResource(
        request.method, request.url, request.is_https, this, request.range_from, request.range_to, buffer, capacity,
        request.storage_credentials, std::string(), 0);
  } catch (const std::exception& error) {
    LogError("failed to hand over request url='%s' what()='%s'", request.url.c_str(), error.what());
    return false;
  }
}

void MediaCacheManager::Forget(std::map<std::string, Pending>::iterator entry) {
  entry->second.item->Release();
  in_flight_.erase(entry);
}

void MediaCacheManager::FailRange(CacheItem* item, int32_t method, uint64_t from, uint64_t to) {
  // An item whose first bytes never arrived has nothing to serve: its
  // waiters must hear of the failure, not wait for fragments.
  if (method == kUrlRequestHead || SetupState(item->GetState())) {
    try {
      item->SetCanceled(0);
    } catch (const InvalidCacheItemStateException&) {
    }
    return;
  }
  item->SetFragmentsFailed(from, to, true);
}

bool MediaCacheManager::RequestItem(const std::string& url, bool origin_tls, const OriginSettings& settings) {
  return RequestItem(url, origin_tls, CredentialsOf(settings));
}

int MediaCacheManager::RequestFragment(CacheItem* item, uint32_t index, bool origin_tls,
                                       const OriginSettings& settings, bool keep) {
  return RequestFragment(item, index, origin_tls, CredentialsOf(settings), keep);
}

bool MediaCacheManager::RequestItem(const std::string& url, bool origin_tls, const S3Credentials& credentials) {
  CacheItem* item = cache_->Find(url);
  if (item == nullptr) return false;
  if (item->GetState() != CacheItemState::Reserved) {
    item->Release();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_.count(url) != 0) {
    LogError("cache item key='%s' is already being processed", url.c_str());
    item->Release();
    return false;
  }
  auto request = MakeRequest(kUrlRequestHead, url, origin_tls, 0, 0, credentials);
  if (!Send(*request, nullptr, 0)) {
    item->Release();
    return false;
  }
  in_flight_[url] = Pending{std::move(request), item};
  return true;
}

int MediaCacheManager::RequestFragment(CacheItem* item, uint32_t index, bool origin_tls,
                                       const S3Credentials& credentials, bool keep) {
  if (item == nullptr) return 0;
  const std::string& key = item->GetKey();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!item->IsFragmented() || index >= item->GetFragmentsCount()) {
    LogError("failed to allocate item='%s' fragment=%u", key.c_str(), index);
    return 0;
  }
  if (!item->HasFragment(index)) {
    bool allocated = false;
    try {
      allocated = cache_->AllocateFragment(item, index);
    } catch (const InvalidCacheItemStateException&) {
    }
    // Another reader may have allocated it meanwhile: only a missing
    // record is a failure.
    if (!allocated && !item->HasFragment(index)) {
      LogError("failed to allocate item='%s' fragment=%u", key.c_str(), index);
      return 0;
    }
  }
  if (item->IsFragmentAvailable(index)) {
    LogVerbose("item key='%s' fragment index=%u is already available", key.c_str(), index);
    return 1;
  }
  const uint64_t g = item->GetGranularity();
  const uint64_t from = uint64_t{index} * g;
  const uint64_t to = std::min(item->GetCapacity(), from + g);

  const auto flight = in_flight_.find(key);
  if (flight != in_flight_.end()) {
    const UrlRequest& active = *flight->second.request;
    if (active.range_from == from && active.range_to == to) {
      LogVerbose("request for item key='%s' fi=%u is already active", key.c_str(), index);
      if (!keep) item->Release();
      return 2;
    }
    std::deque<Pending>& queue = queued_[key];
    for (const Pending& pending : queue) {
      if (pending.request->range_from == from && pending.request->range_to == to) {
        LogVerbose("request for item key='%s' fi=%u is already pending", key.c_str(), index);
        if (!keep) item->Release();
        return 2;
      }
    }
    if (queue.size() >= kMaxQueuedPerUrl) {
      LogError("too many pending requests for url='%s'", key.c_str());
      return 0;
    }
    queue.push_back(Pending{MakeRequest(kUrlRequestGet, key, origin_tls, from, to, credentials), item});
    LogVerbose("enqueued request for item key='%s' fi=%u queue_size=%u", key.c_str(), index,
               static_cast<unsigned>(queue.size()));
    if (keep) item->AddReference();
    return 2;
  }
  auto request = MakeRequest(kUrlRequestGet, key, origin_tls, from, to, credentials);
  if (!Send(*request, nullptr, 0)) {
    item->SetFragmentsFailed(from, to, true);
    return 0;
  }
  if (keep) item->AddReference();
  in_flight_[key] = Pending{std::move(request), item};
  return 2;
}

void MediaCacheManager::SendNextQueued(const std::string& url) {
  const auto found = queued_.find(url);
  while (found != queued_.end() && !found->second.empty()) {
    Pending next = std::move(found->second.front());
    found->second.pop_front();
    LogVerbose("processing pending request for item key='%s' from=%llu to=%llu queue_size=%u", url.c_str(),
               U(next.request->range_from), U(next.request->range_to), static_cast<unsigned>(found->second.size()));
    if (Send(*next.request, nullptr, 0)) {
      in_flight_[url] = std::move(next);
      return;
    }
    next.item->SetFragmentsFailed(next.request->range_from, next.request->range_to, true);
    next.item->Release();
  }
  if (found != queued_.end()) queued_.erase(found);
  LogVerbose("no pending requests for item key='%s'", url.c_str());
}

void MediaCacheManager::OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from,
                                           uint64_t range_to, HttpResponseParser& response, uint64_t /*request_id*/,
                                           std::shared_ptr<PeerSocket> /*connection*/) {
  LogDebug("MediaCacheManager::OnRequestProcessed url='%s' status=%d body_len=%d", url.c_str(),
           static_cast<int>(response.GetStatus()), static_cast<int>(response.GetBodyLength()));
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = in_flight_.find(url);
  if (entry == in_flight_.end()) {
    LogError("MetaCacheManager::OnRequestsProcessed invalid url='%s'", url.c_str());
    return;
  }
  CacheItem* item = entry->second.item;
  const int32_t request_method = entry->second.request->method;
  const CacheItemState state = item->GetState();
  if (state != CacheItemState::Reserved && state != CacheItemState::Fragmented) {
    LogError("invalid cache item key='%s' state=%d after request type=%d url='%s'", item->GetKey().c_str(),
             static_cast<int>(state), static_cast<int>(method), url.c_str());
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  const uint16_t status = response.GetStatus();
  if (status != 200 && status != 206) {
    if (state == CacheItemState::Fragmented) {
      LogError("key='%s' f=%llu-%llu request failed status=%hu", item->GetKey().c_str(), U(range_from), U(range_to),
               status);
    }
    FailRange(item, request_method, range_from, range_to);
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  uint64_t content_length = 0;
  int64_t length = 0;
  if (response.IsChunked()) {
    length = static_cast<int64_t>(response.GetBodyLength());
  } else if (response.GetContentLength(content_length)) {
    length = content_length > uint64_t{INT64_MAX} ? -1 : static_cast<int64_t>(content_length);
  }
  if (length < 1) {
    if (state == CacheItemState::Fragmented) {
      LogError("key='%s' f=%llu-%llu request failed content_length=%lld", item->GetKey().c_str(), U(range_from),
               U(range_to), static_cast<long long>(length));
    }
    FailRange(item, request_method, range_from, range_to);
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  if (request_method == kUrlRequestHead) {
    CompleteHead(entry, static_cast<uint64_t>(length));
    return;
  }
  const uint64_t capacity = item->GetCapacity();
  const uint64_t body_length = response.GetBodyLength();
  const bool consistent = range_from <= capacity && range_to <= capacity && range_from < range_to &&
                          static_cast<uint64_t>(length) == range_to - range_from && body_length == range_to - range_from;
  if (!consistent) {
    LogError("invalid state for url='%s' capacity=%llu range_from=%llu range_to=%llu content_length=%lld body_len=%d",
             url.c_str(), U(capacity), U(range_from), U(range_to), static_cast<long long>(length),
             static_cast<int>(body_length));
    // A storage that ignores Range answers the whole object: that range
    // has failed, and the URL's queue must not wait for ever behind it.
    FailRange(item, request_method, range_from, range_to);
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  CompleteGet(entry->second, range_from, range_to, response, static_cast<uint64_t>(length));
  Forget(entry);
  SendNextQueued(url);
}

void MediaCacheManager::CompleteGet(Pending& pending, uint64_t from, uint64_t to, HttpResponseParser& response,
                                    uint64_t length) {
  CacheItem* item = pending.item;
  try {
    if (item->IsFragmented()) {
      const uint32_t g = item->GetGranularity();
      const uint32_t index = static_cast<uint32_t>(from / g);
      uint8_t* data = item->MapFragment(index, false);
      if (data == nullptr || from % g != 0 || length > item->GetFragmentSize(index)) {
        LogError("failed to get item='%s' fragment=%u", item->GetKey().c_str(), index);
        if (data != nullptr) item->ReleaseFragment(index, false);
        // Zeros must never be served as the object's bytes.
        FailRange(item, kUrlRequestGet, from, to);
        return;
      }
      memcpy(data, response.GetBody(), static_cast<size_t>(length));
      item->ReleaseFragment(index, false);
      item->SetFragmentsAvailable(from, to);
      if (item->GetState() == CacheItemState::Reserved) {
        item->SetContentType(response.GetContentType(std::string()));
        item->SetBeingDownloaded();
      }
      if (item->GetState() == CacheItemState::BeingDownloaded) item->SetFragmented();
      return;
    }
    if (item->GetState() != CacheItemState::Reserved) {
      LogError("cache item key='%s' state=%d is not kNotReady", item->GetKey().c_str(),
               static_cast<int>(item->GetState()));
      if (item->GetState() == CacheItemState::BeingDownloaded) item->SetCanceled(0);
      return;
    }
    // The body was received straight into the item's data.
    item->SetContentType(response.GetContentType(std::string()));
    item->SetBeingDownloaded();
    item->SetSize(length);
    item->SetReady();
  } catch (const std::exception& error) {
    LogError("cache item key='%s' could not take its bytes what()='%s'", item->GetKey().c_str(), error.what());
    FailRange(item, kUrlRequestGet, from, to);
  }
}

void MediaCacheManager::CompleteHead(std::map<std::string, Pending>::iterator entry, uint64_t length) {
  const std::string url = entry->first;
  Pending& pending = entry->second;
  CacheItem* item = pending.item;
  if (item->GetState() != CacheItemState::Reserved) {
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  const bool whole = EndsWith(url, ".mp3") || EndsWith(url, ".aac");
  const uint32_t granularity = Granularity();
  bool allocated = false;
  // The whole-file body is received into the item's storage, whose size
  // the processor's buffer capacity cannot exceed.
  if (!whole || length <= UINT32_MAX) {
    try {
      allocated = cache_->AllocateItemData(item, length, kCacheProtocolPd, CacheItemKind::Vod,
                                           whole ? 0u : uint32_t{kCacheFragmented}, 0, granularity);
    } catch (const std::exception& error) {
      LogError("cache item key='%s' allocation failed what()='%s'", url.c_str(), error.what());
    }
  }
  if (!allocated) {
    FailRange(item, kUrlRequestHead, 0, 0);
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  const uint64_t to = whole ? length : std::min<uint64_t>(granularity, length);
  auto request = MakeRequest(kUrlRequestGet, url, pending.request->is_https, 0, to, pending.request->storage_credentials);
  uint8_t* buffer = nullptr;
  if (whole) {
    try {
      buffer = item->Data();
    } catch (const std::exception&) {
    }
  }
  if ((whole && buffer == nullptr) ||
      !Send(*request, buffer, whole ? static_cast<uint32_t>(item->GetCapacity()) : 0)) {
    FailRange(item, kUrlRequestHead, 0, 0);
    Forget(entry);
    SendNextQueued(url);
    return;
  }
  pending.request = std::move(request);
}

void MediaCacheManager::OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response,
                                        uint64_t /*request_id*/, std::shared_ptr<PeerSocket> /*connection*/) {
  LogDebug("MediaCacheManager::OnRequestFailed url='%s' method=%d status=%d", url.c_str(), static_cast<int>(method),
           response != nullptr ? static_cast<int>(response->GetStatus()) : 0);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto entry = in_flight_.find(url);
  if (entry == in_flight_.end()) return;
  CacheItem* item = entry->second.item;
  const UrlRequest& request = *entry->second.request;
  if (request.method != kUrlRequestHead && !SetupState(item->GetState())) {
    LogError("key='%s' f=%llu-%llu request failed", item->GetKey().c_str(), U(request.range_from),
             U(request.range_to));
  }
  FailRange(item, request.method, request.range_from, request.range_to);
  Forget(entry);
  SendNextQueued(url);
}

size_t MediaCacheManager::InFlightCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_.size();
}

size_t MediaCacheManager::QueuedCount(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = queued_.find(url);
  return found == queued_.end() ? 0 : found->second.size();
}

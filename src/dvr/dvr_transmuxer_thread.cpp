#include "dvr/dvr_transmuxer_thread.h"

#include <cassert>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/cache/cache_item.h"
#include "core/server/server.h"
#include "dvr/dvr_segment_db.h"
#include "dvr/dvr_url.h"

namespace {

constexpr uint32_t kFragmentSize = 1048576;
constexpr uint32_t kDefaultEncryptionLimit = 0x4000000;

uint32_t EncryptionLimit() {
  const int32_t size = GetConfig().GetVodTransmuxingBuffer();
  return size > 0 ? static_cast<uint32_t>(size) : kDefaultEncryptionLimit;
}

bool EndsWith(const std::string& text, const char* end) { return Utils::EndsWith(text, end); }

// "app/stream": the application before the first "/", the stream after it.
void SplitAppStream(const std::string& app_stream, std::string& app, std::string& stream) {
  const size_t slash = app_stream.find('/');
  app = app_stream.substr(0, slash);
  stream = slash == std::string::npos ? std::string() : app_stream.substr(slash + 1);
}

// The stored segment's own name: an encrypted item's key names it with the
// protection before the extension.
std::string StoredName(std::string name) {
  for (const char* mark : {"_cenc", "_aes128"}) {
    const size_t dot = name.rfind('.');
    const size_t length = std::char_traits<char>::length(mark);
    if (dot != std::string::npos && dot >= length && name.compare(dot - length, length, mark) == 0) {
      name.erase(dot - length, length);
      break;
    }
  }
  return name;
}

}  // namespace

DvrTransmuxerThread::DvrTransmuxerThread(Server* server, std::string name, DataCache* data_cache,
                                         IDvrTransmuxSource* source, IVodDrm* drm, DvrTransmuxerQueue* requests)
    : ServerThread(server, std::move(name)),
      data_cache_(data_cache),
      source_(source),
      drm_(drm),
      requests_(requests),
      media_(kFragmentSize, EncryptionLimit()),
      encryption_(kFragmentSize, EncryptionLimit()) {
  assert(this->GetServer() != nullptr && "this->server() != NULL");
  assert(requests_ != nullptr && "requests_ != NULL");
  assert(data_cache_ != nullptr && "data_cache_ != NULL");
}

DvrTransmuxerThread::~DvrTransmuxerThread() = default;

int DvrTransmuxerThread::Run() {
  const std::unique_ptr<ServerExitWaker> exit_waker = GetServer()->AddExitWaker([this] { requests_->WakeWaiters(); });
  int pause = kIdleBackoffMs;
  while (!IsExitRequested()) {
    std::vector<DvrTransmuxerRequestPtr> ready;
    size_t next_ready = 0;
    int processed = 0;
    // Cleared before the answers are taken: one recorded later keeps the
    // sleep below short.
    notified_.store(false);
    for (;;) {
      ProcessNotifications(ready);
      DvrTransmuxerRequestPtr request;
      if (next_ready < ready.size()) {
        request = std::move(ready[next_ready++]);
      } else {
        request = requests_->Pop();
      }
      if (!request || IsExitRequested()) break;
      ++processed;
      ProcessRequest(request);
    }
    if (processed > 0) {
      pause = -1;
    } else if (pause < kIdleBackoffMs) {
      ++pause;
    } else {
      pause = idle_wait_ms_;
    }
    if (pause >= 0) {
      requests_->WaitForItem(std::chrono::milliseconds(pause),
                             [this] { return notified_.load() || IsExitRequested(); });
    }
  }
  LogDebug("exit requested");
  return 0;
}

void DvrTransmuxerThread::OnDrmKeysUpdated(const std::string& stream_key, bool failed) {
  {
    std::lock_guard<std::mutex> guard(notifications_mutex_);
    notifications_[stream_key] = failed;
  }
  notified_.store(true);
  requests_->WakeWaiters();
}

void DvrTransmuxerThread::ProcessNotifications(std::vector<DvrTransmuxerRequestPtr>& ready) {
  std::unordered_map<std::string, bool> notifications;
  {
    std::lock_guard<std::mutex> guard(notifications_mutex_);
    if (notifications_.empty()) return;
    notifications.swap(notifications_);
  }
  for (const auto& [name, failed] : notifications) {
    const auto found = postponed_.find(name);
    if (found == postponed_.end()) continue;
    for (const DvrTransmuxerRequestPtr& request : found->second) {
      if (failed) {
        CacheItem* item = data_cache_->Find(request->cache_item_key);
        if (item != nullptr) {
          LogDebug("canceling cache item key='%s' because keys request failed for '%s'",
                   request->cache_item_key.c_str(), name.c_str());
          Cancel(item);
        } else {
          LogError("ProcessNotifications: cache item not found key='%s' stream='%s'", request->cache_item_key.c_str(),
                   name.c_str());
        }
      } else {
        LogDebug("ready to process postponed request for '%s' chunk='%s' key='%s'", request->app_stream.c_str(),
                 request->chunk_name.c_str(), request->cache_item_key.c_str());
        ready.push_back(request);
      }
    }
    postponed_count_.fetch_sub(static_cast<uint32_t>(found->second.size()));
    postponed_.erase(found);
  }
}

void DvrTransmuxerThread::ProcessRequest(const DvrTransmuxerRequestPtr& request) {
  DvrTransmuxerRequest& r = *request;
  if (r.chunk_name.empty()) {
    const size_t slash = r.cache_item_key.rfind('/');
    r.chunk_name = slash == std::string::npos ? r.cache_item_key : r.cache_item_key.substr(slash + 1);
  }
  LogVerbose("ProcessRequest app_stream='%s' chunk_name='%s' cache_item_key='%s'", r.app_stream.c_str(),
             r.chunk_name.c_str(), r.cache_item_key.c_str());
  CacheItem* item = data_cache_->Find(r.cache_item_key);
  if (item == nullptr) {
    LogError("cache item not found key='%s'", r.cache_item_key.c_str());
    return;
  }
  // Every path below ends the item (filled, canceled or postponed) and
  // gives the reference back; what throws first must not leave it
  // reserved, or its viewers would wait until they time out.
  bool escaped = false;
  try {
    Dispatch(request, item);
  } catch (const std::exception& e) {
    LogError("std::exception caught while processing request chunk_name='%s' cache_item_key='%s' what()='%s'",
             r.chunk_name.c_str(), r.cache_item_key.c_str(), e.what());
    escaped = true;
  } catch (...) {
    LogError("unknown exception caught while processing request chunk_name='%s' cache_item_key='%s'",
             r.chunk_name.c_str(), r.cache_item_key.c_str());
    escaped = true;
  }
  if (escaped && item != nullptr) Cancel(item);
}


void DvrTransmuxerThread::Dispatch(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  const std::string& name = request->chunk_name;
  if (EndsWith(name, ".m3u8")) {
    MakeChunklist(request, item);
  } else if (EndsWith(name, ".mpd")) {
    MakeDashManifest(request, item);
  } else if (EndsWith(name, "_thumbnail.mp4")) {
    MakeMp4Preview(request, item);
  } else if (EndsWith(name, "_thumbnail.fmp4")) {
    MakeFmp4Preview(request, item);
  } else if (EndsWithHlsFmp4Extension(name) || ClassifyDvrUrl(name) == DvrUrlType::DashSegment) {
    SendStoredSegment(request, item);
  } else {
    MakeHlsChunk(request, item);
  }
}

void DvrTransmuxerThread::MakeChunklist(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  std::string app;
  std::string stream;
  SplitAppStream(request->app_stream, app, stream);
  if (drm_ != nullptr && drm_->RequestMissingKeys(app, stream, this)) {
    Postpone(request, item);
    return;
  }
  const std::string path = "/" + request->app_stream + "/" + request->chunk_name;
  const DvrUrlType type = ClassifyDvrUrl(path);
  const std::string text =
      source_ == nullptr ? std::string() : source_->GetHlsChunklist(request->app_stream, "", path, static_cast<int>(type));
  if (text.empty()) {
    Cancel(item);
    return;
  }
  Fill(item, data_cache_, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kCacheProtocolHls,
       kCacheGenerated | kCacheShortLived, "application/vnd.apple.mpegurl");
}

void DvrTransmuxerThread::SendStoredSegment(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  const std::string stored = StoredName(request->chunk_name);
  DvrSegmentRef segment;
  if (source_ == nullptr || !source_->GetSegmentByChunkName(request->app_stream, stored, segment) || !segment.file) {
    Cancel(item);
    return;
  }
  DvrSegmentReadScope scope(reader_);
  const uint8_t* bytes = reader_.Read(segment);
  if (bytes == nullptr) {
    Cancel(item);
    return;
  }
  const int protocol = EndsWithHlsFmp4Extension(request->chunk_name) ? kCacheProtocolHls : kCacheProtocolDash;
  ProcessDvrStreamRequest(item, request, segment, protocol, bytes, segment.size);
}

void DvrTransmuxerThread::ProcessDvrStreamRequest(CacheItem*& item, const DvrTransmuxerRequestPtr& request,
                                                  const DvrSegmentRef& segment, int protocol, const uint8_t* data,
                                                  uint64_t length) {
  std::string app;
  std::string stream;
  SplitAppStream(request->app_stream, app, stream);
  if (drm_ != nullptr && drm_->RequestMissingKeys(app, stream, this)) {
    Postpone(request, item);
    return;
  }
  if (length > UINT32_MAX) {
    Cancel(item);
    return;
  }
  if (drm_ != nullptr && drm_->IsKeyServerProtected(app)) {
    const bool hls = protocol != kCacheProtocolDash;
    const uint8_t* init = nullptr;
    uint64_t init_size = 0;
    if (protocol == kCacheProtocolHls && segment.type == kDvrVideoSegment) {
      const std::string init_name = GetDvrVideoInitSegmentName(segment.period);
      DvrSegmentRef init_ref;
      if (!source_->GetSegmentByChunkName(request->app_stream, init_name, init_ref) || !init_ref.file) {
        LogError("failed to get init segment info app_stream='%s' name='%s'", request->app_stream.c_str(),
                 init_name.c_str());
        Cancel(item);
        return;
      }
      // Read beside the segment's bytes, which stay where they are.
      init = init_ref.size <= UINT32_MAX ? reader_.Read(init_ref) : nullptr;
      init_size = init_ref.size;
      if (init == nullptr) {
        LogError("failed to open and map init segment f='%s' off=%llu size=%llu", init_ref.file->GetPath().c_str(),
                 static_cast<unsigned long long>(init_ref.offset), static_cast<unsigned long long>(init_ref.size));
        Cancel(item);
        return;
      }
    }
    const auto result = drm_->EncryptCencChunk(app, stream, data, static_cast<uint32_t>(length),
                                               static_cast<int>(segment.type), init,
                                               init != nullptr ? static_cast<uint32_t>(init_size) : 0, hls,
                                               static_cast<int>(segment.video_codec));
    if (!result) {
      LogError("ProcessDvrStreamRequest failed to encrypt segment='%s' for [%s/%s]", request->chunk_name.c_str(),
               app.c_str(), stream.c_str());
      Cancel(item);
      return;
    }
    Fill(item, data_cache_, result->data(), result->size(), protocol, kCacheGenerated, "application/octet-stream");
    return;
  }
  bool encrypted = false;
  encryption_.Clear();
  if (drm_ != nullptr &&
      !drm_->GetAes128Key(data, static_cast<uint32_t>(length), encryption_, segment.number, encrypted, app, "")) {
    Cancel(item);
    return;
  }
  if (encrypted) {
    Fill(item, data_cache_, encryption_.Data(), encryption_.Size(), protocol, kCacheGenerated,
         "application/octet-stream");
  } else {
    Fill(item, data_cache_, data, length, protocol, kCacheGenerated, "application/octet-stream");
  }
}

void DvrTransmuxerThread::Postpone(const DvrTransmuxerRequestPtr& request, CacheItem*& item) {
  if (postponed_count_.load() < kMaxPostponed) {
    // The item stays reserved; its viewers keep waiting.
    item->Release();
    item = nullptr;
    postponed_[request->app_stream].push_back(request);
    postponed_count_.fetch_add(1);
    return;
  }
  LogError("dropped DVR transmuxer request for key='%s' as queue size limit=%u reached",
           request->cache_item_key.c_str(), kMaxPostponed);
  Cancel(item);
}

void DvrTransmuxerThread::Fill(CacheItem*& item, DataCache* cache, const uint8_t* body, uint64_t length, int protocol,
                               uint32_t flags, const char* content_type) {
  // Lists are small and short-lived; segments are media items.
  const CacheItemKind kind = (flags & kCacheShortLived) != 0 ? CacheItemKind::Other : CacheItemKind::Vod;
  if (!cache->AllocateItemData(item, length, protocol, kind, flags, 0, kFragmentSize)) {
    Cancel(item);
    return;
  }
  item->SetContentType(content_type);
  item->SetBeingDownloaded();
  if (length != 0) std::memcpy(item->Data(), body, length);
  item->SetSize(length);
  item->SetReady();
  item->Release();
  item = nullptr;
}

void DvrTransmuxerThread::Cancel(CacheItem*& item) {
  if (item == nullptr) return;
  CacheItem* held = item;
  item = nullptr;
  try {
    held->SetCanceled(0);
  } catch (const std::exception&) {
    // Already ready or canceled by someone else: nothing left to end.
  }
  held->Release();
}

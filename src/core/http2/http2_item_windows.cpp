// Memory replies over items that are not one contiguous, finished body: a
// fragmented item of remote storage, sent from one mapped fragment at a
// time, and an item still being written, sent up to its last written byte.
// Before each DATA frame the reply's window says how far it may go; when
// the bytes are not there yet the reply parks inside a continuation (a
// type-3 stream entry observing the item) and the cache's notification
// submits it again where it stopped.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/cache/cache_item.h"
#include "core/http/fragment_rules.h"
#include "core/http2/http2_connection.h"
#include "core/seams/media_fragment_requests.h"

namespace {

// Wait states of a parked memory reply.
constexpr int32_t kWaitFragment = 0;
constexpr int32_t kWaitGrowing = 10;
// Wait states whose fragmented item comes with remote VOD.
constexpr int32_t kWaitRemoteProgressive = 5;
constexpr int32_t kWaitRemoteManifest = 6;
constexpr int32_t kWaitRemoteSource = 7;
constexpr int32_t kWaitVodItems = 8;

}  // namespace

Http2Connection::MemoryServerReply::~MemoryServerReply() {
  if (ad_report) ReportAdBreak();
  if (item && current_fragment != -1) item->ReleaseFragment(static_cast<uint32_t>(current_fragment), true);
}

void Http2Connection::MemoryServerReply::SetWindowSource(uint64_t size) {
  data = nullptr;
  total = length = size;
  range_start = 0;
  range_end = size == 0 ? 0 : size - 1;
  more_body = (method == kMethodGet || method == kMethodPost) && size > 0;
}

void Http2Connection::ParkMemoryReply(MemoryServerReply& reply, int32_t wait_state) {
  auto continuation = std::make_unique<RequestServerReply>(reply.stream_id, reply.log, reply.origin, StreamRequest(),
                                                           reply.method);
  continuation->wait_state = wait_state;
  continuation->cache_key = reply.item->GetKey();
  reply.continuation = std::move(continuation);
}

bool Http2Connection::ResumeParkedReply(RequestPtr continuation) {
  std::unique_ptr<ServerStream> parked = std::move(continuation->parked);
  if (dynamic_cast<MemoryServerReply*>(parked.get()) == nullptr) return SendErrorReply(*continuation, 500);
  std::unique_ptr<MemoryServerReply> reply(static_cast<MemoryServerReply*>(parked.release()));
  // Credit the client gave while the reply waited.
  reply->send_window += continuation->window_delta;
  return SubmitMemoryReply(std::move(reply));
}

int Http2Connection::GetMissingFragment(MemoryServerReply& reply, uint32_t index, uint8_t*& mapping) {
  CacheItem* item = reply.item.Get();
  const std::string key = item->GetKey();
  if (!ObserveCacheItem(key, reply.stream_id)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return 1;
  }
  if (reply.requested_fragment == static_cast<int32_t>(index)) {
    // Asked already and still on its way: its arrival resumes the reply.
    ParkMemoryReply(reply, kWaitFragment);
    return 2;
  }
  LogVerbose("req2 fr=%u key='%s'", index, key.c_str());
  const int requested = RequestMediaFragment(item, index, reply.origin_tls, reply.origin_settings, true);
  if (requested == 0) {
    UnobserveCacheItem(key, reply.stream_id);
    return 1;
  }
  if (requested == 1) {
    UnobserveCacheItem(key, reply.stream_id);
    mapping = item->MapFragment(index, true);
    if (mapping == nullptr) {
      LogError("failed to get available key='%s' fragment=%u", key.c_str(), index);
      return 1;
    }
    reply.requested_fragment = -1;
    return 0;
  }
  reply.requested_fragment = static_cast<int32_t>(index);
  ParkMemoryReply(reply, kWaitFragment);
  return 2;
}

int Http2Connection::PrepareFragmentWindow(MemoryServerReply& reply, uint64_t position, uint64_t& end) {
  CacheItem* item = reply.item.Get();
  if (item == nullptr || item->GetGranularity() == 0) return 1;
  const uint64_t granularity = item->GetGranularity();
  if (reply.fragment_mode) {
    if (position > reply.window_end) return 1;
    if (position < reply.window_end) {
      end = reply.window_end;
      return 0;
    }
    if (reply.current_fragment != -1) {
      item->ReleaseFragment(static_cast<uint32_t>(reply.current_fragment), true);
      reply.next_fragment = reply.current_fragment + 1;
      reply.current_fragment = -1;
      reply.window_start = reply.window_end;
    }
    if (reply.next_fragment < 0) return 1;
    const auto index = static_cast<uint32_t>(reply.next_fragment);
    // Every window is tested, a resumed one included: a failed fragment
    // nobody will fetch again must not hold the stream for good.
    if (!IsFragmentSendable(*item, index)) return 1;
    uint8_t* mapping = item->MapFragment(index, true);
    if (mapping == nullptr) {
      const int got = GetMissingFragment(reply, index, mapping);
      if (got != 0) return got;
    }
    reply.requested_fragment = -1;
    reply.window_end = std::min(position + granularity, end);
    end = reply.window_end;
    reply.data = mapping;
    reply.current_fragment = static_cast<int32_t>(index);
    return 0;
  }
  const uint64_t first = reply.range_start / granularity;
  if (first > UINT32_MAX) return 1;
  const auto index = static_cast<uint32_t>(first);
  if (!IsFragmentSendable(*item, index)) return 1;
  uint8_t* mapping = item->MapFragment(index, true);
  if (mapping == nullptr) {
    const int got = GetMissingFragment(reply, index, mapping);
    if (got != 0) return got;
  }
  reply.requested_fragment = -1;
  const uint64_t offset = reply.range_start % granularity;
  end = std::min(granularity - offset, end);
  reply.data = mapping + offset;
  reply.current_fragment = static_cast<int32_t>(index);
  reply.window_start = 0;
  reply.window_end = end;
  reply.fragment_mode = true;
  return 0;
}

int Http2Connection::PrepareProgressiveWindow(MemoryServerReply& reply, uint64_t position, uint64_t& end) {
  CacheItem* item = reply.item.Get();
  if (item == nullptr) return 1;
  const std::string key = item->GetKey();
  const uint64_t absolute = reply.range_start + position;
  const uint64_t size = item->GetSize();
  if (position > 0 && absolute > size) return 1;
  if ((position > 0 && absolute == size) || (position == 0 && reply.range_start >= size)) {
    // No new byte yet: the item's next change resumes the reply.
    if (!ObserveCacheItem(key, reply.stream_id)) {
      LogError("failed to add observer for key=%s", key.c_str());
      return 1;
    }
    if (item->GetState() == CacheItemState::Ready) {
      UnobserveCacheItem(key, reply.stream_id);
      return 0;
    }
    ParkMemoryReply(reply, kWaitGrowing);
    return 2;
  }
  if (!ObserveCacheItem(key, reply.stream_id)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return 1;
  }
  reply.cache_key = key;
  const uint64_t entry_end = end;
  if (reply.range_end >= size) end = size - reply.range_start;
  if (item->GetState() == CacheItemState::Ready) {
    end = entry_end;
    reply.cache_key.clear();
    UnobserveCacheItem(key, reply.stream_id);
  }
  return 0;
}

bool Http2Connection::SendFragmentedItemReply(RequestPtr reply, const std::string& /*key*/) {
  StreamRequest& request = reply->request;
  switch (reply->wait_state) {
    case kWaitRemoteManifest:
    case kWaitVodItems:
      // Their continuation comes with remote VOD.
      return SendErrorReply(*reply, 500);
    case kWaitRemoteSource:
      return ContinueWithRemoteSource(std::move(reply));
    case kWaitRemoteProgressive:
      if (!request.no_session && request.no_session_parameter && GetConfig().GetSelfRedirectPdSessions()) {
        return SendSessionRedirect(*reply);
      }
      break;
    default:
      break;
  }
  CacheItem* item = reply->item.Get();
  if (item == nullptr || item->GetState() != CacheItemState::Fragmented) return SendErrorReply(*reply, 500);
  const int64_t modified = item->GetLastModified();
  auto memory = std::make_unique<MemoryServerReply>(*reply, false, item->GetContentType(),
                                                    modified > 0 ? static_cast<uint64_t>(modified) : 0);
  memory->window_mode = true;
  memory->origin_tls = request.secure_origin;
  memory->origin_settings = request.origin_settings;
  memory->SetWindowSource(item->GetCapacity());
  memory->item = std::move(reply->item);
  return SubmitMemoryReply(std::move(memory));
}

bool Http2Connection::SendReadyCacheItem(RequestPtr reply) {
  CacheItem* item = reply->item.Get();
  if (item == nullptr) return SendErrorReply(*reply, 404);
  const uint64_t capacity = item->GetCapacity();
  const uint8_t* data = item->Data();
  if (data == nullptr && capacity != 0) return SendErrorReply(*reply, 500);
  const int64_t modified = item->GetLastModified();
  auto memory = std::make_unique<MemoryServerReply>(*reply, false, item->GetContentType(),
                                                    modified > 0 ? static_cast<uint64_t>(modified) : 0);
  memory->SetData(data, capacity);
  memory->follows_growing = true;
  memory->item = std::move(reply->item);
  return SubmitMemoryReply(std::move(memory));
}

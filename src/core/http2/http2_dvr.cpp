// Http2Connection: time-shifted playback. What a DVR name asks for is
// decided by the planner HTTP/1.x uses too (dvr_requests.h), so both give
// the same bytes; here it is answered over the stream: masters and stored
// segments at once, everything a DVR transmuxer thread makes through a
// shared cache item the stream waits on.
#include <memory>
#include <string>
#include <utility>

#include "core/base/logger.h"
#include "core/base/mapped_file.h"
#include "core/cache/data_cache.h"
#include "core/http/dvr_requests.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/server/server.h"

namespace {

// What a memory reply of stored bytes keeps alive: the mapping it sends
// from and the archive's hold on the file, which the cleanup respects.
struct StoredBytes {
  std::unique_ptr<MappedRegion> region;
  std::shared_ptr<IDvrSegmentFile> file;
};

// Wait states that pick how a ready item is personalised.
constexpr int32_t kWaitDvrManifest = 2;
constexpr int32_t kWaitDvrList = 3;

}  // namespace

bool Http2Connection::ProcessDvrRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  LogVerbose("request to DVR archive '%s%s'", request.origin_base.c_str(), request.origin_path.c_str());
  DvrRequestInput input;
  input.origin_path = request.origin_path;
  input.origin_base = request.origin_base;
  input.unaliased_path = request.alias_source_path;
  input.route_kind = static_cast<int32_t>(request.route_kind);
  input.tls = true;
  input.abr = request.abr;
  input.no_session = request.no_session;
  input.session_id = request.session_id;
  input.now = last_event_time_;
  input.master_query = BuildSessionQuery(*reply, false, true);
  input.location_query = BuildSessionQuery(*reply, true, true);
  DvrRequestPlan plan;
  PlanDvrRequest(input, plan);
  request.session_type = plan.session_type;
  if (plan.thumbnail_time != 0) request.thumbnail_time = static_cast<int64_t>(plan.thumbnail_time);
  switch (plan.action) {
    case DvrRequestPlan::kStatus:
      return SendErrorReply(*reply, plan.status);
    case DvrRequestPlan::kBody:
      return SendMemoryReply(*reply, std::move(plan.body), true, "application/vnd.apple.mpegurl", 0);
    case DvrRequestPlan::kItem:
      if (plan.type == kDvrManifest) {
        reply->dash_location = std::move(plan.dash_location);
        reply->wait_state = kWaitDvrManifest;
      } else if (plan.playlist) {
        reply->wait_state = kWaitDvrList;
      }
      return RequestDvrItem(std::move(reply), plan.key, plan.stream_key, plan.chunk_name);
    case DvrRequestPlan::kStored:
      request.activate_session = true;
      return SendDvrSegment(std::move(reply), plan.segment, plan.content_type);
  }
  return SendErrorReply(*reply, 500);
}

bool Http2Connection::RequestDvrItem(RequestPtr reply, const std::string& key, const std::string& stream_key,
                                     const std::string& chunk_name) {
  reply->request.activate_session = true;
  Server* server = worker_ != nullptr ? worker_->GetServer() : nullptr;
  if (cache_ == nullptr || server == nullptr) return SendErrorReply(*reply, 500);
  reply->item.Reset();
  reply->item_reserved = false;
  CacheItem* item = nullptr;
  const int result = cache_->GetOrReserve(key, &item, false);
  if (result == 0 || item == nullptr) {
    LogError("failed to reserve cache item, key=%s", key.c_str());
    return SendErrorReply(*reply, 500);
  }
  reply->item.Reset(item);
  if (result != 2) return AwaitCacheItem(std::move(reply), key);

  // Until the transmuxer has it, the reservation is this request's: a
  // request that goes first cancels it, so later ones do not wait forever.
  reply->item_reserved = true;
  const uint32_t id = reply->stream_id;
  if (!ObserveCacheItem(key, id)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return SendErrorReply(*reply, 500);
  }
  if (!server->PushDvrRequest(stream_key, key, chunk_name)) {
    LogError("failed to queue DVR request key='%s'", key.c_str());
    UnobserveCacheItem(key, id);
    return SendErrorReply(*reply, 500);
  }
  // The DVR transmuxer fills or cancels the item from now on.
  reply->item_reserved = false;
  reply->cache_key = key;
  Park(std::move(reply));
  return true;
}

bool Http2Connection::SendDvrSegment(RequestPtr reply, const DvrSegmentRef& segment, const char* content_type) {
  if (!segment.file) return SendErrorReply(*reply, 500);
  auto stored = std::make_shared<StoredBytes>();
  stored->file = segment.file;
  if (segment.size != 0) {
    stored->region = MapFileRegion(segment.file->GetPath(), MapLength(segment.size), MapOffset(segment.offset));
    // A segment the archive names but the file no longer holds whole.
    if (!stored->region || stored->region->Size() < segment.size) return SendErrorReply(*reply, 500);
  }
  auto memory = std::make_unique<MemoryServerReply>(*reply, false, content_type, 0);
  memory->SetData(stored->region ? stored->region->Data() : nullptr, segment.size);
  memory->keep = std::move(stored);
  return SubmitMemoryReply(std::move(memory));
}

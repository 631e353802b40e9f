// Time-shifted playback requests: masters, stored segments and jpg
// thumbnails are answered at once from the archive; everything that has to
// be made (media lists, manifests, chunks, encrypted segments, previews)
// is asked of a DVR transmuxer thread through a reserved cache item and
// answered as that item becomes ready.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/mapped_file.h"
#include "core/base/string_utils.h"
#include "core/base/url_constants.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/dvr_requests.h"
#include "core/http/worker_thread.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/dvr_playback.h"
#include "core/seams/url_mapping.h"
#include "core/server/server.h"

namespace {

bool EndsWith(const std::string& text, const char* end) { return Utils::EndsWith(text, end); }

}  // namespace

void ClientSession::SendEmptyWebVtt() {
  SetResponseBody("WEBVTT\n\n");
  SendResponse(false, "text/plain", nullptr, 0, 200, std::string());
}

// ref's bytes, kept with the file until the request ends. On a plain
// socket a large segment goes out with sendfile and a small one is read into
// the answer: mapping per request cost an unmap, which flushes the TLBs of
// every CPU, on each answer. TLS copies in user space anyway, from a mapping.
bool ClientSession::SendDvrStoredBytes(const DvrSegmentRef& ref, const char* content_type) {
  activate_on_data_ = true;
  if (!ref.file) {
    SendErrorResponse(500);
    return false;
  }
  if (!client_socket_.IsTls() && ref.size != 0) {
    const int fd = ::open(ref.file->GetPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      constexpr uint64_t kReadSmallerThan = 64 * 1024;
      if (ref.size < kReadSmallerThan) {
        std::string bytes(ref.size, '\0');
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(ref.offset));
        ::close(fd);
        if (got != static_cast<ssize_t>(bytes.size())) {
          SendErrorResponse(500);
          return false;
        }
        SetResponseBody(std::move(bytes));
      } else {
        SetFileBody(fd, ref.offset, ref.size);
      }
      dvr_segment_file_ = ref.file;
      SendResponse(false, content_type, nullptr, 0, 200, std::string());
      return true;
    }
  }
  auto region = MapFileRegion(ref.file->GetPath(), MapLength(ref.size), MapOffset(ref.offset));
  if (!region || region->Size() < ref.size) {
    SendErrorResponse(500);
    return false;
  }
  dvr_segment_file_ = ref.file;
  dvr_region_ = std::move(region);
  SetMemoryBody(reinterpret_cast<const char*>(dvr_region_->Data()), ref.size);
  SendResponse(false, content_type, nullptr, 0, 200, std::string());
  return true;
}

void ClientSession::ProcessDvrRequest() {
  LogVerbose("request to DVR archive '%s%s'", origin_.c_str(), origin_path_.c_str());
  DvrRequestInput input;
  input.origin_path = origin_path_;
  input.origin_base = origin_;
  input.unaliased_path = unaliased_path_;
  input.route_kind = route_kind_;
  input.tls = client_socket_.IsTls();
  input.abr = dvr_live_source_;
  input.no_session = untracked_;
  input.session_id = session_id_;
  input.now = last_event_time_;
  input.master_query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
  input.location_query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, true, true, untracked_, request_params_);
  DvrRequestPlan plan;
  PlanDvrRequest(input, plan);
  session_type_ = plan.session_type;
  if (plan.thumbnail_time != 0) thumbnail_time_ = plan.thumbnail_time;
  switch (plan.action) {
    case DvrRequestPlan::kStatus:
      SendErrorResponse(plan.status);
      return;
    case DvrRequestPlan::kBody:
      SetResponseBody(std::move(plan.body));
      SendResponse(true, "application/vnd.apple.mpegurl", nullptr, 0, 200, std::string());
      return;
    case DvrRequestPlan::kItem:
      if (plan.type == kDvrManifest) dash_location_ = std::move(plan.dash_location);
      RequestDvrCacheItem(plan.key, plan.stream_key, plan.chunk_name);
      return;
    case DvrRequestPlan::kStored:
      SendDvrStoredBytes(plan.segment, plan.content_type);
      return;
  }
}

void ClientSession::RequestDvrCacheItem(const std::string& key, const std::string& stream_name,
                                        const std::string& chunk_name) {
  const bool playlist = EndsWith(chunk_name, ".m3u8") || EndsWith(chunk_name, ".mpd");
  activate_on_data_ = true;
  DataCache* cache = shared_.data_cache;
  Server* server = worker_->GetServer();
  if (cache == nullptr || server == nullptr) {
    SendErrorResponse(500);
    return;
  }
  ReleaseCacheItem();
  CacheItem* item = nullptr;
  const int result = cache->GetOrReserve(key, &item, false);
  if (result == 0 || item == nullptr) {
    SendErrorResponse(500);
    return;
  }
  if (result == 2) {
    SetCacheItem(item, true);
    if (!worker_->AddObserver(key, this)) {
      SendErrorResponse(500);
      return;
    }
    observed_item_key_ = key;
    // A full queue leaves the item reserved by this session, which
    // cancels it when the request ends.
    if (!server->PushDvrRequest(stream_name, key, chunk_name)) {
      LogError("failed to queue DVR request key='%s'", key.c_str());
      SendErrorResponse(500);
      return;
    }
    cache_item_reserved_ = false;
    state_ = playlist ? kStateWaitMediaPlaylist : kStateWaitChunkItem;
    WaitClosed(client_socket_);
    return;
  }
  SetCacheItem(item, false);
  auto answer_ready = [&] {
    if (playlist) {
      state_ = kStateWaitMediaPlaylist;
      OnCacheItemUpdated(key, last_event_time_);
    } else {
      state_ = kStateSendCacheItem;
      SendCachedItem(GetConfig().GetChunkCacheControl());
    }
  };
  CacheItemState state = item->GetState();
  if (state == CacheItemState::Ready) {
    answer_ready();
    return;
  }
  if (state == CacheItemState::Fragmented || state == CacheItemState::Canceled) {
    SendErrorResponse(500);
    return;
  }
  if (!worker_->AddObserver(key, this)) {
    SendErrorResponse(500);
    return;
  }
  observed_item_key_ = key;
  state = item->GetState();
  if (state == CacheItemState::Ready) {
    StopObservingCacheItem();
    answer_ready();
    return;
  }
  if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) {
    SendErrorResponse(500);
    return;
  }
  LogDebug("waiting for updates for cache item key='%s'", key.c_str());
  state_ = playlist ? kStateWaitMediaPlaylist : kStateWaitCacheItem;
  WaitClosed(client_socket_);
}

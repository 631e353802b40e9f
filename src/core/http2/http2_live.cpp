// Http2Connection: live HLS and DASH requests (route kinds 3 and 4), the
// HTTP/2 twin of the HTTP/1.x live handler over the same session-free
// helpers. A request that cannot be answered yet is parked in the stream
// table under exactly one registration (its live stream, a condition, a
// cache key) while the connection's other streams go on; the worker's
// notification for that registration runs the request again.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/hls_fmp4_names.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/blocking_reload.h"
#include "core/http/live_chunk_names.h"
#include "core/http/request_routing.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/advertising_sessions.h"
#include "core/seams/hls_key_source.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr std::string_view kHlsPlaylistType = "application/vnd.apple.mpegurl";
constexpr std::string_view kDashManifestType = "application/dash+xml";

// The DASH init segment id of "y_<id>.m4s" / "i_<id>.m4s": 0 when unreadable.
int64_t DashInitId(const std::string& file) {
  if (file.size() <= 6) return 0;
  return ReadLeadingInt64(std::string_view(file).substr(2, file.size() - 6));
}

bool IsDashName(const std::string& file, const char* prefix) {
  return Utils::StartsWith(file, prefix) && Utils::EndsWith(file, ".m4s");
}

// The live output kind a request's wait is registered under: its session
// type, which players always have on live routes; the route's own kind
// when a request came without one.
int LiveObserverKind(const Http2Connection::StreamRequest& request) {
  if (request.session_type != 0) return static_cast<int>(request.session_type);
  return request.route_kind == static_cast<uint32_t>(RouteKind::LiveDash) ? 7 : 1;
}

}  // namespace

// ------------------------------------------------------------ parking

void Http2Connection::Park(RequestPtr reply) {
  const uint32_t stream = reply->stream_id;
  streams_[stream] = std::move(reply);
}

Http2Connection::RequestPtr Http2Connection::TakeParkedRequest(uint32_t stream) {
  const auto found = streams_.find(stream);
  if (found == streams_.end() || found->second->type() != ServerStreamType::kRequest) return nullptr;
  if (dynamic_cast<RequestServerReply*>(found->second.get()) == nullptr) return nullptr;
  RequestPtr reply(static_cast<RequestServerReply*>(found->second.release()));
  streams_.erase(found);
  return reply;
}

bool Http2Connection::ObserveCacheItem(const std::string& key, uint32_t stream) {
  auto found = cache_waits_.find(key);
  if (found == cache_waits_.end()) {
    if (worker_ == nullptr || !worker_->AddObserver(key, this)) return false;
    found = cache_waits_.emplace(key, std::set<uint32_t>()).first;
  }
  found->second.insert(stream);
  return true;
}

void Http2Connection::UnobserveCacheItem(const std::string& key, uint32_t stream) {
  const auto found = cache_waits_.find(key);
  if (found == cache_waits_.end()) return;
  found->second.erase(stream);
  if (found->second.empty()) ForgetCacheKey(key);
}

void Http2Connection::ForgetCacheKey(const std::string& key) {
  const auto found = cache_waits_.find(key);
  if (found == cache_waits_.end()) return;
  // The worker's registry may hold the only other copy of the key.
  const std::string held = found->first;
  cache_waits_.erase(found);
  if (worker_ != nullptr) worker_->RemoveObserver(held, this);
}

void Http2Connection::StopObservingLiveStream() {
  if (observed_live_key_.empty()) return;
  if (worker_ != nullptr) worker_->RemoveStreamObserver(observed_live_kind_, observed_live_key_, this);
  observed_live_key_.clear();
  observed_live_kind_ = 0;
}

bool Http2Connection::WaitForLiveStream(const std::string& app, const std::string& stream, RequestPtr reply,
                                        int32_t kind) {
  if (observed_live_key_.empty()) {
    // One registration for the whole connection: the worker re-checks
    // HLS and DASH observers once a second, which re-runs every waiting
    // stream whatever live stream it waits for.
    std::string key = app;
    key.append("/").append(stream);
    const int observer_kind = LiveObserverKind(reply->request);
    if (worker_ == nullptr || !worker_->AddStreamObserver(observer_kind, key, this)) {
      return SendErrorReply(*reply, 500);
    }
    observed_live_key_ = std::move(key);
    observed_live_kind_ = observer_kind;
    last_stream_check_time_ = static_cast<uint64_t>(std::max(current_time_, last_event_time_));
  }
  live_waits_[reply->stream_id] = LiveWait{app, stream, kind};
  Park(std::move(reply));
  return true;
}

bool Http2Connection::WaitForCondition(RequestPtr reply, std::unique_ptr<IHighFrequencyConditionChecker> checker) {
  if (worker_ == nullptr) return SendErrorReply(*reply, 500);
  const int64_t id = worker_->AddConditionChecker(this, std::move(checker));
  condition_checkers_[id] = reply->stream_id;
  reply->condition_checker = id;
  reply->request.condition_id = id;
  Park(std::move(reply));
  return true;
}

// ------------------------------------------------------------ entry

bool Http2Connection::ProcessLiveStreamRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  const std::string decoded = PercentDecode(Utils::WithoutQuery(request.origin_path));
  // The query may carry a viewer's credentials (rtmpauth=, token=, ...):
  // masked, which costs a copy, only when the line is written.
  if (GetLogLevel() >= kLogDebug) {
    LogDebug("[H2C::PLSR] id=%lu o_url='%s' a_url='%s' f_name='%s'", static_cast<unsigned long>(reply->stream_id),
           Utils::EscapeLogBytes(Utils::MaskUrlSecrets(request.origin_path)).c_str(),
           Utils::EscapeLogBytes(Utils::MaskUrlSecrets(request.alias_source_path)).c_str(),
           Utils::EscapeLogBytes(decoded).c_str());
  }
  request.app.clear();
  request.stream.clear();
  request.file.clear();
  if (decoded.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(request.session_type), decoded, request.app,
                                                 request.stream, &request.file)) {
    return SendErrorReply(*reply, 500);
  }
  if (request.on_demand_pull) {
    if (ILivePullRequests* pulls = GetLivePullRequests()) {
      pulls->RequestOnDemandHttp(request.app, request.stream, std::max(current_time_, last_event_time_) * 1000);
    }
  }
  if (request.route_kind == static_cast<uint32_t>(RouteKind::LiveHls) ||
      request.route_kind == static_cast<uint32_t>(RouteKind::LiveDash)) {
    // A protected stream without its key yet has nothing it may serve.
    IHlsKeySource* keys = GetHlsKeySource();
    if (keys != nullptr && keys->IsKeyPending(request.app, request.stream)) return SendErrorReply(*reply, 503);
  }
  if (request.route_kind == static_cast<uint32_t>(RouteKind::LiveHls)) {
    return ProcessLiveHlsRequest(std::move(reply), decoded);
  }
  if (request.route_kind == static_cast<uint32_t>(RouteKind::LiveDash)) {
    return ProcessLiveDashRequest(std::move(reply), decoded);
  }
  return SendErrorReply(*reply, 500);
}

bool Http2Connection::ProcessLiveHlsRequest(RequestPtr reply, const std::string& decoded) {
  StreamRequest& request = reply->request;
  const std::string app = request.app;
  const std::string stream = request.stream;
  if (Utils::EndsWith(decoded, "playlist.m3u8")) {
    std::string body;
    const int result = RenderLiveMaster(*reply, app, stream, body);
    if (result == 0) return SendMemoryReply(*reply, std::move(body), true, kHlsPlaylistType, 0);
    if (result == 2) return WaitForLiveStream(app, stream, std::move(reply), kLiveMaster);
    return SendErrorReply(*reply, result == 1 ? 404 : 500);
  }
  const bool chunk_list = Utils::EndsWith(decoded, "chunks.m3u8");
  const bool video_list = !chunk_list && Utils::EndsWith(decoded, "video.m3u8");
  const bool audio_list = !chunk_list && !video_list && Utils::EndsWith(decoded, "audio.m3u8");
  if (chunk_list || video_list || audio_list) {
    const std::string query = BuildSessionQuery(*reply, false, GetConfig().GetKeepRequestParamsEnabled());
    std::string body;
    std::shared_ptr<const std::string> shared;
    uint16_t status = 404;
    std::unique_ptr<HlsSequencePartCondition> slot;
    const int result =
        chunk_list ? RenderLiveChunkList(*reply, body, shared, app, stream, query, status, &slot)
                   : RenderLiveFmp4ChunkList(*reply, body, shared, app, stream, query, video_list, status, &slot);
    if (result == 0) return SendLiveListReply(*reply, std::move(body), std::move(shared));
    if (result == 1) return SendErrorReply(*reply, status);
    if (slot) return WaitForCondition(std::move(reply), std::move(slot));
    bool ok = true;
    if (chunk_list && WaitForAdsWork(reply, app, stream, ok)) return ok;
    return WaitForLiveStream(app, stream, std::move(reply),
                             chunk_list ? kLiveChunks : video_list ? kLiveFmp4Video : kLiveFmp4Audio);
  }
  uint64_t number = 0;
  const bool video_segment = MatchVideoFmp4Name(decoded, number);
  if (video_segment || MatchAudioFmp4Name(decoded, number)) {
    request.activate_session = true;
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    const char* type = video_segment ? "video/mp4" : "audio/mp4";
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // The lists name their init segments so (#EXT-X-MAP); a number no
    // init has is a segment by number, answered from its cache item as
    // HTTP/1.x does (an ABR rendition's is copied).
    bool found = registry.GetHlsFmp4InitSegment(app, stream, video_segment, number, *bytes);
    if (!found) {
      std::string key;
      CacheItemRef item(cache_ != nullptr && registry.GetHlsFmp4SegmentKey(app, stream, video_segment, number, key)
                            ? cache_->Find(key)
                            : nullptr);
      if (item && item->GetState() == CacheItemState::Ready) {
        auto memory = std::make_unique<MemoryServerReply>(*reply, false, type, 0);
        memory->SetData(item->Data(), item->GetSize());
        memory->keep = std::make_shared<CacheItemRef>(std::move(item));
        return SubmitMemoryReply(std::move(memory));
      }
      found = video_segment ? registry.GetHlsFmp4VideoSegment(app, stream, number, *bytes)
                            : registry.GetHlsFmp4AudioSegment(app, stream, number, *bytes);
    }
    if (!found || bytes->empty()) return SendErrorReply(*reply, 404);
    auto memory = std::make_unique<MemoryServerReply>(*reply, false, type, 0);
    memory->SetData(bytes->data(), bytes->size());
    memory->keep = std::move(bytes);
    return SubmitMemoryReply(std::move(memory));
  }
  return ProcessLiveChunkRequest(std::move(reply));
}

bool Http2Connection::ProcessLiveDashRequest(RequestPtr reply, const std::string& decoded) {
  StreamRequest& request = reply->request;
  const std::string& file = request.file;
  if (Utils::EndsWith(decoded, "manifest.mpd")) {
    request.activate_session = false;
    std::string body;
    const int result = RenderLiveManifest(*reply, request.app, request.stream, body);
    if (result == 0) return SendMemoryReply(*reply, std::move(body), true, kDashManifestType, 0);
    if (result == 2) {
      const std::string app = request.app;
      const std::string stream = request.stream;
      return WaitForLiveStream(app, stream, std::move(reply), kLiveMaster);
    }
    return SendErrorReply(*reply, result == 1 ? 404 : 500);
  }
  const bool video_init = IsDashName(file, "y_");
  if (video_init || IsDashName(file, "i_")) {
    request.activate_session = true;
    const int64_t id = DashInitId(file);
    if (id <= 0 || id > UINT32_MAX) return SendErrorReply(*reply, 404);
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    const bool found = video_init ? registry.GetDashVideoInitSegment(static_cast<uint32_t>(id), *bytes)
                                  : registry.GetDashAudioInitSegment(static_cast<uint32_t>(id), *bytes);
    if (!found || bytes->empty()) return SendErrorReply(*reply, 404);
    auto memory = std::make_unique<MemoryServerReply>(*reply, false, video_init ? "video/mp4" : "audio/mp4", 0);
    memory->SetData(bytes->data(), bytes->size());
    memory->keep = std::move(bytes);
    return SubmitMemoryReply(std::move(memory));
  }
  if (IsDashName(file, "a_") || IsDashName(file, "v_")) {
    request.activate_session = true;
    const std::string key = BuildLiveChunkPath(LiveStreamManager::GetInstance(), request.app, request.stream, file,
                                               kLiveDashRouteKind);
    CacheItemRef item(cache_ != nullptr && key.size() > 1 ? cache_->Find(key) : nullptr);
    if (item && item->GetState() == CacheItemState::Ready) return AnswerLiveCacheItem(std::move(reply), std::move(item));
    // A segment still being cut is held until it is stored, once
    // per request (see CreateDashSegmentCondition).
    if (request.condition_id == -1 && key.size() > 1) {
      if (std::unique_ptr<DashSegmentCondition> wait =
              CreateDashSegmentCondition(LiveStreamManager::GetInstance(), file)) {
        return WaitForCondition(std::move(reply), std::move(wait));
      }
    }
    return SendErrorReply(*reply, 404);
  }
  // Any other name is this stream's error alone; the player's other
  // streams on the connection go on.
  return SendErrorReply(*reply, 404);
}

// ------------------------------------------------------------ playlists

int Http2Connection::RenderLiveMaster(RequestServerReply& reply, const std::string& app, const std::string& stream,
                                      std::string& body) {
  const StreamRequest& request = reply.request;
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (!absolute.empty() && !MakeAbsoluteUrl(absolute, true, app, stream, request.alias_source_path,
                                            static_cast<int32_t>(request.session_type), prefix)) {
    return -1;
  }
  const std::string query = BuildSessionQuery(reply, false, GetConfig().GetKeepRequestParamsEnabled());
  // Held, as an on-demand pull's, until the stream's master can name its
  // rate (see GetMasterPlaylist).
  return LiveStreamManager::GetInstance().GetMasterPlaylist(app, stream, query, true, prefix, body);
}

int Http2Connection::RenderLiveManifest(RequestServerReply& reply, const std::string& app, const std::string& stream,
                                        std::string& body) {
  const StreamRequest& request = reply.request;
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (!absolute.empty() || !request.no_session) {
    // Without absolute_path the base is the host the player asked.
    if (!MakeAbsoluteUrl(absolute.empty() ? request.authority : absolute, true, app, stream,
                         request.alias_source_path, static_cast<int32_t>(request.session_type), prefix)) {
      return -1;
    }
  }
  const std::string query = BuildSessionQuery(reply, true, GetConfig().GetKeepRequestParamsEnabled());
  return LiveStreamManager::GetInstance().GetDashManifest(app, stream, query, prefix, body);
}

bool Http2Connection::PrepareBlockingReload(RequestServerReply& reply, const std::string& app,
                                            const std::string& stream, bool video, uint16_t& status,
                                            std::unique_ptr<HlsSequencePartCondition>& slot) {
  ReadLowLatencyParams(reply);
  return CreateBlockingReloadCondition(LiveStreamManager::GetInstance(), app, stream, reply.low_latency_msn,
                                       reply.low_latency_part, video, status, slot);
}

int Http2Connection::RenderLiveChunkList(RequestServerReply& reply, std::string& body,
                                         std::shared_ptr<const std::string>& shared, const std::string& app,
                                         const std::string& stream, const std::string& query, uint16_t& status,
                                         std::unique_ptr<HlsSequencePartCondition>* slot) {
  // With advertising every tracked viewer gets its own list, which never
  // blocks on the low-latency parameters.
  const StreamRequest& request = reply.request;
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  std::string stream_key;
  std::string stream_name;
  if (!request.no_session && request.session_id != 0 && session_manager_ != nullptr && ads_chunklists_ != nullptr &&
      !GetConfig().GetAdvertisingUrl().empty() && registry.ResolveStreamKey(app, stream, stream_key) &&
      registry.ResolveStreamName(app, stream, stream_name)) {
    std::shared_ptr<AdsHlsContext> context = session_manager_->GetAdsHlsContext(
        request.session_id, request.alias_name.empty() ? app : request.alias_name, stream_name);
    if (context) {
      SessionChunklistRequest& list = ads_list_;
      list.ads_context = std::move(context);
      list.request_time = std::max(current_time_, last_event_time_);
      list.stream_key = std::move(stream_key);
      list.ppv_id = request.ppv_id;
      list.playlist_cache = ads_playlists_;
      list.renderer = ads_chunklists_;
      list.session_id = static_cast<int32_t>(request.session_id);
      list.client_ip = request.client_address;
      list.user_agent = request.user_agent;
      body.clear();
      const int result = registry.GetHlsChunkList(app, stream, query, body, list);
      // The viewer's context is not held between renderings.
      list.ads_context.reset();
      return result;
    }
  }
  ads_list_.ClearOutputs();
  if (slot != nullptr && reply.request.condition_id == -1) {
    if (!PrepareBlockingReload(reply, app, stream, false, status, *slot)) return 1;
    if (*slot) return 2;
  }
  body.clear();
  int result = -1;
  shared = registry.ShareMediaPlaylist(app, stream, LiveMediaPlaylistKind::kMpegts, query, result);
  if (result != -1) return result;
  return registry.GetHlsChunkList(app, stream, query, body);
}

int Http2Connection::RenderLiveFmp4ChunkList(RequestServerReply& reply, std::string& body,
                                             std::shared_ptr<const std::string>& shared, const std::string& app,
                                             const std::string& stream, const std::string& query, bool video,
                                             uint16_t& status, std::unique_ptr<HlsSequencePartCondition>* slot) {
  if (slot != nullptr && reply.request.condition_id == -1) {
    if (!PrepareBlockingReload(reply, app, stream, video, status, *slot)) return 1;
    if (*slot) return 2;
  }
  body.clear();
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  int result = -1;
  shared = registry.ShareMediaPlaylist(
      app, stream, video ? LiveMediaPlaylistKind::kFmp4Video : LiveMediaPlaylistKind::kFmp4Audio, query, result);
  if (result != -1) return result;
  return video ? registry.GetHlsFmp4VideoChunkList(app, stream, query, body)
               : registry.GetHlsFmp4AudioChunkList(app, stream, query, body);
}

bool Http2Connection::ResumeLivePlaylistRequest(RequestPtr reply, const LiveWait& wait, int64_t now,
                                                bool& still_waiting) {
  still_waiting = false;
  current_time_ = now;
  // A parked player keeps its on-demand pull alive like a fresh request.
  if (reply->request.on_demand_pull) {
    if (ILivePullRequests* pulls = GetLivePullRequests()) pulls->RequestOnDemandHttp(wait.app, wait.stream, now * 1000);
  }
  std::string body;
  std::shared_ptr<const std::string> shared;
  int result = 1;
  std::string_view type = kHlsPlaylistType;
  if (reply->request.route_kind == static_cast<uint32_t>(RouteKind::LiveDash)) {
    type = kDashManifestType;
    result = RenderLiveManifest(*reply, wait.app, wait.stream, body);
  } else if (wait.kind == kLiveMaster) {
    result = RenderLiveMaster(*reply, wait.app, wait.stream, body);
  } else if (wait.kind == kLiveChunks || wait.kind == kLiveFmp4Video || wait.kind == kLiveFmp4Audio) {
    // No blocking reload on a re-check: the wait is for the stream only.
    const std::string query = BuildSessionQuery(*reply, false, GetConfig().GetKeepRequestParamsEnabled());
    uint16_t status = 404;
    result = wait.kind == kLiveChunks
                 ? RenderLiveChunkList(*reply, body, shared, wait.app, wait.stream, query, status, nullptr)
                 : RenderLiveFmp4ChunkList(*reply, body, shared, wait.app, wait.stream, query,
                                           wait.kind == kLiveFmp4Video, status, nullptr);
    if (result == 1) return SendErrorReply(*reply, status);
  }
  if (result == 2) {
    bool ok = true;
    if (wait.kind == kLiveChunks && reply->request.route_kind != static_cast<uint32_t>(RouteKind::LiveDash) &&
        WaitForAdsWork(reply, wait.app, wait.stream, ok)) {
      return ok;
    }
    still_waiting = true;
    Park(std::move(reply));
    return true;
  }
  if (shared) return SendLiveListReply(*reply, std::string(), std::move(shared));
  if (result == 0) return SendMemoryReply(*reply, std::move(body), true, type, 0);
  return SendErrorReply(*reply, result == 1 ? 404 : 500);
}

bool Http2Connection::SendLiveListReply(const RequestServerReply& request, std::string body,
                                        std::shared_ptr<const std::string> shared) {
  if (!shared) return SendMemoryReply(request, std::move(body), true, kHlsPlaylistType, 0);
  if (shared->empty()) return SendErrorReply(request, 500);
  auto memory = std::make_unique<MemoryServerReply>(request, true, kHlsPlaylistType, 0);
  memory->SetData(reinterpret_cast<const uint8_t*>(shared->data()), shared->size());
  memory->keep = std::move(shared);
  return SubmitMemoryReply(std::move(memory));
}

// ------------------------------------------------------------ chunks

bool Http2Connection::SendCachedItemReply(RequestServerReply& request, CacheItemRef item) {
  if (!item) item = std::move(request.item);
  if (!item) return SendErrorReply(request, 404);
  const uint8_t* data = item->Data();
  const uint64_t size = item->GetSize();
  if (data == nullptr && size != 0) return SendErrorReply(request, 500);
  const int64_t modified = item->GetLastModified();
  auto memory = std::make_unique<MemoryServerReply>(request, false, item->GetContentType(),
                                                    modified > 0 ? static_cast<uint64_t>(modified) : 0);
  memory->SetData(data, size);
  memory->keep = std::make_shared<CacheItemRef>(std::move(item));
  memory->ad_report = std::move(request.ad_report);
  return SubmitMemoryReply(std::move(memory));
}

bool Http2Connection::AnswerLiveCacheItem(RequestPtr reply, CacheItemRef item) {
  const int64_t since = reply->request.if_modified_since;
  if (since > 0 && since >= item->GetLastModified()) {
    return SendErrorReply(*reply, 304);
  }
  return SendCachedItemReply(*reply, std::move(item));
}

bool Http2Connection::ProcessLiveChunkRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  request.activate_session = true;
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  const std::string key = BuildLiveChunkPath(registry, request.app, request.stream, request.file, kLiveHlsRouteKind);
  if (key.size() <= 1) return SendErrorReply(*reply, 404);
  CacheItemRef item(cache_ != nullptr ? cache_->Find(key) : nullptr);
  if (item && item->GetState() == CacheItemState::Ready) return AnswerLiveCacheItem(std::move(reply), std::move(item));
  // A request has one condition in its life: the chunk still missing after
  // it is not coming.
  if (request.condition_id != -1) return SendErrorReply(*reply, 404);
  std::shared_ptr<HlsSequenceTracker> tracker =
      registry.GetChunkListSequenceTracker(request.app, request.stream, Utils::StartsWith(request.file, "v_"));
  if (tracker == nullptr) return SendErrorReply(*reply, 404);
  if (item) {
    const uint32_t stream = reply->stream_id;
    if (!ObserveCacheItem(key, stream)) return SendErrorReply(*reply, 500);
    const CacheItemState state = item->GetState();
    if (state == CacheItemState::Reserved || state == CacheItemState::BeingDownloaded) {
      LogDebug("waiting for updates for cache item key='%s'", key.c_str());
      reply->item = std::move(item);
      reply->cache_key = key;
      Park(std::move(reply));
      return true;
    }
    UnobserveCacheItem(key, stream);
    if (state == CacheItemState::Ready) return AnswerLiveCacheItem(std::move(reply), std::move(item));
    return SendErrorReply(*reply, 500);
  }
  // Not stored: the part the stream is producing now is waited for.
  const HlsSequenceTracker::NextPart next = tracker->GetNextPart();
  std::string wanted = request.file;
  RenameOldHlsFmp4Name(wanted);
  if (!next.next_part_name.empty && next.next_part_name.ToString() == wanted) {
    return WaitForCondition(std::move(reply),
                            std::make_unique<HlsSequencePartCondition>(tracker, next.next_media_sequence,
                                                                       next.next_part,
                                                                       BlockingReloadTimeoutMs(*tracker)));
  }
  item.Reset(cache_ != nullptr ? cache_->Find(key) : nullptr);
  if (item && item->GetState() == CacheItemState::Ready) return AnswerLiveCacheItem(std::move(reply), std::move(item));
  return SendErrorReply(*reply, 404);
}

// ------------------------------------------------------------ notifications

void Http2Connection::OnStreamChunkAdded(int64_t now) {
  if (state_ != kOpen) return;
  last_stream_check_time_ = static_cast<uint64_t>(now);
  current_time_ = now;
  std::vector<uint32_t> ids;
  ids.swap(wait_scratch_);
  ids.clear();
  for (const auto& entry : live_waits_) ids.push_back(entry.first);
  for (const uint32_t id : ids) {
    const auto wait = live_waits_.find(id);
    if (wait == live_waits_.end()) continue;
    RequestPtr reply = TakeParkedRequest(id);
    if (reply == nullptr) {
      live_waits_.erase(wait);
      continue;
    }
    const uint32_t kind = reply->request.route_kind;
    if (kind != static_cast<uint32_t>(RouteKind::LiveHls) && kind != static_cast<uint32_t>(RouteKind::LiveDash)) {
      // Nothing would ever answer it: end it rather than leave it hanging.
      live_waits_.erase(wait);
      if (!SendErrorReply(*reply, 500)) {
        Close();
        break;
      }
      continue;
    }
    const LiveWait record = wait->second;
    bool still_waiting = false;
    if (!ResumeLivePlaylistRequest(std::move(reply), record, now, still_waiting)) {
      Close();
      break;
    }
    if (!still_waiting) live_waits_.erase(id);
  }
  ids.clear();
  wait_scratch_.swap(ids);
  if (live_waits_.empty()) StopObservingLiveStream();
}

void Http2Connection::OnCacheItemUpdated(const std::string& key, int64_t now) {
  const auto found = cache_waits_.find(key);
  if (found == cache_waits_.end()) {
    LogError("Http2Connection(%p) item (key='%s') is not observed", static_cast<void*>(this), key.c_str());
    return;
  }
  // A closing connection answers nothing; its destructor drops the key.
  if (state_ != kOpen) return;
  std::set<uint32_t>& ids = found->second;
  // The item of the first request still waiting decides for all of them:
  // its own, or that of the memory reply parked in it.
  CacheItem* deciding = nullptr;
  for (auto id = ids.begin(); id != ids.end();) {
    const auto entry = streams_.find(*id);
    if (entry == streams_.end()) {
      id = ids.erase(id);
      continue;
    }
    if (entry->second->type() == ServerStreamType::kMemory) {
      ++id;
      continue;
    }
    auto* reply = entry->second->type() != ServerStreamType::kRequest
                      ? nullptr
                      : dynamic_cast<RequestServerReply*>(entry->second.get());
    if (reply == nullptr) {
      id = ids.erase(id);
      continue;
    }
    if (reply->wait_state == 8) {
      // Waiting for the sources of a SMIL set: the source under this key
      // decides.
      const auto source = reply->required_items.find(key);
      if (source == reply->required_items.end()) {
        RequestPtr lost = TakeParkedRequest(*id);
        id = ids.erase(id);
        if (lost != nullptr) {
          DropRequiredItems(*lost);
          if (!SendErrorReply(*lost, 500)) {
            Close();
            return;
          }
        }
        continue;
      }
      deciding = source->second.Get();
      break;
    }
    deciding = reply->item.Get();
    if (deciding == nullptr && reply->parked != nullptr) {
      deciding = static_cast<MemoryServerReply*>(reply->parked.get())->item.Get();
    }
    if (deciding != nullptr) break;
    ++id;
  }
  if (deciding == nullptr) {
    // Every stream of the key went: the key goes with them.
    if (ids.empty()) ForgetCacheKey(key);
    return;
  }
  const CacheItemState state = deciding->GetState();
  const uint32_t reason = deciding->GetCancelReason();
  LogDebug("[H2C::OnCIU] key='%s' st=%d (%p s=%d)", key.c_str(), static_cast<int>(state), static_cast<void*>(this),
           fd_);
  current_time_ = now;
  // The parked requests to go on with, by the rule of the state.
  std::vector<uint32_t> resumed;
  switch (state) {
    case CacheItemState::Reserved:
      return;
    case CacheItemState::BeingDownloaded:
    case CacheItemState::Fragmented: {
      // Growing: only requests waiting for bytes (wait state 10) go on;
      // live parts and transmuxed items are answered once complete. A
      // new fragment: every parked request looks again.
      for (auto id = ids.begin(); id != ids.end();) {
        const auto entry = streams_.find(*id);
        if (entry == streams_.end()) {
          id = ids.erase(id);
          continue;
        }
        const ServerStreamType type = entry->second->type();
        if (type == ServerStreamType::kMemory && state == CacheItemState::BeingDownloaded) {
          ++id;
          continue;
        }
        if (type != ServerStreamType::kRequest) {
          id = ids.erase(id);
          continue;
        }
        const auto* reply = static_cast<const RequestServerReply*>(entry->second.get());
        if (state == CacheItemState::BeingDownloaded && reply->wait_state != 10) {
          ++id;
          continue;
        }
        resumed.push_back(*id);
        id = ids.erase(id);
      }
      if (ids.empty()) ForgetCacheKey(key);
      break;
    }
    case CacheItemState::Ready:
    case CacheItemState::Canceled:
      resumed.assign(ids.begin(), ids.end());
      ForgetCacheKey(key);
      break;
    default:
      LogError("OnCacheItemUpdated invalid item key='%s' state=%d", key.c_str(), static_cast<int>(state));
      Close();
      return;
  }
  for (const uint32_t id : resumed) {
    RequestPtr reply = TakeParkedRequest(id);
    if (reply == nullptr) continue;
    reply->cache_key.clear();
    if (reply->wait_state == 8) {
      // One rendition file of a remote SMIL set can be read now (or is
      // known to be missing): the last one runs the manifest request again
      // with the rendition list kept from the first pass.
      reply->required_items.erase(key);
      if (!reply->required_items.empty()) {
        Park(std::move(reply));
        continue;
      }
      LogDebug("continue to RequestTransmux after fetching all required items");
      const std::string file = reply->vod_file;
      const std::string source = reply->smil_source_key;
      const std::string rendition = reply->rendition;
      if (!RequestVodItems(std::move(reply), file, source, rendition)) {
        Close();
        return;
      }
      continue;
    }
    bool ok = true;
    if (reply->parked != nullptr) {
      if (state == CacheItemState::Canceled) {
        auto* parked = static_cast<MemoryServerReply*>(reply->parked.get());
        parked->OnComplete();
        ok = SendRstStream(id, kInternalError);
      } else {
        ok = ResumeParkedReply(std::move(reply));
      }
    } else if (state == CacheItemState::Ready) {
      ok = SendReadyItemByWaitState(std::move(reply));
    } else if (state == CacheItemState::Canceled) {
      reply->item.Reset();
      ok = SendErrorReply(*reply, reason == 1 || reason == 2 ? 500 : 404);
    } else if (state == CacheItemState::BeingDownloaded) {
      ok = SendReadyCacheItem(std::move(reply));
    } else {
      ok = SendFragmentedItemReply(std::move(reply), key);
    }
    if (!ok) {
      Close();
      return;
    }
  }
}

void Http2Connection::OnConditionResult(int64_t condition_id, IHighFrequencyConditionChecker* checker, int64_t now) {
  const auto found = condition_checkers_.find(condition_id);
  if (found == condition_checkers_.end()) return;
  const uint32_t stream = found->second;
  condition_checkers_.erase(found);
  if (state_ != kOpen) return;
  RequestPtr reply = TakeParkedRequest(stream);
  if (reply == nullptr) return;
  reply->condition_checker = -1;
  bool ok = true;
  if (whip_ && reply->request.route_kind == 0 && reply->request.whip_session != nullptr) {
    current_time_ = now;
    ok = SendWhipAnswer(std::move(reply));
  } else if (reply->request.route_kind != static_cast<uint32_t>(RouteKind::LiveHls) &&
             reply->request.route_kind != static_cast<uint32_t>(RouteKind::LiveDash)) {
    // No live request: nothing else would answer it.
    ok = SendErrorReply(*reply, 500);
  } else {
    const bool hls = reply->request.route_kind == static_cast<uint32_t>(RouteKind::LiveHls);
    const auto* condition = dynamic_cast<const LiveWaitCondition*>(checker);
    const int32_t result = condition != nullptr ? condition->GetResult() : LiveWaitCondition::kClosed;
    if (result == LiveWaitCondition::kReached) {
      current_time_ = now;
      ok = ProcessLiveStreamRequest(std::move(reply));
    } else {
      // As HTTP/1.x: only an HLS wait past its limit is 503.
      ok = SendErrorReply(*reply, hls && result == LiveWaitCondition::kTimedOut ? 503 : 404);
    }
  }
  if (!ok) Close();
}

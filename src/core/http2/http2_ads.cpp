// Advertisement chunks of live routes over HTTP/2: the same steps as the
// HTTP/1.x session's, with the request parked in its stream while the ad
// playlist is built or the chunk made.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "core/base/config.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/live/live_stream_manager.h"
#include "core/live/session_chunklists.h"
#include "core/seams/advertising_chunks.h"
#include "core/seams/advertising_sessions.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

// What the break's report names; sent by the reply of the chunk once its
// whole body went out, at most once per break.
struct Http2AdReport {
  std::shared_ptr<AdvertisingLoggerInfo> info;
  SessionManager* sessions = nullptr;
  uint32_t session_id = 0;
  std::string app;
  std::string stream;
  std::string content_id;
  std::string uri;
  std::string client_ip;
  std::string user;
  std::string user_agent;

  void Send() const {
    if (info->flag.exchange(true, std::memory_order_acq_rel)) return;
    if (sessions != nullptr) {
      sessions->ReportAdvertisement(session_id, app, stream, user, client_ip, user_agent, content_id, info->rule_id,
                                    uri);
    }
    WriteAdvertisementLogEntry("/" + app + "/" + stream, content_id, info->rule_id, uri, client_ip, user, user_agent);
  }
};

void Http2Connection::MemoryServerReply::ReportAdBreak() const {
  if (!ad_report || !completed || !headers_sent || status != 200 || length == 0 || position < length) return;
  try {
    ad_report->Send();
  } catch (const std::exception& e) {
    LogError("failed to report advertisement content=%s: %s", ad_report->content_id.c_str(), e.what());
  }
}

namespace {

std::string AdChunkKeyForApp(const AdChunkName& name, const std::string& app) {
  IVodServices* services = GetVodServices();
  return MakeAdChunkCacheKey(name, app, services != nullptr && services->IsHlsAes128Enabled(app));
}

}  // namespace

// A chunk of a break listed to this viewer (in table of the viewer's
// context) is reported once it went out, at most once per break.
void Http2Connection::AttachAdReport(RequestServerReply& reply, const std::shared_ptr<AdsHlsContext>& context,
                                     const std::string& table, const std::string& app, const std::string& stream) {
  if (!context) return;
  const StreamRequest& request = reply.request;
  std::shared_ptr<AdvertisingLoggerInfo> info = context->FindAdChunk(table, request.file);
  AdChunkName name;
  if (!info || info->flag.load(std::memory_order_acquire) || !ParseAdChunkName(request.file, name)) return;
  auto report = std::make_shared<Http2AdReport>();
  report->info = std::move(info);
  report->sessions = session_manager_;
  report->session_id = request.session_id;
  report->app = app;
  report->stream = stream;
  report->content_id = name.content_id;
  report->client_ip = request.client_address;
  report->user = request.ppv_id;
  report->user_agent = request.user_agent;
  if (ads_chunks_ != nullptr) ads_chunks_->GetLoadedContentUri(name.content_id, report->uri);
  reply.ad_report = std::move(report);
}

bool Http2Connection::IsUnlistedAdChunk(RequestServerReply& reply, const AdsHlsContext* viewer,
                                        const std::string& table) {
  AdChunkName name;
  if (!ParseAdChunkName(reply.request.file, name) ||
      IsAdChunkNameServable(name, viewer != nullptr && viewer->WasAdTimeListed(table, name.live_ms))) {
    return false;
  }
  LogDebug("ad chunk not listed to the viewer: name='%s' session=%u", reply.request.file.c_str(),
           static_cast<unsigned>(reply.request.session_id));
  reply.ad_report.reset();
  return true;
}

bool Http2Connection::ProcessLiveAdChunkRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  const std::string decoded = PercentDecode(Utils::WithoutQuery(request.origin_path));
  request.app.clear();
  request.stream.clear();
  request.file.clear();
  if (decoded.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(request.session_type), decoded, request.app,
                                                 request.stream, &request.file)) {
    return SendErrorReply(*reply, 500);
  }
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  std::string stream_key;
  std::string stream_name;
  std::shared_ptr<AdsHlsContext> context;
  if (session_manager_ != nullptr && request.session_id != 0 &&
      registry.ResolveStreamKey(request.app, request.stream, stream_key) &&
      registry.ResolveStreamName(request.app, request.stream, stream_name)) {
    const std::string& ads_app = request.alias_name.empty() ? request.app : request.alias_name;
    context = session_manager_->GetAdsHlsContext(request.session_id, ads_app, stream_name);
    AttachAdReport(*reply, context, stream_key, ads_app, stream_name);
  }
  if (IsUnlistedAdChunk(*reply, context.get(), stream_key)) return SendErrorReply(*reply, 404);
  return RequestAdChunk(std::move(reply));
}

bool Http2Connection::ProcessVodAdChunkRequest(RequestPtr reply) {
  StreamRequest& request = reply->request;
  LogDebug("[H2C::PVACR] id=%lu o_url='%s' a_url='%s'", static_cast<unsigned long>(reply->stream_id),
           request.origin_path.c_str(), request.alias_source_path.c_str());
  request.app.clear();
  request.stream.clear();
  request.file.clear();
  // The names the viewer's list gave: the requested application and title,
  // as the list was asked for.
  if (!Utils::SplitStreamPath(static_cast<int32_t>(request.session_type), request.path_without_query, request.app,
                              request.stream, &request.file) ||
      request.file.empty()) {
    return SendErrorReply(*reply, 500);
  }
  if (session_manager_ != nullptr && request.session_id != 0 && !request.no_session) {
    AttachAdReport(*reply, session_manager_->GetAdsHlsContext(request.session_id, request.app, request.stream), "vod",
                   request.app, request.stream);
  }
  // VOD lists place no chunk on a live timeline.
  if (IsUnlistedAdChunk(*reply, nullptr, std::string())) return SendErrorReply(*reply, 404);
  // Chunks are cached under the application that serves them (its HLS
  // encryption), which an alias names by its target.
  if (!request.alias_url.empty()) request.app = Utils::FirstPathSegment(request.alias_url);
  return RequestAdChunk(std::move(reply));
}

bool Http2Connection::RequestAdChunk(RequestPtr reply) {
  StreamRequest& request = reply->request;
  request.activate_session = true;
  AdChunkName name;
  if (!ParseAdChunkName(request.file, name)) {
    LogError("failed to parse ad chunk name=%s", request.file.c_str());
    return SendErrorReply(*reply, 500);
  }
  std::string uri;
  if (ads_chunks_ == nullptr || cache_ == nullptr || !ads_chunks_->GetLoadedContentUri(name.content_id, uri)) {
    LogError("failed to get content=%s", name.content_id.c_str());
    return SendErrorReply(*reply, 500);
  }
  const std::string key = AdChunkKeyForApp(name, request.app);
  CacheItem* raw = nullptr;
  const int found = cache_->GetOrReserve(key, &raw, false);
  if (found == 0 || raw == nullptr) {
    LogError("failed to reserve cache item, key=%s", key.c_str());
    return SendErrorReply(*reply, 500);
  }
  CacheItemRef item(raw);
  if (found == 1) {
    const CacheItemState state = item->GetState();
    if (state == CacheItemState::Ready) return AnswerLiveCacheItem(std::move(reply), std::move(item));
    if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) {
      LogError("invalid cache item state=%d for ads item key='%s'", static_cast<int>(state), key.c_str());
      return SendErrorReply(*reply, 500);
    }
    // Another request makes it.
    if (!ObserveCacheItem(key, reply->stream_id)) {
      LogError("failed to add observer for key=%s", key.c_str());
      return SendErrorReply(*reply, 500);
    }
    reply->item = std::move(item);
    reply->cache_key = key;
    Park(std::move(reply));
    return true;
  }
  // Reserved here: canceled with the request unless a job takes it over.
  reply->item = std::move(item);
  reply->item_reserved = true;
  std::shared_ptr<IObservableAdvertisingPlaylist> playlist;
  if (name.kind == kAdChunkVideoInit || name.kind == kAdChunkAudioInit) {
    return QueueAdChunkJob(std::move(reply), name, playlist, key);
  }
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> build;
  switch (ads_chunks_->GetAdPlaylist(name, current_time_, playlist, build)) {
    case IAdvertisingChunkMaker::kPlaylistReady:
      return QueueAdChunkJob(std::move(reply), name, playlist, key);
    case IAdvertisingChunkMaker::kPlaylistBuilding:
      return WaitForAdsPlaylist(reply, playlist) || SendErrorReply(*reply, 500);
    case IAdvertisingChunkMaker::kPlaylistCreated: {
      const uint32_t stream = reply->stream_id;
      // A refused registration drops the job, which fails the playlist.
      if (!WaitForAdsPlaylist(reply, playlist)) return SendErrorReply(*reply, 500);
      Server* server = worker_ != nullptr ? worker_->GetServer() : nullptr;
      if (server != nullptr && server->PushAdvertisingRequest(std::move(build))) return true;
      // The refused job failed its playlist as it went; this request
      // leaves the wait before it is answered.
      LogError("failed to process advertising playlist request content=%s", name.content_id.c_str());
      RequestPtr refused = StopWaitingForAdsPlaylist(playlist->GetId(), stream);
      return refused == nullptr || SendErrorReply(*refused, 500);
    }
    case IAdvertisingChunkMaker::kPlaylistFailed:
      LogError("failed to get playlist id=%s", playlist ? playlist->GetId().c_str() : name.content_id.c_str());
      return SendErrorReply(*reply, 500);
    default:
      LogError("failed to get playlist id=%s", name.content_id.c_str());
      return SendErrorReply(*reply, 500);
  }
}

bool Http2Connection::QueueAdChunkJob(RequestPtr reply, const AdChunkName& name,
                                      const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                      const std::string& key) {
  // The job takes the reservation over and fills (or cancels) the item.
  reply->item_reserved = false;
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> job =
      ads_chunks_->MakeChunkRequest(name, playlist, reply->item.Detach());
  if (!job) {
    LogError("failed to get content=%s", name.content_id.c_str());
    return SendErrorReply(*reply, 500);
  }
  const uint32_t stream = reply->stream_id;
  if (!ObserveCacheItem(key, stream)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return SendErrorReply(*reply, 500);
  }
  Server* server = worker_ != nullptr ? worker_->GetServer() : nullptr;
  if (server == nullptr || !server->PushAdvertisingRequest(std::move(job))) {
    LogError("failed to process advertising chunk request key=%s", key.c_str());
    UnobserveCacheItem(key, stream);
    return SendErrorReply(*reply, 500);
  }
  // The worker's notification of the item finds the request parked.
  reply->item.Reset(cache_->Find(key));
  if (!reply->item) {
    UnobserveCacheItem(key, stream);
    LogError("failed to process advertising chunk request key=%s", key.c_str());
    return SendErrorReply(*reply, 500);
  }
  // Made already (the job ran before the registration could hear of it).
  if (reply->item->GetState() == CacheItemState::Ready) {
    UnobserveCacheItem(key, stream);
    CacheItemRef item = std::move(reply->item);
    return AnswerLiveCacheItem(std::move(reply), std::move(item));
  }
  reply->cache_key = key;
  Park(std::move(reply));
  return true;
}

bool Http2Connection::WaitForAdsPlaylist(RequestPtr& reply,
                                         const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) {
  const std::string& id = playlist->GetId();
  auto found = ads_playlist_waits_.find(id);
  if (found == ads_playlist_waits_.end()) {
    if (worker_ == nullptr || !worker_->AddAdvertisingPlaylistObserver(playlist, this)) return false;
    found = ads_playlist_waits_.emplace(id, AdsPlaylistWait{playlist, {}}).first;
  }
  found->second.streams.insert(reply->stream_id);
  Park(std::move(reply));
  // Finished before this registration: no notification is coming.
  if (playlist->GetState() != 0) OnAdvertisingPlaylistStateChanged(id, current_time_);
  return true;
}

Http2Connection::RequestPtr Http2Connection::StopWaitingForAdsPlaylist(const std::string& playlist_id,
                                                                       uint32_t stream) {
  const auto found = ads_playlist_waits_.find(playlist_id);
  if (found != ads_playlist_waits_.end()) {
    found->second.streams.erase(stream);
    if (found->second.streams.empty()) {
      const std::shared_ptr<IObservableAdvertisingPlaylist> playlist = found->second.playlist;
      ads_playlist_waits_.erase(found);
      if (worker_ != nullptr) worker_->RemoveAdvertisingPlaylistObserver(playlist, this);
    }
  }
  return TakeParkedRequest(stream);
}

void Http2Connection::OnAdvertisingPlaylistStateChanged(const std::string& playlist_id, int64_t now) {
  const auto found = ads_playlist_waits_.find(playlist_id);
  if (found == ads_playlist_waits_.end()) return;
  const std::shared_ptr<IObservableAdvertisingPlaylist> playlist = found->second.playlist;
  const int state = playlist->GetState();
  if (state != 1 && state != 2) return;
  const std::set<uint32_t> streams = std::move(found->second.streams);
  ads_playlist_waits_.erase(found);
  if (worker_ != nullptr) worker_->RemoveAdvertisingPlaylistObserver(playlist, this);
  // A closing connection answers nothing.
  if (state_ != kOpen) return;
  current_time_ = now;
  for (const uint32_t stream : streams) {
    if (vod_ads_waits_.count(stream) != 0) {
      // A VOD playlist build looks at the playlist's state itself.
      if (!ResumeVodAds(stream, now, false)) {
        Close();
        return;
      }
      continue;
    }
    if (ads_list_waits_.count(stream) != 0) {
      if (!ResumeAdsList(stream, now)) {
        Close();
        return;
      }
      continue;
    }
    RequestPtr reply = TakeParkedRequest(stream);
    if (reply == nullptr) continue;
    bool ok = true;
    if (state == 1) {
      ok = ContinueAdChunkRequest(std::move(reply), playlist);
    } else {
      LogError("failed to get advertising playlist, playlist_id=%s", playlist_id.c_str());
      ok = SendErrorReply(*reply, 500);
    }
    if (!ok) {
      Close();
      return;
    }
  }
}

bool Http2Connection::ContinueAdChunkRequest(RequestPtr reply,
                                             const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) {
  const StreamRequest& request = reply->request;
  AdChunkName name;
  if (!ParseAdChunkName(request.file, name)) {
    LogError("failed to parse ad chunk name=%s", request.file.c_str());
    return SendErrorReply(*reply, 500);
  }
  std::string uri;
  if (!reply->item || !reply->item_reserved || !ads_chunks_->GetLoadedContentUri(name.content_id, uri)) {
    LogError("failed to get content=%s", name.content_id.c_str());
    return SendErrorReply(*reply, 500);
  }
  const std::string key = AdChunkKeyForApp(name, request.app);
  return QueueAdChunkJob(std::move(reply), name, playlist, key);
}

// ------------------------------------------------------------ per-viewer chunk lists

bool Http2Connection::WaitForAdsWork(RequestPtr& reply, const std::string& app, const std::string& stream,
                                     bool& ok) {
  SessionChunklistRequest& list = ads_list_;
  if (!list.ads_playlist && list.ad_content.empty() && !list.transmuxer_request && !list.rules_request) return false;
  ok = true;
  const uint32_t id = reply->stream_id;
  if (worker_ == nullptr) {
    list.ClearOutputs();
    ok = SendErrorReply(*reply, 500);
    return true;
  }
  AdsListWait wait;
  wait.app = app;
  wait.stream = stream;
  if (list.ads_playlist) {
    const std::shared_ptr<IObservableAdvertisingPlaylist> playlist = std::move(list.ads_playlist);
    list.ClearOutputs();
    wait.playlist = true;
    // Entered first: a playlist already built answers at once, through it.
    ads_list_waits_[id] = std::move(wait);
    if (!WaitForAdsPlaylist(reply, playlist)) {
      ads_list_waits_.erase(id);
      ok = SendErrorReply(*reply, 500);
    }
    return true;
  }
  if (!list.ad_content.empty()) {
    wait.content = std::move(list.ad_content);
    const int32_t seconds = std::max<int32_t>(1, list.ad_content_wait);
    list.ClearOutputs();
    if (ads_content_observed_[wait.content]++ == 0 && !worker_->AddAdvertisingContentObserver(wait.content, this)) {
      ads_content_observed_.erase(wait.content);
      LogError("failed to add observer for content=%s", wait.content.c_str());
      ok = SendErrorReply(*reply, 500);
      return true;
    }
    // When the content has not loaded by then, the list goes on without it.
    wait.timer = worker_->AddTimer(this, seconds);
    ads_timers_[wait.timer] = id;
    ads_list_waits_[id] = std::move(wait);
    Park(std::move(reply));
    return true;
  }
  if (list.transmuxer_request) {
    std::shared_ptr<IObservableAdvertisingTransmuxerRequest> job = std::move(list.transmuxer_request);
    list.ClearOutputs();
    if (!worker_->AddAdvertisingTransmuxerRequestObserver(job, this)) {
      LogError("failed to add observer for advertising request id=%d", job->GetRequestId());
      ok = SendErrorReply(*reply, 500);
      return true;
    }
    wait.job = job;
    ads_list_waits_[id] = std::move(wait);
    Park(std::move(reply));
    Server* server = worker_->GetServer();
    if (server == nullptr || !server->PushAdvertisingRequest(std::move(job))) {
      LogError("failed to process advertising request for %s/%s", app.c_str(), stream.c_str());
      DropAdsListWait(id);
      RequestPtr refused = TakeParkedRequest(id);
      ok = refused == nullptr || SendErrorReply(*refused, 500);
    }
    return true;
  }
  list.ClearOutputs();
  const uint32_t session = reply->request.session_id;
  if (ads_rules_observed_[session]++ == 0) worker_->AddAdvertisingRulesRequestObserver(session, this);
  wait.rules = true;
  wait.rules_session = session;
  // The answer may have come before this registration: look again in a
  // second whatever happens.
  wait.timer = worker_->AddTimer(this, 1);
  ads_timers_[wait.timer] = id;
  ads_list_waits_[id] = std::move(wait);
  Park(std::move(reply));
  return true;
}

void Http2Connection::DropAdsListWait(uint32_t stream) {
  const auto found = ads_list_waits_.find(stream);
  if (found == ads_list_waits_.end()) return;
  AdsListWait& wait = found->second;
  if (!wait.content.empty()) {
    const auto count = ads_content_observed_.find(wait.content);
    if (count != ads_content_observed_.end() && --count->second <= 0) {
      ads_content_observed_.erase(count);
      if (worker_ != nullptr) worker_->RemoveAdvertisingContentObserver(wait.content, this);
    }
  }
  if (wait.job && worker_ != nullptr) worker_->RemoveAdvertisingTransmuxerRequestObserver(wait.job, this);
  if (wait.rules) {
    // Counted by session: a connection may carry several viewers, and VOD
    // playlists wait for their session's rules in the same count.
    const auto count = ads_rules_observed_.find(wait.rules_session);
    if (count != ads_rules_observed_.end() && --count->second <= 0) {
      ads_rules_observed_.erase(count);
      if (worker_ != nullptr) worker_->RemoveAdvertisingRulesRequestObserver(wait.rules_session, this);
    }
  }
  if (wait.timer != -1) {
    ads_timers_.erase(wait.timer);
    if (worker_ != nullptr) worker_->CancelTimer(wait.timer);
  }
  ads_list_waits_.erase(found);
}

bool Http2Connection::ResumeAdsList(uint32_t stream, int64_t now) {
  const auto found = ads_list_waits_.find(stream);
  if (found == ads_list_waits_.end()) return true;
  const std::string app = found->second.app;
  const std::string name = found->second.stream;
  DropAdsListWait(stream);
  RequestPtr reply = TakeParkedRequest(stream);
  if (reply == nullptr) return true;  // reset meanwhile
  current_time_ = now;
  const std::string query = BuildSessionQuery(*reply, false, GetConfig().GetKeepRequestParamsEnabled());
  uint16_t status = 404;
  std::string body;
  std::shared_ptr<const std::string> shared;
  const int result = RenderLiveChunkList(*reply, body, shared, app, name, query, status, nullptr);
  if (result == 0) return SendLiveListReply(*reply, std::move(body), std::move(shared));
  if (result == 1) return SendErrorReply(*reply, status);
  bool ok = true;
  if (WaitForAdsWork(reply, app, name, ok)) return ok;
  return WaitForLiveStream(app, name, std::move(reply), kLiveChunks);
}

void Http2Connection::OnAdvertisingContentLoaded(const std::string& content_id, int64_t now) {
  if (state_ != kOpen) return;
  std::vector<uint32_t> streams;
  for (const auto& entry : ads_list_waits_) {
    if (entry.second.content == content_id) streams.push_back(entry.first);
  }
  for (const uint32_t stream : streams) {
    if (!ResumeAdsList(stream, now)) {
      Close();
      return;
    }
  }
  streams.clear();
  for (const auto& entry : vod_ads_waits_) {
    if (entry.second.content == content_id) streams.push_back(entry.first);
  }
  for (const uint32_t stream : streams) {
    if (!ResumeVodAds(stream, now, false)) {
      Close();
      return;
    }
  }
}

void Http2Connection::OnAdvertisingTransmuxerRequestCompleted(int request_id, int64_t now) {
  if (state_ != kOpen) return;
  std::vector<uint32_t> streams;
  for (const auto& entry : ads_list_waits_) {
    if (entry.second.job && entry.second.job->GetRequestId() == request_id) streams.push_back(entry.first);
  }
  for (const uint32_t stream : streams) {
    if (!ResumeAdsList(stream, now)) {
      Close();
      return;
    }
  }
}

void Http2Connection::OnAdvertisingRulesRequestCompleted(int viewer_session_id, int64_t now) {
  if (state_ != kOpen) return;
  std::vector<uint32_t> streams;
  for (const auto& entry : ads_list_waits_) {
    if (entry.second.rules) streams.push_back(entry.first);
  }
  for (const uint32_t stream : streams) {
    if (!ResumeAdsList(stream, now)) {
      Close();
      return;
    }
  }
  streams.clear();
  for (const auto& entry : vod_ads_waits_) {
    if (entry.second.rules && entry.second.rules_session == static_cast<uint32_t>(viewer_session_id)) {
      streams.push_back(entry.first);
    }
  }
  current_time_ = now;
  for (const uint32_t stream : streams) {
    if (!ResumeVodAdsRules(stream)) {
      Close();
      return;
    }
  }
}

void Http2Connection::OnTimer(int64_t timer_id, int64_t now) {
  const auto found = ads_timers_.find(timer_id);
  if (found == ads_timers_.end()) return;
  const uint32_t stream = found->second;
  ads_timers_.erase(found);
  // Fired: gone from the worker.
  const auto vod = vod_ads_waits_.find(stream);
  if (vod != vod_ads_waits_.end() && vod->second.timer == timer_id) {
    vod->second.timer = -1;
    // The content did not come in time: the build goes on without it.
    if (state_ == kOpen && !ResumeVodAds(stream, now, true)) Close();
    return;
  }
  const auto wait = ads_list_waits_.find(stream);
  if (wait != ads_list_waits_.end()) wait->second.timer = -1;
  if (state_ != kOpen) return;
  if (!ResumeAdsList(stream, now)) Close();
}

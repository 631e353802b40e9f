// Advertisement chunks of live routes: the chunk a list named is served from
// the cache, or made by the advertising transmuxer threads into the item
// this session reserved, after its ad playlist, when needed, was built.
#include <algorithm>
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
#include "core/http/client_session.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/advertising_chunks.h"
#include "core/seams/advertising_sessions.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr uint32_t kModeChunkList = 1;
constexpr uint32_t kModeAdChunk = 4;
constexpr uint32_t kModeVodPlaylist = 5;
constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";

std::string AdChunkCacheKey(const AdChunkName& name, const std::string& app) {
  IVodServices* services = GetVodServices();
  return MakeAdChunkCacheKey(name, app, services != nullptr && services->IsHlsAes128Enabled(app));
}

}  // namespace

void ClientSession::ProcessLiveAdChunkRequest() {
  const std::string decoded = PercentDecode(Utils::WithoutQuery(origin_path_));
  std::string app;
  std::string stream;
  std::string file;
  if (decoded.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(session_type_), decoded, app, stream, &file)) {
    SendErrorResponse(500);
    return;
  }
  ad_chunk_app_ = app;
  // A chunk of a break listed to this viewer is reported once it went out.
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  std::string stream_key;
  std::string stream_name;
  std::shared_ptr<AdsHlsContext> context;
  if (shared_.session_manager != nullptr && session_id_ != 0 && registry.ResolveStreamKey(app, stream, stream_key) &&
      registry.ResolveStreamName(app, stream, stream_name)) {
    const std::string& ads_app = app_alias_.empty() ? app : app_alias_;
    context = shared_.session_manager->GetAdsHlsContext(session_id_, ads_app, stream_name);
    std::shared_ptr<AdvertisingLoggerInfo> info = context ? context->FindAdChunk(stream_key, file) : nullptr;
    if (info && !info->flag.load(std::memory_order_acquire)) {
      ad_stream_path_ = "/" + ads_app + "/" + stream_name;
      inserted_ad_ = std::move(info);
    }
  }
  if (AnswerUnlistedAdChunk(file, context.get(), stream_key)) return;
  if (!RequestAdChunk(file, app)) FailAdChunk();
}

bool ClientSession::AnswerUnlistedAdChunk(const std::string& file, const AdsHlsContext* viewer,
                                          const std::string& table) {
  AdChunkName name;
  if (!ParseAdChunkName(file, name) ||
      IsAdChunkNameServable(name, viewer != nullptr && viewer->WasAdTimeListed(table, name.live_ms))) {
    return false;
  }
  LogDebug("ad chunk not listed to the viewer: name='%s' session=%u", file.c_str(), session_id_);
  inserted_ad_.reset();
  ad_stream_path_.clear();
  SendErrorResponse(404);
  return true;
}

void ClientSession::ReportInsertedAd() {
  std::shared_ptr<AdvertisingLoggerInfo> info = std::move(inserted_ad_);
  if (ad_stream_path_.empty() || access_log_entry_.GetStatus() != 200) return;
  // Another request of the viewer may have reported the break meanwhile.
  if (info->flag.exchange(true, std::memory_order_acq_rel)) return;
  const size_t slash = ad_stream_path_.find('/', 1);
  const std::string app = ad_stream_path_.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string stream = slash == std::string::npos ? std::string() : ad_stream_path_.substr(slash + 1);
  if (shared_.session_manager != nullptr) {
    shared_.session_manager->ReportAdvertisement(session_id_, app, stream, ppv_id_, client_ip_, user_agent_,
                                                 inserted_ad_id_, info->rule_id, inserted_ad_uri_);
  }
  WriteAdvertisementLogEntry(ad_stream_path_, inserted_ad_id_, info->rule_id, inserted_ad_uri_, client_ip_, ppv_id_,
                             user_agent_);
}

bool ClientSession::RequestAdChunk(const std::string& file, const std::string& app) {
  activate_on_data_ = true;
  AdChunkName name;
  if (!ParseAdChunkName(file, name)) {
    LogError("failed to parse ad chunk name=%s", file.c_str());
    return false;
  }
  inserted_ad_id_ = name.content_id;
  const std::string key = AdChunkCacheKey(name, app);
  IAdvertisingChunkMaker* maker = shared_.ads_chunks;
  DataCache* cache = shared_.data_cache;
  if (maker == nullptr || cache == nullptr || !maker->GetLoadedContentUri(name.content_id, inserted_ad_uri_)) {
    LogError("failed to get content=%s", name.content_id.c_str());
    return false;
  }
  CacheItem* item = nullptr;
  const int found = cache->GetOrReserve(key, &item, false);
  if (found == 0 || item == nullptr) {
    LogError("failed to reserve cache item, key=%s", key.c_str());
    return false;
  }
  SetCacheItem(item, found == 2);
  if (found == 1) {
    const CacheItemState state = item->GetState();
    if (state == CacheItemState::Ready) {
      AnswerReadyItem();
      return true;
    }
    if (state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded) {
      LogError("invalid cache item state=%d for ads item key='%s'", static_cast<int>(state), key.c_str());
      ReleaseCacheItem();
      return false;
    }
    return ObserveAdChunk(key);
  }
  std::shared_ptr<IObservableAdvertisingPlaylist> playlist;
  if (name.kind != kAdChunkVideoInit && name.kind != kAdChunkAudioInit) {
    std::shared_ptr<IObservableAdvertisingTransmuxerRequest> build;
    switch (maker->GetAdPlaylist(name, last_event_time_, playlist, build)) {
      case IAdvertisingChunkMaker::kPlaylistReady:
        break;
      case IAdvertisingChunkMaker::kPlaylistCreated: {
        ads_mode_ = kModeAdChunk;
        if (!WaitForAdsPlaylist(playlist, last_event_time_, false)) return false;
        Server* server = worker_->GetServer();
        if (server == nullptr || !server->PushAdvertisingRequest(std::move(build))) {
          // The refused job fails its playlist when it goes (its waiters
          // hear of it); this session stops waiting before it answers.
          LogError("failed to process advertising playlist request content=%s", name.content_id.c_str());
          StopWaitingForAdsPlaylist();
          return false;
        }
        return true;
      }
      case IAdvertisingChunkMaker::kPlaylistBuilding:
        ads_mode_ = kModeAdChunk;
        return WaitForAdsPlaylist(playlist, last_event_time_, false);
      case IAdvertisingChunkMaker::kPlaylistFailed:
        LogError("failed to get playlist id=%s", playlist ? playlist->GetId().c_str() : name.content_id.c_str());
        return false;
      default:
        LogError("failed to get playlist id=%s", name.content_id.c_str());
        return false;
    }
  }
  return QueueAdChunkJob(name, playlist, key);
}

bool ClientSession::QueueAdChunkJob(const AdChunkName& name,
                                    const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                    const std::string& key) {
  // The job takes this session's reference and fills (or cancels) the item.
  CacheItem* item = m_cache_item;
  m_cache_item = nullptr;
  cache_item_reserved_ = false;
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> job =
      shared_.ads_chunks->MakeChunkRequest(name, playlist, item);
  if (!job) {
    LogError("failed to get content=%s", name.content_id.c_str());
    return false;
  }
  WaitClosed(client_socket_);
  if (!worker_->AddObserver(key, this)) {
    LogError("failed to add observer for key=%s", key.c_str());
    return false;
  }
  observed_item_key_ = key;
  Server* server = worker_->GetServer();
  if (server == nullptr || !server->PushAdvertisingRequest(std::move(job))) {
    LogError("failed to process advertising chunk request key=%s", key.c_str());
    StopObservingCacheItem();
    return false;
  }
  // The item may be ready by now: the worker's notification is queued and
  // finds it in m_cache_item.
  m_cache_item = shared_.data_cache->Find(key);
  if (m_cache_item == nullptr) {
    StopObservingCacheItem();
    LogError("failed to process advertising chunk request key=%s", key.c_str());
    return false;
  }
  state_ = kStateWaitAdChunk;
  if (m_cache_item->GetState() == CacheItemState::Ready) OnCacheItemUpdated(key, last_event_time_);
  return true;
}

bool ClientSession::ObserveAdChunk(const std::string& key) {
  WaitClosed(client_socket_);
  if (!worker_->AddObserver(key, this)) {
    LogError("failed to add observer for key=%s", key.c_str());
    ReleaseCacheItem();
    return false;
  }
  observed_item_key_ = key;
  state_ = kStateWaitAdChunk;
  const CacheItemState state = m_cache_item->GetState();
  if (state == CacheItemState::Ready || state == CacheItemState::Canceled) OnCacheItemUpdated(key, last_event_time_);
  return true;
}

// The reservation goes before the 500 does: a viewer retrying at once must
// find the name free, not wait on a chunk nobody makes.
void ClientSession::FailAdChunk() {
  ReleaseCacheItem();
  SendErrorResponse(500);
}

void ClientSession::ContinueAdChunkRequest(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) {
  const std::string decoded = PercentDecode(Utils::WithoutQuery(origin_path_));
  const size_t slash = decoded.rfind('/');
  if (slash == std::string::npos) {
    FailAdChunk();
    return;
  }
  const std::string file = decoded.substr(slash + 1);
  AdChunkName name;
  if (!ParseAdChunkName(file, name)) {
    LogError("failed to parse ad chunk name=%s", file.c_str());
    FailAdChunk();
    return;
  }
  if (name.kind == kAdChunkVideoInit || name.kind == kAdChunkAudioInit || m_cache_item == nullptr ||
      !cache_item_reserved_) {
    FailAdChunk();
    return;
  }
  std::string uri;
  if (!shared_.ads_chunks->GetLoadedContentUri(name.content_id, uri)) {
    LogError("failed to get content=%s", name.content_id.c_str());
    FailAdChunk();
    return;
  }
  if (!QueueAdChunkJob(name, playlist, AdChunkCacheKey(name, ad_chunk_app_))) FailAdChunk();
}

bool ClientSession::WaitForAdsPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist, int64_t now,
                                       bool answer_refusal) {
  if (!worker_->AddAdvertisingPlaylistObserver(playlist, this)) {
    if (answer_refusal) SendErrorResponse(500);
    return false;
  }
  awaited_ads_playlist_ = playlist;
  state_ = kStateWaitAdPlaylist;
  const int state = playlist->GetState();
  if (state == 1 || state == 2) {
    OnAdvertisingPlaylistStateChanged(playlist->GetId(), now);
  } else {
    WaitClosed(client_socket_);
  }
  return true;
}

void ClientSession::StopWaitingForAdsPlaylist() {
  if (!awaited_ads_playlist_) return;
  worker_->RemoveAdvertisingPlaylistObserver(awaited_ads_playlist_, this);
  awaited_ads_playlist_.reset();
  if (state_ == kStateWaitAdPlaylist) state_ = kStateReadRequest;
}

void ClientSession::OnAdvertisingPlaylistStateChanged(const std::string& playlist_id, int64_t now) {
  if (!awaited_ads_playlist_ || awaited_ads_playlist_->GetId() != playlist_id) return;
  const std::shared_ptr<IObservableAdvertisingPlaylist> playlist = awaited_ads_playlist_;
  const int state = playlist->GetState();
  // A state change still on its way (the build started) is not the end.
  if (state != 1 && state != 2) return;
  StopWaitingForAdsPlaylist();
  if (ads_mode_ == kModeChunkList) {
    // The viewer's list says what a failed playlist means for it.
    ResumeAdsChunkList(now);
    return;
  }
  if (state != 1) {
    LogError("failed to get advertising playlist, playlist_id=%s", playlist_id.c_str());
    FailAdChunk();
    return;
  }
  if (ads_mode_ == kModeAdChunk) {
    last_event_time_ = now;
    ContinueAdChunkRequest(playlist);
  } else if (ads_mode_ == kModeVodPlaylist) {
    last_event_time_ = now;
    BuildAdsPlaylist(false);
  }
}

// ------------------------------------------------------------ per-viewer chunk lists

bool ClientSession::WaitForAdsWork(const std::string& app, const std::string& stream, int64_t now) {
  if (!ads_list_) return false;
  SessionChunklistRequest& request = *ads_list_;
  if (!request.ads_playlist && request.ad_content.empty() && !request.transmuxer_request && !request.rules_request) {
    return false;
  }
  FinishLiveWait();
  ads_mode_ = kModeChunkList;
  if (&app != &ads_list_app_) ads_list_app_ = app;
  if (&stream != &ads_list_stream_) ads_list_stream_ = stream;
  if (request.ads_playlist) {
    const std::shared_ptr<IObservableAdvertisingPlaylist> playlist = std::move(request.ads_playlist);
    request.ads_playlist.reset();
    WaitForAdsPlaylist(playlist, now, true);
    return true;
  }
  if (!request.ad_content.empty()) {
    if (!worker_->AddAdvertisingContentObserver(request.ad_content, this)) {
      LogError("failed to add observer for content=%s", request.ad_content.c_str());
      SendErrorResponse(500);
      return true;
    }
    awaited_ads_content_ = std::move(request.ad_content);
    request.ad_content.clear();
    // When the content has not loaded by then, the list goes on without
    // waiting again.
    ads_timer_id_ = worker_->AddTimer(this, std::max<int32_t>(1, request.ad_content_wait));
    state_ = kStateWaitAdContent;
    WaitClosed(client_socket_);
    return true;
  }
  if (request.transmuxer_request) {
    std::shared_ptr<IObservableAdvertisingTransmuxerRequest> job = std::move(request.transmuxer_request);
    request.transmuxer_request.reset();
    if (!worker_->AddAdvertisingTransmuxerRequestObserver(job, this)) {
      LogError("failed to add observer for advertising request id=%d", job->GetRequestId());
      SendErrorResponse(500);
      return true;
    }
    awaited_ads_job_ = job;
    state_ = kStateWaitAdTransmux;
    WaitClosed(client_socket_);
    Server* server = worker_->GetServer();
    if (server == nullptr || !server->PushAdvertisingRequest(std::move(job))) {
      // A refused playlist job fails its playlist as it goes; a refused
      // remainder leaves the viewer's state waiting for a result that
      // never comes, so the list fails now.
      LogError("failed to process advertising request for %s/%s", ads_list_app_.c_str(), ads_list_stream_.c_str());
      StopWaitingForAdsWork();
      SendErrorResponse(500);
    }
    return true;
  }
  request.ClearOutputs();
  worker_->AddAdvertisingRulesRequestObserver(session_id_, this);
  awaiting_ads_rules_ = true;
  // The answer may have come before this registration: look again in a
  // second whatever happens.
  ads_timer_id_ = worker_->AddTimer(this, 1);
  state_ = kStateWaitAdRules;
  WaitClosed(client_socket_);
  return true;
}

void ClientSession::StopWaitingForAdsWork() {
  if (!awaited_ads_content_.empty()) {
    worker_->RemoveAdvertisingContentObserver(awaited_ads_content_, this);
    awaited_ads_content_.clear();
  }
  if (awaited_ads_job_) {
    worker_->RemoveAdvertisingTransmuxerRequestObserver(awaited_ads_job_, this);
    awaited_ads_job_.reset();
  }
  if (awaiting_ads_rules_) {
    worker_->RemoveAdvertisingRulesRequestObserver(session_id_, this);
    awaiting_ads_rules_ = false;
  }
  if (ads_timer_id_ != -1) {
    worker_->CancelTimer(ads_timer_id_);
    ads_timer_id_ = -1;
  }
}

void ClientSession::ResumeAdsChunkList(int64_t now) {
  StopWaitingForAdsWork();
  StopWaitingForAdsPlaylist();
  state_ = kStateReadRequest;
  last_event_time_ = now;
  const std::string app = ads_list_app_;
  const std::string stream = ads_list_stream_;
  const std::string query = MakeLiveQuery(false);
  uint16_t status = 404;
  const int result = GetLiveChunkList(app, stream, query, now, status, nullptr);
  if (result == 0) {
    SetMemoryBody(response_body_.data(), response_body_.size());
    SendResponse(true, kPlaylistType, nullptr, 0, 200, std::string());
    return;
  }
  if (result == 1) {
    SendErrorResponse(status);
    return;
  }
  if (!WaitForAdsWork(app, stream, now)) WaitForLiveStream(app, stream);
}

void ClientSession::OnAdvertisingContentLoaded(const std::string& content_id, int64_t now) {
  if (OnIcecastAdContentLoaded(content_id, now)) return;
  if (state_ != kStateWaitAdContent || content_id != awaited_ads_content_) {
    LogDebug("content=%s loaded, not waited for", content_id.c_str());
    return;
  }
  if (ads_mode_ == kModeVodPlaylist) {
    StopWaitingForVodAdContent();
    last_event_time_ = now;
    BuildAdsPlaylist(false);
    return;
  }
  ResumeAdsChunkList(now);
}

void ClientSession::OnAdvertisingTransmuxerRequestCompleted(int request_id, int64_t now) {
  if (state_ != kStateWaitAdTransmux || !awaited_ads_job_ || awaited_ads_job_->GetRequestId() != request_id) return;
  ResumeAdsChunkList(now);
}

void ClientSession::OnAdvertisingRulesRequestCompleted(int viewer_session_id, int64_t now) {
  if (OnIcecastAdRulesCompleted(viewer_session_id, now)) return;
  if (ads_rules_request_ && static_cast<uint32_t>(viewer_session_id) == session_id_) {
    ResumeVodAfterAdsRules(now);
    return;
  }
  if (state_ != kStateWaitAdRules || static_cast<uint32_t>(viewer_session_id) != session_id_) return;
  ResumeAdsChunkList(now);
}

void ClientSession::OnTimer(int64_t timer_id, int64_t now) {
  if (OnIcecastAdTimer(timer_id, now)) return;
  if (timer_id != ads_timer_id_) return;
  ads_timer_id_ = -1;  // fired: gone from the worker
  if (ads_mode_ == kModeVodPlaylist && state_ == kStateWaitAdContent) {
    // No content that is not there is waited for again in this pass.
    StopWaitingForVodAdContent();
    last_event_time_ = now;
    BuildAdsPlaylist(true);
    return;
  }
  if (state_ != kStateWaitAdContent && state_ != kStateWaitAdRules) return;
  ResumeAdsChunkList(now);
}

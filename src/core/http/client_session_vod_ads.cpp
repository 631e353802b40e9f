// Advertisements in VOD playlists over HTTP/1.x: the rules that apply to a
// viewer's VOD request, the rewrite of its media playlists (the shared
// builder, driven through this session's waits) and the ad chunks those
// playlists name.
#include <memory>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/ads_vod_playlist_builder.h"
#include "core/http/client_session.h"
#include "core/http/worker_thread.h"
#include "core/seams/advertising_vod.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

namespace {

constexpr uint32_t kModeVodPlaylist = 5;
constexpr uint32_t kHlsProtocol = 1;
constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";

bool EndsWith(const std::string& text, const char* tail) { return Utils::EndsWith(text, tail); }

}  // namespace

// The session's side of the playlist build: the advertising side through
// the worker's shared objects, waits through the worker.
class ClientSessionAdsHost final : public IAdsPlaylistHost {
 public:
  explicit ClientSessionAdsHost(ClientSession& session) : s_(session) {}

  void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1,
                          uint64_t base, std::vector<AdvertisingVodBreak>& out) override {
    if (IAdvertisingVodPlaylists* ads = s_.shared_.ads_vod) {
      ads->GetScheduledBreaks(rules, s0, s1, u0, u1, base, s_.session_id_, out);
    }
  }
  int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind,
                    std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) override {
    IAdvertisingVodPlaylists* ads = s_.shared_.ads_vod;
    if (ads == nullptr) return IAdvertisingVodPlaylists::kPlaylistError;
    return ads->GetAdPlaylist(content_id, duration, kind, s_.last_event_time_, playlist, build_request);
  }
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                         std::vector<DecimalSeconds>& durations, std::string& extension) override {
    IAdvertisingVodPlaylists* ads = s_.shared_.ads_vod;
    return ads != nullptr && ads->GetPlaylistChunks(playlist, kind, durations, extension);
  }
  bool WaitForContent(const std::string& content_id, int32_t seconds) override {
    if (!s_.worker_->AddAdvertisingContentObserver(content_id, &s_)) {
      LogError("failed to add observer for content=%s", content_id.c_str());
      return false;
    }
    LogDebug("waiting for content %s, timeout=%d", content_id.c_str(), seconds);
    s_.awaited_ads_content_ = content_id;
    s_.ads_timer_id_ = s_.worker_->AddTimer(&s_, seconds);
    s_.state_ = ClientSession::kStateWaitAdContent;
    s_.WaitClosed(s_.client_socket_);
    return true;
  }
  void StopWaitingForContent() override { s_.StopWaitingForVodAdContent(); }
  bool WaitForPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) override {
    if (!s_.worker_->AddAdvertisingPlaylistObserver(playlist, &s_)) return false;
    s_.awaited_ads_playlist_ = playlist;
    s_.state_ = ClientSession::kStateWaitAdPlaylist;
    s_.WaitClosed(s_.client_socket_);
    return true;
  }
  void StopWaitingForPlaylist() override { s_.StopWaitingForAdsPlaylist(); }
  bool QueuePlaylistRequest(std::shared_ptr<IObservableAdvertisingTransmuxerRequest> request) override {
    Server* server = s_.worker_->GetServer();
    if (server != nullptr && server->PushAdvertisingRequest(std::move(request))) return true;
    LogError("failed to process advertising playlist request");
    return false;
  }

 private:
  ClientSession& s_;
};

void ClientSession::StopWaitingForVodAdContent() {
  if (!awaited_ads_content_.empty()) {
    worker_->RemoveAdvertisingContentObserver(awaited_ads_content_, this);
    awaited_ads_content_.clear();
  }
  if (ads_timer_id_ != -1) {
    worker_->CancelTimer(ads_timer_id_);
    ads_timer_id_ = -1;
  }
}

int ClientSession::PrepareVodAdRules(const std::string& path, const std::string& request_path, bool masters) {
  IAdvertisingVodPlaylists* ads = shared_.ads_vod;
  if (GetConfig().GetAdvertisingUrl().empty() || ads == nullptr) return 0;
  const std::string name = Utils::StripQuery(path);
  const bool master = EndsWith(name, "playlist.m3u8");
  const bool master_fmp4 = !master && EndsWith(name, "playlist_fmp4.m3u8");
  const bool chunk_list = EndsWith(name, "chunk.m3u8");
  const bool audio = EndsWith(name, "audio.m3u8");
  const bool video = EndsWith(name, "video.m3u8");
  const bool subtitle = EndsWith(name, "subtitle.m3u8");
  const bool subtitle_fmp4 = EndsWith(name, "subtitle_fmp4.m3u8");
  const bool webvtt = EndsWith(name, ".webvtt");
  if (!master && !master_fmp4 && !chunk_list && !audio && !video && !subtitle && !subtitle_fmp4 && !webvtt) return 0;

  std::string app;
  std::string stream;
  const std::string& split_from = rewritten_target_.empty() ? request_path : rewritten_target_;
  if (!Utils::SplitStreamPath(static_cast<int32_t>(session_type_), split_from, app, stream)) return 2;
  const std::string& ads_app = app_alias_.empty() ? app : app_alias_;
  std::shared_ptr<AdsHlsContext> viewer;
  if (!untracked_ && shared_.session_manager != nullptr) {
    viewer = shared_.session_manager->GetAdsHlsContext(session_id_, ads_app, stream);
  }
  std::vector<std::string> rules;
  if (!viewer || !viewer->GetVodRules(rules)) {
    if (ads_rules_request_) {
      // Answered while this request waited.
      const std::shared_ptr<IAdvertisingVodRulesRequest> answered = std::move(ads_rules_request_);
      ads_rules_request_.reset();
      if (answered->GetState() != 0) return 2;
      rules = answered->GetRuleIds();
    } else if (viewer) {
      std::shared_ptr<IAdvertisingVodRulesRequest> request = ads->RequestSessionRules(
          session_id_, kHlsProtocol, ads_app, stream, ppv_id_, client_ip_, user_agent_);
      if (!request) return 2;
      if (request->GetState() == 1) {
        worker_->AddAdvertisingRulesRequestObserver(session_id_, this);
        // An answer that came before the registration sends no notice.
        if (request->GetState() == 1) {
          awaiting_ads_rules_ = true;
          ads_rules_request_ = std::move(request);
          state_ = kStateWaitAdRules;
          WaitClosed(client_socket_);
          return 1;
        }
        worker_->RemoveAdvertisingRulesRequestObserver(session_id_, this);
      }
      if (request->GetState() != 0) return 2;
      rules = request->GetRuleIds();
    } else {
      rules = ads->GetMatchingRules(kHlsProtocol, ads_app, stream, ppv_id_);
    }
    if (viewer && !viewer->StoreVodRules(rules)) viewer->GetVodRules(rules);
  }
  ads_context_.hls_context = viewer;
  if (rules.empty()) return 0;
  if (master || master_fmp4 || subtitle || subtitle_fmp4 || webvtt) ads_context_.ads_marked = true;
  if (chunk_list || video || audio || subtitle || subtitle_fmp4 || (masters && (master || master_fmp4))) {
    ads_context_.ad_rules = std::move(rules);
    ads_context_.video_playlist = video;
    ads_context_.audio_playlist = audio;
    ads_context_.subtitle_playlist = subtitle && !subtitle_fmp4;
    ads_context_.subtitle_fmp4_playlist = subtitle_fmp4;
  }
  return 0;
}

void ClientSession::StartAdsPlaylist(std::string text, uint32_t width, uint32_t height, bool audio_only,
                                     int64_t last_modified) {
  const Config& config = GetConfig();
  ads_context_.chunk_duration = config.GetVodChunkDuration() > 0 ? config.GetVodChunkDuration() : 6;
  ads_context_.mpegts_for_audio = config.GetMpegtsForAudioVod();
  if (!StartAdsPlaylistBuild(ads_context_, std::move(text), last_event_time_)) {
    SendErrorResponse(500);
    return;
  }
  ads_context_.stream_width = width;
  ads_context_.stream_height = height;
  ads_context_.audio_only = audio_only;
  ads_context_.last_modified = last_modified;
  ads_mode_ = kModeVodPlaylist;
  BuildAdsPlaylist(false);
}

void ClientSession::BuildAdsPlaylist(bool timed_out) {
  const std::string query = MakeSessionQuery(session_id_, auth_sign_, 0, 0, false, true, untracked_, request_params_);
  ClientSessionAdsHost host(*this);
  std::string out;
  const AdsBuildResult result = BuildAdsVodPlaylist(ads_context_, host, query, timed_out, out);
  if (result.outcome == AdsBuildOutcome::kWaiting) return;
  // Whatever the build waited for is over.
  StopWaitingForVodAdContent();
  StopWaitingForAdsPlaylist();
  ads_mode_ = 0;
  if (result.outcome == AdsBuildOutcome::kError) {
    SendErrorResponse(result.status);
    return;
  }
  LogDebug("parsed playlist:\n%s", out.c_str());
  SendPlaylist(std::move(out), kPlaylistType, ads_context_.last_modified);
}

void ClientSession::ResumeVodAfterAdsRules(int64_t now) {
  // Not answered yet: the notice was for another request of the viewer.
  if (ads_rules_request_->GetState() == 1) return;
  if (awaiting_ads_rules_) {
    worker_->RemoveAdvertisingRulesRequestObserver(session_id_, this);
    awaiting_ads_rules_ = false;
  }
  last_event_time_ = now;
  if (ads_rules_request_->GetState() != 0) {
    ads_rules_request_.reset();
    SendErrorResponse(404);
    return;
  }
  if (state_ == kStateWaitAdRules) state_ = kStateReadRequest;
  // The handler takes the answered request's rules and runs on.
  if (Utils::StartsWith(origin_, "file://")) {
    ProcessLocalVodRequest(std::string(), request_path_);
  } else {
    ProcessRemoteVodRequest(request_path_);
  }
}

void ClientSession::ProcessVodAdChunkRequest(const std::string& path) {
  std::string app;
  std::string stream;
  std::string file;
  const std::string clean = Utils::StripQuery(path);
  if (clean.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(session_type_), clean, app, stream, &file)) {
    SendErrorResponse(500);
    return;
  }
  if (!untracked_ && session_id_ != 0 && shared_.session_manager != nullptr) {
    const std::shared_ptr<AdsHlsContext> viewer = shared_.session_manager->GetAdsHlsContext(session_id_, app, stream);
    std::shared_ptr<AdvertisingLoggerInfo> info = viewer ? viewer->FindAdChunk("vod", file) : nullptr;
    if (info && !info->flag.load(std::memory_order_acquire)) {
      ad_stream_path_ = "/" + app + "/" + stream;
      inserted_ad_ = std::move(info);
    }
  }
  // Chunks of an application protected with AES-128 are cached encrypted
  // under its name: the one the alias rewrote to, when one applied.
  std::string key_app = app;
  if (!rewritten_target_.empty()) {
    const std::string target = Utils::StripQuery(rewritten_target_);
    const size_t begin = target.find_first_not_of('/');
    if (begin != std::string::npos) {
      const size_t end = target.find('/', begin);
      key_app = target.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
  }
  ad_chunk_app_ = key_app;
  // VOD lists place no chunk on a live timeline.
  if (AnswerUnlistedAdChunk(file, nullptr, std::string())) return;
  if (!RequestAdChunk(file, key_app)) FailAdChunk();
}

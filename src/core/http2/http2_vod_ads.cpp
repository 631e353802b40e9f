// Advertisements in VOD HLS playlists over HTTP/2: which rules apply to a
// viewer's request, and the connection's side of the shared playlist
// build. The build itself (src/core/http) knows no connection: it asks
// this file's host for breaks and ad playlists and to wait for a content,
// a playlist or a job; the host keeps those waits in the connection under
// the stream, and the worker's notifications resume the build where it
// stopped.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/http/ads_vod_playlist_builder.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/seams/advertising_chunks.h"
#include "core/seams/advertising_vod.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"

// What a VOD playlist request carries for its ads across parks.
struct Http2VodAds {
  AdsPlaylistContext build;
  // The viewer's session rules being asked for (a pass that waits for
  // them keeps it here for the next pass).
  std::shared_ptr<IAdvertisingVodRulesRequest> rules_request;
  std::string content_type;
};

namespace {

enum class AdsName { kNone, kMaster, kMasterFmp4, kChunks, kAudio, kVideo, kSubtitles, kSubtitlesFmp4, kWebVtt };

AdsName ClassifyAdsName(const std::string& name) {
  if (Utils::EndsWith(name, "playlist.m3u8")) return AdsName::kMaster;
  if (Utils::EndsWith(name, "playlist_fmp4.m3u8")) return AdsName::kMasterFmp4;
  if (Utils::EndsWith(name, "chunk.m3u8")) return AdsName::kChunks;
  if (Utils::EndsWith(name, "audio.m3u8")) return AdsName::kAudio;
  if (Utils::EndsWith(name, "video.m3u8")) return AdsName::kVideo;
  if (Utils::EndsWith(name, "subtitle.m3u8")) return AdsName::kSubtitles;
  if (Utils::EndsWith(name, "subtitle_fmp4.m3u8")) return AdsName::kSubtitlesFmp4;
  if (Utils::EndsWith(name, ".webvtt")) return AdsName::kWebVtt;
  return AdsName::kNone;
}

// HLS in the rules' protocol mask.
constexpr uint32_t kRulesProtocolHls = 1;

}  // namespace

// The build's requests on behalf of one parked stream.
class Http2Connection::VodAdsHost final : public IAdsPlaylistHost {
 public:
  VodAdsHost(Http2Connection& connection, const RequestServerReply& reply)
      : connection_(connection), stream_(reply.stream_id), session_id_(reply.request.session_id) {}

  void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1, uint64_t u0, uint64_t u1,
                          uint64_t base, std::vector<AdvertisingVodBreak>& out) override {
    if (connection_.ads_vod_ != nullptr) {
      connection_.ads_vod_->GetScheduledBreaks(rules, s0, s1, u0, u1, base, session_id_, out);
    }
  }
  int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind,
                    std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build_request) override {
    if (connection_.ads_vod_ == nullptr) return IAdvertisingVodPlaylists::kPlaylistError;
    return connection_.ads_vod_->GetAdPlaylist(content_id, duration, kind, connection_.AdsNow(), playlist,
                                               build_request);
  }
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                         std::vector<DecimalSeconds>& durations, std::string& extension) override {
    return connection_.ads_vod_ != nullptr &&
           connection_.ads_vod_->GetPlaylistChunks(playlist, kind, durations, extension);
  }
  bool WaitForContent(const std::string& content_id, int32_t seconds) override {
    return connection_.WaitForVodAdContent(stream_, content_id, seconds);
  }
  void StopWaitingForContent() override { connection_.DropVodAdContentWait(stream_); }
  bool WaitForPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) override {
    return connection_.WaitForVodAdPlaylist(stream_, playlist);
  }
  void StopWaitingForPlaylist() override { connection_.DropVodAdPlaylistWait(stream_); }
  bool QueuePlaylistRequest(std::shared_ptr<IObservableAdvertisingTransmuxerRequest> request) override {
    Server* server = connection_.worker_ != nullptr ? connection_.worker_->GetServer() : nullptr;
    const bool queued = server != nullptr && server->PushAdvertisingRequest(std::move(request));
    if (!queued) LogError("failed to process advertising playlist request for stream id=%u", stream_);
    return queued;
  }

 private:
  Http2Connection& connection_;
  const uint32_t stream_;
  const uint32_t session_id_;
};

int Http2Connection::PrepareVodAds(RequestServerReply& reply, const std::string& file, bool masters) {
  if (GetConfig().GetAdvertisingUrl().empty()) return 0;
  const AdsName name = ClassifyAdsName(file);
  if (name == AdsName::kNone) return 0;
  StreamRequest& request = reply.request;
  // The title as the viewer asked for it; an aliased application is the
  // alias's target, while ads and the viewer's context use the name asked.
  const std::string split = request.alias_url.empty() ? request.path_without_query : Utils::StripQuery(request.alias_url);
  std::string app;
  std::string stream;
  if (!Utils::SplitStreamPath(static_cast<int32_t>(request.session_type), split, app, stream)) return 2;
  const std::string ads_app = request.alias_url.empty() ? app : request.alias_name;

  if (!reply.vod_ads) reply.vod_ads = std::make_shared<Http2VodAds>();
  Http2VodAds& ads = *reply.vod_ads;
  std::shared_ptr<IAdvertisingVodRulesRequest> asked = std::move(ads.rules_request);
  // Every pass starts from a new state: a pass after a wait for the rules
  // decides again with what came.
  ads.build.Clear();
  ads.content_type.clear();
  std::shared_ptr<AdsHlsContext> context;
  if (!request.no_session && request.session_id != 0 && session_manager_ != nullptr) {
    context = session_manager_->GetAdsHlsContext(request.session_id, ads_app, stream);
  }
  std::vector<std::string> rules;
  if (!context || !context->GetVodRules(rules)) {
    if (asked) {
      // A notice of the viewer's session that is not this answer yet: the
      // request waits on.
      const int state = asked->GetState();
      if (state == 1) {
        ads.rules_request = std::move(asked);
        return 1;
      }
      if (state != 0) return 2;
      rules = asked->GetRuleIds();
    } else if (ads_vod_ == nullptr) {
      return 0;
    } else if (context) {
      asked = ads_vod_->RequestSessionRules(request.session_id, kRulesProtocolHls, context->GetApp(),
                                            context->GetStream(), request.ppv_id, request.client_address,
                                            request.user_agent);
      if (!asked) return 2;
      const int state = asked->GetState();
      if (state == 1) {
        ads.rules_request = std::move(asked);
        return 1;
      }
      if (state != 0) return 2;
      rules = asked->GetRuleIds();
    } else {
      rules = ads_vod_->GetMatchingRules(kRulesProtocolHls, ads_app, stream, request.ppv_id);
    }
    // The viewer's first answer holds for all its playlists.
    if (context && !context->StoreVodRules(rules)) context->GetVodRules(rules);
  }
  AdsPlaylistContext& build = ads.build;
  build.hls_context = context;
  if (rules.empty()) return 0;
  const bool master = name == AdsName::kMaster || name == AdsName::kMasterFmp4;
  build.ads_marked = master || name == AdsName::kSubtitles || name == AdsName::kSubtitlesFmp4 || name == AdsName::kWebVtt;
  const bool list = name == AdsName::kChunks || name == AdsName::kVideo || name == AdsName::kAudio ||
                    name == AdsName::kSubtitles || name == AdsName::kSubtitlesFmp4 || (master && masters);
  if (list) {
    build.ad_rules = std::move(rules);
    build.video_playlist = name == AdsName::kVideo;
    build.audio_playlist = name == AdsName::kAudio;
    build.subtitle_playlist = name == AdsName::kSubtitles;
    build.subtitle_fmp4_playlist = name == AdsName::kSubtitlesFmp4;
    const int32_t duration = GetConfig().GetVodChunkDuration();
    build.chunk_duration = duration > 0 ? duration : 6;
    build.mpegts_for_audio = GetConfig().GetMpegtsForAudioVod();
  }
  return 0;
}

bool Http2Connection::HasVodAdRules(const RequestServerReply& reply) {
  return reply.vod_ads && !reply.vod_ads->build.ad_rules.empty();
}

const std::shared_ptr<AdsHlsContext>& Http2Connection::VodAdsViewer(const RequestServerReply& reply) {
  static const std::shared_ptr<AdsHlsContext> kNone;
  return reply.vod_ads ? reply.vod_ads->build.hls_context : kNone;
}

bool Http2Connection::IsVodAdsMarked(const RequestServerReply& reply) {
  return reply.vod_ads && reply.vod_ads->build.ads_marked;
}

bool Http2Connection::WaitForSessionRulesRequest(RequestPtr reply, bool remote) {
  const uint32_t stream = reply->stream_id;
  const uint32_t session = reply->request.session_id;
  const std::shared_ptr<IAdvertisingVodRulesRequest> asked = reply->vod_ads ? reply->vod_ads->rules_request : nullptr;
  if (!asked || worker_ == nullptr) return SendErrorReply(*reply, 500);
  VodAdsWait& wait = vod_ads_waits_[stream];
  wait.rules = true;
  wait.rules_session = session;
  wait.remote = remote;
  if (ads_rules_observed_[session]++ == 0) worker_->AddAdvertisingRulesRequestObserver(session, this);
  Park(std::move(reply));
  // Answered before the registration: no notice is coming.
  if (asked->GetState() != 1) return ResumeVodAdsRules(stream);
  return true;
}

bool Http2Connection::ResumeVodAdsRules(uint32_t stream) {
  const auto found = vod_ads_waits_.find(stream);
  const bool remote = found != vod_ads_waits_.end() && found->second.remote;
  DropVodAdsWait(stream);
  RequestPtr reply = TakeParkedRequest(stream);
  if (reply == nullptr) return true;  // reset meanwhile
  if (remote) return ProcessRemoteVodRequest(std::move(reply));
  const bool no_session_parameter = reply->request.no_session_parameter;
  return ProcessLocalVodRequest(std::move(reply), no_session_parameter);
}

bool Http2Connection::StartAdsPlaylist(RequestPtr reply, std::string playlist, uint32_t width, uint32_t height,
                                       bool subtitles_follow_audio, std::string_view content_type,
                                       int64_t last_modified) {
  if (!HasVodAdRules(*reply)) return SendErrorReply(*reply, 500);
  Http2VodAds& ads = *reply->vod_ads;
  AdsPlaylistContext& build = ads.build;
  build.stream_width = width;
  build.stream_height = height;
  build.audio_only = subtitles_follow_audio;
  build.last_modified = last_modified;
  ads.content_type = content_type;
  if (!StartAdsPlaylistBuild(build, std::move(playlist), AdsNow())) {
    LogError("failed to read the target duration of playlist for url='%s'",
             Utils::PrintableName(reply->request.path_without_query).c_str());
    return SendErrorReply(*reply, 500);
  }
  return SendAdsPlaylistByMode(std::move(reply), false);
}

bool Http2Connection::SendAdsPlaylistByMode(RequestPtr reply, bool timed_out) {
  if (!HasVodAdRules(*reply)) return SendErrorReply(*reply, 500);
  Http2VodAds& ads = *reply->vod_ads;
  VodAdsHost host(*this, *reply);
  const std::string query = BuildSessionQuery(*reply, false, GetConfig().GetKeepRequestParamsEnabled());
  std::string out;
  const AdsBuildResult result = BuildAdsVodPlaylist(ads.build, host, query, timed_out, out);
  switch (result.outcome) {
    case AdsBuildOutcome::kDone: {
      DropVodAdsWait(reply->stream_id);
      const int64_t modified = ads.build.last_modified;
      const std::string type = ads.content_type;
      return SendMemoryReply(*reply, std::move(out), true, type, modified > 0 ? static_cast<uint64_t>(modified) : 0);
    }
    case AdsBuildOutcome::kWaiting:
      Park(std::move(reply));
      return true;
    case AdsBuildOutcome::kError:
    default:
      DropVodAdsWait(reply->stream_id);
      return SendErrorReply(*reply, result.status != 0 ? result.status : 500);
  }
}

bool Http2Connection::WaitForVodAdContent(uint32_t stream, const std::string& content_id, int32_t seconds) {
  if (worker_ == nullptr) return false;
  DropVodAdContentWait(stream);
  if (ads_content_observed_[content_id]++ == 0 && !worker_->AddAdvertisingContentObserver(content_id, this)) {
    ads_content_observed_.erase(content_id);
    LogError("failed to add observer for content=%s", content_id.c_str());
    return false;
  }
  VodAdsWait& wait = vod_ads_waits_[stream];
  wait.content = content_id;
  wait.timer = worker_->AddTimer(this, seconds > 0 ? seconds : 1);
  ads_timers_[wait.timer] = stream;
  return true;
}

void Http2Connection::DropVodAdContentWait(uint32_t stream) {
  const auto found = vod_ads_waits_.find(stream);
  if (found == vod_ads_waits_.end()) return;
  VodAdsWait& wait = found->second;
  if (!wait.content.empty()) {
    const auto count = ads_content_observed_.find(wait.content);
    if (count != ads_content_observed_.end() && --count->second <= 0) {
      ads_content_observed_.erase(count);
      if (worker_ != nullptr) worker_->RemoveAdvertisingContentObserver(wait.content, this);
    }
    wait.content.clear();
  }
  if (wait.timer != -1) {
    ads_timers_.erase(wait.timer);
    if (worker_ != nullptr) worker_->CancelTimer(wait.timer);
    wait.timer = -1;
  }
}

bool Http2Connection::WaitForVodAdPlaylist(uint32_t stream,
                                           const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) {
  DropVodAdPlaylistWait(stream);
  const std::string& id = playlist->GetId();
  auto found = ads_playlist_waits_.find(id);
  if (found == ads_playlist_waits_.end()) {
    if (worker_ == nullptr || !worker_->AddAdvertisingPlaylistObserver(playlist, this)) return false;
    found = ads_playlist_waits_.emplace(id, AdsPlaylistWait{playlist, {}}).first;
  }
  found->second.streams.insert(stream);
  vod_ads_waits_[stream].playlist = id;
  return true;
}

void Http2Connection::DropVodAdPlaylistWait(uint32_t stream) {
  const auto wait = vod_ads_waits_.find(stream);
  if (wait == vod_ads_waits_.end() || wait->second.playlist.empty()) return;
  const auto found = ads_playlist_waits_.find(wait->second.playlist);
  wait->second.playlist.clear();
  if (found == ads_playlist_waits_.end()) return;
  found->second.streams.erase(stream);
  if (!found->second.streams.empty()) return;
  const std::shared_ptr<IObservableAdvertisingPlaylist> playlist = found->second.playlist;
  ads_playlist_waits_.erase(found);
  if (worker_ != nullptr) worker_->RemoveAdvertisingPlaylistObserver(playlist, this);
}

void Http2Connection::DropVodAdsWait(uint32_t stream) {
  const auto found = vod_ads_waits_.find(stream);
  if (found == vod_ads_waits_.end()) return;
  DropVodAdContentWait(stream);
  DropVodAdPlaylistWait(stream);
  const VodAdsWait& wait = found->second;
  if (wait.rules) {
    const auto count = ads_rules_observed_.find(wait.rules_session);
    if (count != ads_rules_observed_.end() && --count->second <= 0) {
      ads_rules_observed_.erase(count);
      if (worker_ != nullptr) worker_->RemoveAdvertisingRulesRequestObserver(wait.rules_session, this);
    }
  }
  vod_ads_waits_.erase(found);
}

bool Http2Connection::ResumeVodAds(uint32_t stream, int64_t now, bool timed_out) {
  const auto found = vod_ads_waits_.find(stream);
  if (found == vod_ads_waits_.end()) return true;
  if (found->second.rules) return ResumeVodAdsRules(stream);
  // The wait is over; the build registers again what it still needs.
  DropVodAdsWait(stream);
  RequestPtr reply = TakeParkedRequest(stream);
  if (reply == nullptr) return true;  // reset meanwhile
  current_time_ = now;
  return SendAdsPlaylistByMode(std::move(reply), timed_out);
}

// ClientSession: requests for streams the server packages itself (live HLS
// playlists, chunks, low-latency parts and fMP4 segments, live DASH
// manifests and segments, HLS keys, thumbnails of live streams). A
// playlist that is not ready yet is parked on its stream and re-rendered by
// the worker's once-a-second re-check; a blocking LL-HLS reload or a part
// being produced is parked on a condition the stream's tracker wakes the
// worker for. A chunk list asked without a query is sent from the stream's
// one shared rendering.
#include <algorithm>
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
#include "core/http/blocking_reload.h"
#include "core/http/icecast_ad_state.h"
#include "core/http/whip_session_condition.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/worker_thread.h"
#include "core/seams/advertising_sessions.h"
#include "core/seams/hls_key_source.h"
#include "core/sessions/session_manager.h"
#include "core/http_common/http_fields.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_stream_manager.h"
#include "core/http/live_chunk_names.h"
#include "formats/audio_frames.h"

namespace {

constexpr const char* kHlsPlaylistType = "application/vnd.apple.mpegurl";
constexpr const char* kDashManifestType = "application/dash+xml";
// Head of a framed Icecast chunk: stream position (64 bits) and the
// metadata index offset (32 bits), little-endian.
constexpr uint32_t kIcecastChunkHead = 12;
// Chunks of a new Icecast listener's first burst when it hears
// advertisements, which count whole chunks: one would leave a player's
// buffer empty just as the next arrives; two give it a chunk of margin.
constexpr uint64_t kIcecastBurstChunks = 2;
// The first burst of other listeners, as Icecast's default burst-size: a
// few seconds of audio to fill the player's buffer, ending at the live edge.
constexpr uint32_t kIcecastBurstBytes = 65536;
// Chunk formats of the Icecast output (AAC in ADTS, MP3).
constexpr int kIcecastFormatAac = 4;
constexpr int kIcecastFormatMp3 = 5;
// Index entry head: position (64 bits) and the ICY length byte.
constexpr uint32_t kIcyEntryHead = 9;

uint64_t ReadLe(const uint8_t* data, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

// The most room the worker's list buffer keeps from one list to the next.
constexpr size_t kListScratchKept = 1 << 20;

// The header of a list answer with room for the CORS and connection lines.
constexpr size_t kWokenHeaderRoom = 512;

// What a parked live HLS request renders when it resumes.
enum LiveAdsMode : uint32_t { kModeMaster = 0, kModeChunkList = 1, kModeFmp4Video = 2, kModeFmp4Audio = 3 };

// The DASH init segment id of "y_<id>.m4s" / "i_<id>.m4s": 0 when unreadable.
int64_t DashInitId(const std::string& file) {
  if (file.size() <= 6) return 0;
  return ReadLeadingInt64(std::string_view(file).substr(2, file.size() - 6));
}

bool IsDashName(const std::string& file, const char* prefix) {
  return Utils::StartsWith(file, prefix) && Utils::EndsWith(file, ".m4s");
}

}  // namespace

// ------------------------------------------------------------ entry

void ClientSession::ProcessLiveStreamRequest() {
  const std::string decoded = PercentDecode(Utils::WithoutQuery(origin_path_));
  // The query may carry a viewer's credentials (rtmpauth=, token=, ...):
  // masked, which costs a copy, only when the line is written.
  if (GetLogLevel() >= kLogDebug) {
    LogDebug(
        "[CliS::PLSR] o_url='%s' a_url='%s' f_name='%s'",
        Utils::EscapeLogBytes(Utils::MaskUrlSecrets(origin_path_)).c_str(),
        Utils::EscapeLogBytes(Utils::MaskUrlSecrets(unaliased_path_)).c_str(),
        Utils::EscapeLogBytes(decoded).c_str());
  }
  std::string app;
  std::string stream;
  std::string file;
  if (decoded.empty() || !Utils::SplitStreamPath(static_cast<int32_t>(session_type_), decoded, app, stream, &file)) {
    SendErrorResponse(500);
    return;
  }
  if (on_demand_pull_) {
    if (ILivePullRequests* pulls = GetLivePullRequests()) pulls->RequestOnDemandHttp(app, stream, last_event_time_ * 1000);
  }
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  if (route_kind_ == static_cast<int32_t>(RouteKind::LiveHls) || route_kind_ == static_cast<int32_t>(RouteKind::LiveDash)) {
    // A protected stream without its key yet has nothing it may serve.
    IHlsKeySource* keys = GetHlsKeySource();
    if (keys != nullptr && keys->IsKeyPending(app, stream)) {
      SendErrorResponse(503);
      return;
    }
  }
  if (route_kind_ == static_cast<int32_t>(RouteKind::LiveHls)) {
    if (Utils::EndsWith(decoded, "playlist.m3u8")) {
      AnswerLiveMasterPlaylist(app, stream, true);
      return;
    }
    const bool chunk_list = Utils::EndsWith(decoded, "chunks.m3u8");
    const bool video_list = !chunk_list && Utils::EndsWith(decoded, "video.m3u8");
    const bool audio_list = !chunk_list && !video_list && Utils::EndsWith(decoded, "audio.m3u8");
    if (chunk_list || video_list || audio_list) {
      const std::string query = MakeLiveQuery(false);
      uint16_t status = 404;
      BlockingReloadSlot slot;
      const int result = chunk_list ? GetLiveChunkList(app, stream, query, last_event_time_, status, &slot)
                                    : GetLiveFmp4ChunkList(app, stream, query, video_list, status, &slot);
      if (result == 0) {
        AnswerLivePlaylist(kHlsPlaylistType);
      } else if (result == 1) {
        SendErrorResponse(status);
      } else if (slot) {
        WaitForCondition(std::move(slot));
      } else if (chunk_list && WaitForAdsWork(app, stream, last_event_time_)) {
        // Parked on ad work of the viewer's own list.
      } else {
        ads_mode_ = chunk_list ? kModeChunkList : video_list ? kModeFmp4Video : kModeFmp4Audio;
        WaitForLiveStream(app, stream);
      }
      return;
    }
    uint64_t number = 0;
    const bool video_segment = MatchVideoFmp4Name(decoded, number);
    if (video_segment || MatchAudioFmp4Name(decoded, number)) {
      activate_on_data_ = true;
      const char* type = video_segment ? "video/mp4" : "audio/mp4";
      std::vector<uint8_t>& bytes = segment_bytes_;
      bytes.clear();
      // The lists name their init segments so (#EXT-X-MAP); a number no
      // init has is a segment by number, answered from its cache item as
      // a chunk is (every viewer of a stream asks for the same one).
      bool found = registry.GetHlsFmp4InitSegment(app, stream, video_segment, number, bytes);
      if (!found) {
        std::string key;
        if (registry.GetHlsFmp4SegmentKey(app, stream, video_segment, number, key) && FindLiveCacheItem(key) &&
            m_cache_item->GetState() == CacheItemState::Ready) {
          SetCacheItemBody(m_cache_item);
          SendResponse(false, type, nullptr, 0, 200, std::string());
          return;
        }
        // An ABR rendition's segment, copied.
        found = video_segment ? registry.GetHlsFmp4VideoSegment(app, stream, number, bytes)
                              : registry.GetHlsFmp4AudioSegment(app, stream, number, bytes);
      }
      if (!found || bytes.empty()) {
        SendErrorResponse(404);
        return;
      }
      // Sent from the session's own copy, which stays until its next request.
      SetMemoryBody(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      SendResponse(false, type, nullptr, 0, 200, std::string());
      return;
    }
    ProcessLiveChunkRequest(app, stream, file);
    return;
  }
  if (route_kind_ == static_cast<int32_t>(RouteKind::LiveDash)) {
    if (Utils::EndsWith(decoded, "manifest.mpd")) {
      activate_on_data_ = false;
      AnswerLiveDashManifest(app, stream, true);
      return;
    }
    const bool video_init = IsDashName(file, "y_");
    if (video_init || IsDashName(file, "i_")) {
      activate_on_data_ = true;
      const int64_t id = DashInitId(file);
      if (id == 0) {
        // Kept as players know it: an unknown init answers 200 with the
        // not-found page.
        SendErrorResponse(200);
        return;
      }
      std::vector<uint8_t>& bytes = segment_bytes_;
      bytes.clear();
      const bool found = id > 0 && id <= UINT32_MAX &&
                         (video_init ? registry.GetDashVideoInitSegment(static_cast<uint32_t>(id), bytes)
                                     : registry.GetDashAudioInitSegment(static_cast<uint32_t>(id), bytes));
      if (!found || bytes.empty()) {
        SendErrorResponse(404);
        return;
      }
      SetMemoryBody(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      SendResponse(false, video_init ? "video/mp4" : "audio/mp4", nullptr, 0, 200, std::string());
      return;
    }
    if (IsDashName(file, "a_") || IsDashName(file, "v_")) {
      activate_on_data_ = true;
      const std::string key = BuildLiveChunkPath(registry, app, stream, file, kLiveDashRouteKind);
      if (FindLiveCacheItem(key) && m_cache_item->GetState() == CacheItemState::Ready) {
        AnswerReadyItem();
        return;
      }
      // A segment still being cut is held until it is stored, once
      // per request (see CreateDashSegmentCondition).
      if (condition_id_ == -1 && key.size() > 1) {
        if (std::unique_ptr<DashSegmentCondition> wait = CreateDashSegmentCondition(registry, file)) {
          WaitForCondition(std::move(wait));
          return;
        }
      }
      SendErrorResponse(404);
      return;
    }
    // No known DASH name: answered, not left to the inactivity sweep.
    SendErrorResponse(404);
    return;
  }
  const bool icecast = route_kind_ == static_cast<int32_t>(RouteKind::LiveIcecast);
  if (icecast || route_kind_ == static_cast<int32_t>(RouteKind::LiveMpegts)) {
    IHlsKeySource* keys = GetHlsKeySource();
    if (keys != nullptr && keys->RefusesContinuous(app, stream, icecast)) {
      SendErrorResponse(404);
      return;
    }
    if (icecast) {
      StartContinuousIcecast(app, stream);
    } else {
      StartContinuousMpegts(app, stream);
    }
    return;
  }
  SendErrorResponse(404);
}

// ------------------------------------------------------------ playlists

namespace {
// How long a live playlist asked before its stream's first chunk waits:
// until just before the inactivity sweep would close it unanswered (a slow
// or loaded encoder may take long over a first chunk), 5 s at least.
int64_t LiveFirstChunkWaitSeconds() {
  return std::max<int64_t>(5, int64_t{GetConfig().GetClientInactivityTimeout()} - 5);
}
}  // namespace

std::string ClientSession::MakeLiveQuery(bool xml) const {
  return MakeSessionQuery(session_id_, auth_sign_, 0, 0, xml, GetConfig().GetKeepRequestParamsEnabled(), untracked_,
                          request_params_);
}

std::string& ClientSession::ListRenderTarget() {
  response_body_.clear();
  if (worker_ == nullptr) return response_body_;
  std::string& scratch = worker_->GetListScratch();
  // An outsized list (a long DVR window) does not hold its room in every
  // worker for good.
  if (scratch.capacity() > kListScratchKept) std::string().swap(scratch);
  scratch.clear();
  list_in_scratch_ = true;
  return scratch;
}

void ClientSession::AnswerLivePlaylist(const char* content_type) {
  const std::string* scratch = list_in_scratch_ ? &worker_->GetListScratch() : nullptr;
  list_in_scratch_ = false;
  if (shared_list_) {
    SetMemoryBody(shared_list_->data(), shared_list_->size());
  } else if (scratch != nullptr) {
    SetMemoryBody(scratch->data(), scratch->size());
  } else {
    SetMemoryBody(response_body_.data(), response_body_.size());
  }
  SendResponse(true, content_type, nullptr, 0, 200, std::string());
  if (scratch == nullptr || shared_list_ || body_ == nullptr || body_ < scratch->data() ||
      body_ > scratch->data() + scratch->size()) {
    return;
  }
  // Most answers are written whole at once; one the socket did not take
  // keeps its own copy, as the next viewer renders into the scratch.
  const size_t at = static_cast<size_t>(body_ - scratch->data());
  if (state_ == kStateSendResponse && body_sent_ < body_size_) {
    response_body_.assign(*scratch);
    body_ = response_body_.data() + at;
  } else {
    body_ = nullptr;
  }
}

void ClientSession::AnswerLiveMasterPlaylist(const std::string& app, const std::string& stream, bool may_wait) {
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (!absolute.empty() && !MakeAbsoluteUrl(absolute, client_socket_.IsTls(), app, stream, unaliased_path_,
                                            static_cast<int32_t>(session_type_), prefix)) {
    SendErrorResponse(500);
    return;
  }
  response_body_.clear();
  shared_list_.reset();
  list_in_scratch_ = false;
  // Held, as an on-demand pull's, until the stream's master can name its
  // rate (see GetMasterPlaylist).
  const int result = LiveStreamManager::GetInstance().GetMasterPlaylist(app, stream, MakeLiveQuery(false), true,
                                                                        prefix, response_body_);
  if (result == 0) {
    FinishLiveWait();
    AnswerLivePlaylist(kHlsPlaylistType);
  } else if (result == 1) {
    SendErrorResponse(404);
  } else if (may_wait) {
    ads_mode_ = kModeMaster;
    WaitForLiveStream(app, stream);
  }
}

void ClientSession::AnswerLiveDashManifest(const std::string& app, const std::string& stream, bool may_wait) {
  std::string prefix;
  const std::string& absolute = GetConfig().GetAbsolutePath();
  if (!absolute.empty() || !untracked_) {
    if (!MakeAbsoluteUrl(absolute.empty() ? origin_ : absolute, client_socket_.IsTls(), app, stream, unaliased_path_,
                         static_cast<int32_t>(session_type_), prefix)) {
      SendErrorResponse(500);
      return;
    }
  }
  response_body_.clear();
  shared_list_.reset();
  list_in_scratch_ = false;
  const int result =
      LiveStreamManager::GetInstance().GetDashManifest(app, stream, MakeLiveQuery(true), prefix, response_body_);
  if (result == 0) {
    FinishLiveWait();
    AnswerLivePlaylist(kDashManifestType);
  } else if (result == 1) {
    SendErrorResponse(404);
  } else if (may_wait) {
    WaitForLiveStream(app, stream);
  }
}

bool ClientSession::PrepareBlockingReload(const std::string& app, const std::string& stream, bool video,
                                          uint16_t& status, BlockingReloadSlot& slot) {
  std::string sequence;
  std::string part;
  GetUrlParameter(origin_path_, "_HLS_msn", sequence);
  GetUrlParameter(origin_path_, "_HLS_part", part);
  return CreateBlockingReloadCondition(LiveStreamManager::GetInstance(), app, stream, sequence, part, video, status,
                                       slot);
}

int ClientSession::GetLiveChunkList(const std::string& app, const std::string& stream, const std::string& query,
                                    int64_t now, uint16_t& status, BlockingReloadSlot* slot) {
  // With advertising every tracked viewer gets its own list, which never
  // blocks on the low-latency parameters.
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  shared_list_.reset();
  list_in_scratch_ = false;
  std::string stream_key;
  std::string stream_name;
  if (!untracked_ && session_id_ != 0 && shared_.session_manager != nullptr && shared_.ads_chunklists != nullptr &&
      !GetConfig().GetAdvertisingUrl().empty() && registry.ResolveStreamKey(app, stream, stream_key) &&
      registry.ResolveStreamName(app, stream, stream_name)) {
    std::shared_ptr<AdsHlsContext> context =
        shared_.session_manager->GetAdsHlsContext(session_id_, app_alias_.empty() ? app : app_alias_, stream_name);
    if (context) {
      if (!ads_list_) ads_list_ = std::make_unique<SessionChunklistRequest>();
      SessionChunklistRequest& request = *ads_list_;
      request.ads_context = std::move(context);
      request.request_time = now;
      request.stream_key = std::move(stream_key);
      request.ppv_id = ppv_id_;
      request.playlist_cache = shared_.ads_playlist_cache;
      request.renderer = shared_.ads_chunklists;
      request.session_id = static_cast<int32_t>(session_id_);
      request.client_ip = client_ip_;
      request.user_agent = user_agent_;
      response_body_.clear();
      return registry.GetHlsChunkList(app, stream, query, response_body_, request);
    }
  }
  // Nothing from an earlier rendering is waited for.
  if (ads_list_) ads_list_->ClearOutputs();
  if (slot != nullptr && condition_id_ == -1) {
    if (!PrepareBlockingReload(app, stream, false, status, *slot)) return 1;
    if (*slot) return 2;
  }
  response_body_.clear();
  // A viewer without a query is sent the stream's one rendering.
  int shared = -1;
  shared_list_ = registry.ShareMediaPlaylist(app, stream, LiveMediaPlaylistKind::kMpegts, query, shared);
  if (shared != -1) return shared;
  return registry.GetHlsChunkList(app, stream, query, ListRenderTarget());
}

int ClientSession::GetLiveFmp4ChunkList(const std::string& app, const std::string& stream, const std::string& query,
                                        bool video, uint16_t& status, BlockingReloadSlot* slot) {
  if (slot != nullptr && condition_id_ == -1) {
    if (!PrepareBlockingReload(app, stream, video, status, *slot)) return 1;
    if (*slot) return 2;
  }
  response_body_.clear();
  list_in_scratch_ = false;
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  int shared = -1;
  shared_list_ = registry.ShareMediaPlaylist(
      app, stream, video ? LiveMediaPlaylistKind::kFmp4Video : LiveMediaPlaylistKind::kFmp4Audio, query, shared);
  if (shared != -1) return shared;
  std::string& out = ListRenderTarget();
  return video ? registry.GetHlsFmp4VideoChunkList(app, stream, query, out)
               : registry.GetHlsFmp4AudioChunkList(app, stream, query, out);
}

// ------------------------------------------------------------ waits

void ClientSession::WaitForLiveStream(const std::string& app, const std::string& stream) {
  if (observed_stream_key_.empty()) {
    std::string key = app;
    key.append("/").append(stream);
    if (!worker_->AddStreamObserver(static_cast<int>(session_type_), key, this)) {
      SendErrorResponse(500);
      return;
    }
    observed_stream_key_ = std::move(key);
  }
  WaitClosed(client_socket_);
  last_stream_check_time_ = last_event_time_;
  if (state_ != kStateWaitLiveStream) live_wait_started_ = last_event_time_;
  state_ = kStateWaitLiveStream;
}

void ClientSession::FinishLiveWait() {
  if (observed_stream_key_.empty()) return;
  worker_->RemoveStreamObserver(static_cast<int>(session_type_), observed_stream_key_, this);
  observed_stream_key_.clear();
}

void ClientSession::WaitForCondition(std::unique_ptr<IHighFrequencyConditionChecker> condition) {
  // The answer's header gets its room now: a part stored wakes many
  // viewers at once, whose writes should not wait on the allocator.
  response_header_.reserve(kWokenHeaderRoom);
  condition_id_ = worker_->AddConditionChecker(this, std::move(condition));
  state_ = kStateWaitBlockingReload;
  WaitClosed(client_socket_);
}

void ClientSession::ResumeLivePlaylist(int64_t now) {
  last_stream_check_time_ = now;
  const auto [app, stream] = Utils::SplitAppStream(observed_stream_key_);
  // A stream whose first chunk does not come (its encoder sends nothing
  // usable, or the cache refuses it) answers the player, which retries,
  // instead of holding it until the inactivity sweep closes it unanswered.
  if (const int64_t limit = LiveFirstChunkWaitSeconds(); now - live_wait_started_ >= limit) {
    LogVerbose("no chunk of [%s/%s] after %d s, client s=%d answered 503", app.c_str(), stream.c_str(),
               static_cast<int>(limit), client_socket_.GetDescriptor());
    FinishLiveWait();
    SendErrorResponse(503);
    return;
  }
  // A player parked until the first chunk is a player: its pull must not
  // go idle while the chunk is still being cut.
  if (on_demand_pull_) {
    if (ILivePullRequests* pulls = GetLivePullRequests()) pulls->RequestOnDemandHttp(app, stream, now * 1000);
  }
  if (route_kind_ == static_cast<int32_t>(RouteKind::LiveDash)) {
    AnswerLiveDashManifest(app, stream, false);
    return;
  }
  if (route_kind_ != static_cast<int32_t>(RouteKind::LiveHls)) {
    SendErrorResponse(404);
    return;
  }
  if (ads_mode_ == kModeMaster) {
    AnswerLiveMasterPlaylist(app, stream, false);
    return;
  }
  const std::string query = MakeLiveQuery(false);
  uint16_t status = 404;
  int result = 1;
  // No blocking on resume.
  switch (ads_mode_) {
    case kModeChunkList:
      result = GetLiveChunkList(app, stream, query, now, status, nullptr);
      break;
    case kModeFmp4Video:
    case kModeFmp4Audio:
      result = GetLiveFmp4ChunkList(app, stream, query, ads_mode_ == kModeFmp4Video, status, nullptr);
      break;
    default:
      break;
  }
  if (result == 2) {
    if (ads_mode_ == kModeChunkList) WaitForAdsWork(app, stream, now);
    return;  // still parked
  }
  if (result == 1) {
    SendErrorResponse(ads_mode_ == kModeChunkList ? status : 404);
    return;
  }
  FinishLiveWait();
  AnswerLivePlaylist(kHlsPlaylistType);
}

void ClientSession::OnConditionResult(int64_t condition_id, IHighFrequencyConditionChecker* checker, int64_t now) {
  if (condition_id != condition_id_ || (state_ != kStateWaitBlockingReload && state_ != kStateWaitWhipSession)) return;
  const bool hls = route_kind_ == static_cast<int32_t>(RouteKind::LiveHls);
  if (!hls && route_kind_ != static_cast<int32_t>(RouteKind::LiveDash)) {
    if (!GetConfig().GetWebrtcWhipSupport() || route_kind_ != 0) return;
    const auto* whip = dynamic_cast<const InputWhipWebRTCSessionCondition*>(checker);
    condition_id_ = -1;
    if (whip == nullptr) {
      SendErrorResponse(404);
      return;
    }
    last_event_time_ = now;
    SendWhipAnswer(whip->GetSession());
    return;
  }
  const auto* condition = dynamic_cast<const LiveWaitCondition*>(checker);
  if (condition == nullptr || condition->GetResult() != LiveWaitCondition::kReached) {
    condition_id_ = -1;
    // An HLS list or part past its limit may come yet (503); a DASH
    // segment that did not come is not there.
    SendErrorResponse(hls && condition != nullptr && condition->GetResult() == LiveWaitCondition::kTimedOut ? 503
                                                                                                           : 404);
    return;
  }
  last_event_time_ = now;
  // The id stays set while the request runs again, so it makes no second
  // condition and a part still missing answers 404.
  state_ = kStateReadRequest;
  // The answer's bookkeeping may wait until the other viewers woken with
  // this one have theirs.
  may_defer_completion_ = true;
  ProcessLiveStreamRequest();
  may_defer_completion_ = false;
  if (condition_id_ == condition_id) condition_id_ = -1;
}

// ------------------------------------------------------------ chunks

bool ClientSession::FindLiveCacheItem(const std::string& key) {
  if (shared_.data_cache == nullptr || key.size() <= 1) return false;
  CacheItem* item = shared_.data_cache->Find(key);
  if (item == nullptr) return false;
  SetCacheItem(item, false);
  return true;
}

void ClientSession::AnswerReadyItem() {
  CacheItem* item = m_cache_item;
  const int64_t since = request_.GetIfModifiedSince();
  if (since > 0 && since >= item->GetLastModified()) {
    SendErrorResponse(304);
    return;
  }
  SetCacheItemBody(item);
  SendResponse(false, item->GetContentType(), nullptr, item->GetLastModified(), 200, std::string());
}

void ClientSession::ProcessLiveChunkRequest(const std::string& app, const std::string& stream,
                                            const std::string& file) {
  activate_on_data_ = true;
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  const std::string key = BuildLiveChunkPath(registry, app, stream, file, kLiveHlsRouteKind);
  const bool found = FindLiveCacheItem(key);
  if (found && m_cache_item->GetState() == CacheItemState::Ready) {
    AnswerReadyItem();
    return;
  }
  if (condition_id_ != -1) {
    SendErrorResponse(404);
    return;
  }
  std::shared_ptr<HlsSequenceTracker> tracker =
      registry.GetChunkListSequenceTracker(app, stream, Utils::StartsWith(file, "v_"));
  if (tracker == nullptr) {
    SendErrorResponse(404);
    return;
  }
  if (found) {
    WaitClosed(client_socket_);
    if (!worker_->AddObserver(key, this)) {
      SendErrorResponse(500);
      return;
    }
    observed_item_key_ = key;
    const CacheItemState item_state = m_cache_item->GetState();
    if (item_state == CacheItemState::Reserved || item_state == CacheItemState::BeingDownloaded) {
      LogDebug("waiting for updates for cache item key='%s'", key.c_str());
      state_ = kStateWaitPartItem;
    } else if (item_state == CacheItemState::Ready) {
      StopObservingCacheItem();
      AnswerReadyItem();
    } else {
      // Canceled since it was found: refused by a full cache, as a part
      // that never came.
      StopObservingCacheItem();
      SendErrorResponse(item_state == CacheItemState::Canceled ? 404 : 500);
    }
    return;
  }
  // Not stored: the part the stream is producing now is waited for.
  const HlsSequenceTracker::NextPart next = tracker->GetNextPart();
  std::string wanted = file;
  RenameOldHlsFmp4Name(wanted);
  if (!next.next_part_name.empty && next.next_part_name.ToString() == wanted) {
    WaitForCondition(std::make_unique<HlsSequencePartCondition>(tracker, next.next_media_sequence, next.next_part,
                                                                BlockingReloadTimeoutMs(*tracker)));
    return;
  }
  if (FindLiveCacheItem(key) && m_cache_item->GetState() == CacheItemState::Ready) {
    AnswerReadyItem();
    return;
  }
  SendErrorResponse(404);
}

// ------------------------------------------------------------ keys, thumbnails

void ClientSession::SendHlsKey() {
  std::string app;
  std::string stream;
  if (!Utils::SplitStreamPath(1, origin_path_, app, stream)) {
    SendErrorResponse(500);
    return;
  }
  std::string resolved;
  if (LiveStreamManager::GetInstance().ResolveStreamKey(app, stream, resolved)) app = Utils::FirstPathSegment(resolved);
  IHlsKeySource* keys = GetHlsKeySource();
  uint8_t key[16];
  uint32_t version = 0;
  if (keys == nullptr || !ParseHlsKeyPath(origin_path_, version) || !keys->GetHlsKeyVersion(app, version, key)) {
    SendErrorResponse(404);
    return;
  }
  response_body_.assign(reinterpret_cast<const char*>(key), sizeof key);
  SetMemoryBody(response_body_.data(), response_body_.size());
  SendResponse(false, "application/octet-stream", nullptr, 0, 200, std::string());
}

void ClientSession::SendLiveThumbnail(bool jpeg) {
  const std::string decoded = PercentDecode(Utils::WithoutQuery(origin_path_));
  std::string app;
  std::string stream;
  std::string file;
  if (decoded.empty() || !Utils::SplitStreamPath(1, decoded, app, stream, &file)) {
    SendErrorResponse(500);
    return;
  }
  thumbnail_ = LiveStreamManager::GetInstance().GetThumbnail(app, stream,
                                                             jpeg ? LiveThumbnailKind::kJpeg : LiveThumbnailKind::kMp4);
  if (thumbnail_ == nullptr || thumbnail_->bytes.empty()) {
    SendErrorResponse(404);
    return;
  }
  const int64_t time = thumbnail_->time;
  const int64_t since = request_.GetIfModifiedSince();
  if (since > 0 && since >= time) {
    SendErrorResponse(304);
    return;
  }
  if (time > 0) SetThumbnailTime(static_cast<uint64_t>(time));
  SetMemoryBody(reinterpret_cast<const char*>(thumbnail_->bytes.data()), thumbnail_->bytes.size());
  SendResponse(false, jpeg ? "image/jpeg" : "video/mp4", nullptr, time, 200, std::string());
}

// ------------------------------------------------------------ notifications

// ------------------------------------------------------------ continuous responses

void ClientSession::StartContinuousMpegts(const std::string& app, const std::string& stream) {
  activate_on_data_ = true;
  live_stream_key_ = app + "/" + stream;
  // Players want the present, not the past: the newest chunk first.
  std::string name;
  uint64_t sequence = 0;
  const bool known = GetMpegtsHttpLiveManager().GetLastChunk(live_stream_key_, name, sequence);
  if (name.empty() && (on_demand_pull_ || known)) {
    // The header goes out with the first chunk that arrives.
    WaitForNextLiveChunk();
    return;
  }
  live_chunk_seq_ = static_cast<int64_t>(sequence);
  if (!FindLiveCacheItem(BuildLiveChunkPath(app, stream, name, static_cast<int32_t>(RouteKind::LiveMpegts))) ||
      m_cache_item->GetState() != CacheItemState::Ready) {
    SendErrorResponse(500);
    return;
  }
  // Every listener gets the same chunk: sent from the item's pages (or the
  // worker's copy of them), not copied into each listener's socket.
  SetCacheItemBody(m_cache_item);
  SendResponse(false, m_cache_item->GetContentType(), nullptr, 0, 200, std::string());
}

bool ClientSession::TakeNextLiveChunk(bool icecast) {
  if (protection_generation_ != ProtectionGeneration()) {
    // Protection added by a reload reaches an answer already running: no
    // DRM type encrypts it, so it ends (the reload's line said so).
    protection_generation_ = ProtectionGeneration();
    const auto [app, stream] = Utils::SplitAppStream(live_stream_key_);
    IHlsKeySource* keys = GetHlsKeySource();
    if (keys != nullptr && keys->RefusesContinuous(app, stream, icecast, false)) {
      LogVerbose("%s answer of '%s' ended: its application is protected now", icecast ? "Icecast" : "MPEG-TS",
                 live_stream_key_.c_str());
      state_ = kStateFinished;
      return true;
    }
  }
  std::string name;
  uint64_t sequence = live_chunk_seq_ < 0 ? 0 : static_cast<uint64_t>(live_chunk_seq_);
  BaseHTTPLiveManager* manager = icecast ? GetIcecastHttpLiveManager() : &GetMpegtsHttpLiveManager();
  if (manager == nullptr) return false;
  // A reader slower than the stream lands on the closest chunk the ring
  // still holds. Icecast starts a burst behind the newest chunk, TS with
  // the newest.
  bool known = false;
  if (live_chunk_seq_ >= 0) {
    known = manager->GetNextChunk(live_stream_key_, sequence, name, sequence);
  } else if (icecast) {
    known = manager->GetRecentChunk(live_stream_key_, kIcecastBurstChunks, name, sequence);
  } else {
    known = manager->GetLastChunk(live_stream_key_, name, sequence);
  }
  if (!known || name.empty() || static_cast<int64_t>(sequence) == live_chunk_seq_) return false;
  live_chunk_seq_ = static_cast<int64_t>(sequence);
  live_chunk_name_ = name;
  std::string key = "/";
  key.append(live_stream_key_).append("/").append(name);
  if (!FindLiveCacheItem(key) || m_cache_item->GetState() != CacheItemState::Ready) {
    // Named but gone from the cache: the response cannot go on.
    LogDebug("continuous chunk key='%s' not ready", key.c_str());
    state_ = kStateFinished;
    return true;
  }
  if (!icecast) SetCacheItemBody(m_cache_item);
  return true;
}

// ------------------------------------------------------------ Icecast

uint32_t GetIcecastAudioStreamType(const CacheItem* item) {
  if (item == nullptr) return 0;
  const std::string& type = item->GetContentType();
  if (type == "audio/aacp") return kStreamTypeAdts;
  if (type == "audio/mpeg") return kStreamTypeMpegAudio;
  return 0;
}

void ClientSession::LoadIcecastSettings() {
  IIcecastLiveOutput* icecast = LiveStreamManager::GetInstance().GetIcecastLiveManager();
  icecast_info_found_ = icecast != nullptr && icecast->GetStreamSettings(live_stream_key_, icecast_info_) != 0;
  if (icecast_info_found_) icy_metaint_ = icecast_info_.metadata_interval;
}

void ClientSession::StartContinuousIcecast(const std::string& app, const std::string& stream) {
  activate_on_data_ = true;
  live_stream_key_ = app + "/" + stream;
  ad_stream_path_ = "/" + (app_alias_.empty() ? app : app_alias_) + "/" + stream;
  LoadIcecastSettings();
  StartIcecastAds();
  const int64_t now = last_event_time_;
  if (!IcecastAdsEnabled()) {
    const int piece = PrepareIcecastLivePiece();
    if (piece == 1) {
      // No audio yet (a source that just started): the listener waits for
      // the first, instead of a 404.
      if (state_ != kStateFinished) WaitForNextLiveChunk();
      return;
    }
    if (piece != 0) {
      LogError("icecast listener of %s: no readable audio to start with: 500", live_stream_key_.c_str());
      SendErrorResponse(500);
      return;
    }
    SendResponse(false, IcecastContentType(), icecast_info_found_ ? &icecast_info_ : nullptr, 0, 200,
                 std::string());
    return;
  }
  // With advertisements the first burst is whole chunks: the ad clock
  // counts them.
  std::string name;
  uint64_t sequence = 0;
  BaseHTTPLiveManager* manager = GetIcecastHttpLiveManager();
  if (manager != nullptr) manager->GetRecentChunk(live_stream_key_, kIcecastBurstChunks, name, sequence);
  if (name.empty()) {
    WaitForNextLiveChunk();
    return;
  }
  live_chunk_seq_ = static_cast<int64_t>(sequence);
  live_chunk_name_ = name;
  if (!FindLiveCacheItem(BuildLiveChunkPath(app, stream, name, static_cast<int32_t>(RouteKind::LiveIcecast))) ||
      m_cache_item->GetState() != CacheItemState::Ready) {
    SendErrorResponse(500);
    return;
  }
  {
    std::shared_ptr<IAdvertisingRulesAnswer> rules = RequestIcecastAdRules();
    const int state = rules->GetState();
    if (state == IAdvertisingRulesAnswer::kPending) {
      // The whole answer, header included, waits for the rules.
      WaitForIcecastAdRules(std::move(rules), now);
      return;
    }
    if (state != IAdvertisingRulesAnswer::kAnswered) {
      SendErrorResponse(404);
      return;
    }
    // The first window takes the rules given, without the viewer's own.
    ScheduleIcecastAds(*rules, icecast_clock_.GetChunkTicks(), now, 0);
  }
  const int piece = PrepareIcecastPiece(now);
  if (piece == 1) return;
  if (piece != 0) {
    SendErrorResponse(500);
    return;
  }
  SendResponse(false, m_cache_item->GetContentType(), icecast_info_found_ ? &icecast_info_ : nullptr, 0, 200,
               std::string());
}

namespace {

// Reads the framed chunk's head: false for an item too small or an index
// offset outside the item.
bool ReadIcecastChunkHead(const uint8_t* data, uint32_t size, uint64_t& stream_pos, uint32_t& index_start) {
  if (size <= kIcecastChunkHead) return false;
  index_start = static_cast<uint32_t>(ReadLe(data + 8, 4));
  if (index_start < kIcecastChunkHead || index_start > size) return false;
  stream_pos = ReadLe(data, 8);
  return true;
}

}  // namespace

bool ClientSession::PrepareIcecastChunk(uint32_t from) {
  CacheItem* item = m_cache_item;
  if (item == nullptr || item->GetSize() > UINT32_MAX) return false;
  const uint8_t* data = item->Data();
  const auto size = static_cast<uint32_t>(item->GetSize());
  body_is_ad_ = false;
  const bool skipping = icecast_clock_.IsSkipPending();
  const uint64_t skip_ticks = icecast_clock_.SkipForChunk();
  if (icy_metaint_ == 0) {
    const uint32_t type = GetIcecastAudioStreamType(item);
    if (type == 0) return false;
    uint32_t skip = 0;
    uint64_t sent = icecast_clock_.GetChunkTicks();
    if (skipping) {
      // The walker reports a bad frame as kBadAudioFrame, not as a
      // negative count: taken as a length it would skip 4 GiB.
      skip = ScanAudioFrames(type, data, size, skip_ticks);
      if (skip == kBadAudioFrame || skip > size) return false;
      if (!AudioFramesDuration(type, data + skip, size - skip, sent)) return false;
    }
    // A burst starting inside the chunk (never with a skip: that is ads').
    if (!skipping) skip = std::min(from, size);
    icecast_clock_.OnWholeChunk(skipping, sent);
    SetMemoryBody(reinterpret_cast<const char*>(data + skip), size - skip);
    return true;
  }
  uint64_t stream_pos = 0;
  uint32_t index_start = 0;
  if (!ReadIcecastChunkHead(data, size, stream_pos, index_start)) return false;
  chunk_stream_pos_ = stream_pos;
  metadata_index_start_ = index_start;
  metadata_index_size_ = size - index_start;
  metadata_index_pos_ = 0;
  chunk_audio_sent_ = 0;
  piece_audio_size_ = index_start - kIcecastChunkHead;
  const uint8_t* audio = data + kIcecastChunkHead;
  uint64_t sent = icecast_clock_.GetChunkTicks();
  if (skipping) {
    const uint32_t type = GetIcecastAudioStreamType(item);
    if (type == 0) return false;
    const uint32_t skip = ScanAudioFrames(type, audio, piece_audio_size_, skip_ticks);
    if (skip == kBadAudioFrame || skip > piece_audio_size_) return false;
    chunk_audio_sent_ = skip;
    if (!AudioFramesDuration(type, audio + skip, piece_audio_size_ - skip, sent)) return false;
  } else {
    chunk_audio_sent_ = std::min(from, piece_audio_size_);
  }
  icecast_clock_.OnWholeChunk(skipping, sent);
  uint64_t piece = piece_audio_size_ - chunk_audio_sent_;
  if (icy_metadata_requested_) piece = std::min(piece, icy_metaint_ - bytes_since_metadata_);
  SetMemoryBody(reinterpret_cast<const char*>(audio + chunk_audio_sent_), piece);
  return true;
}

bool ClientSession::PrepareIcecastChunkUntil(uint64_t limit) {
  CacheItem* item = m_cache_item;
  if (item == nullptr || item->GetSize() > UINT32_MAX) return false;
  const uint8_t* data = item->Data();
  const auto size = static_cast<uint32_t>(item->GetSize());
  body_is_ad_ = false;
  const uint32_t type = GetIcecastAudioStreamType(item);
  if (type == 0) return false;
  const uint8_t* audio = data;
  uint32_t audio_size = size;
  uint64_t stream_pos = 0;
  uint32_t index_start = 0;
  if (icy_metaint_ != 0) {
    if (!ReadIcecastChunkHead(data, size, stream_pos, index_start)) return false;
    audio = data + kIcecastChunkHead;
    audio_size = index_start - kIcecastChunkHead;
  }
  // A chunk kept after an earlier break of it: the audio before the break
  // starts where that ad's displaced audio ends, not at the chunk's start,
  // which went out already.
  uint32_t from = 0;
  if (icecast_clock_.IsSkipPending()) {
    from = ScanAudioFrames(type, audio, audio_size, icecast_clock_.SkipForChunk());
    if (from == kBadAudioFrame || from > audio_size) return false;
  }
  const uint32_t until = ScanAudioFrames(type, audio + from, audio_size - from, limit);
  if (until == kBadAudioFrame || until > audio_size - from) return false;
  if (icy_metaint_ == 0) {
    SetMemoryBody(reinterpret_cast<const char*>(audio + from), until);
    return true;
  }
  chunk_stream_pos_ = stream_pos;
  // The metadata index still starts where the chunk says: only the audio
  // after the break is left out.
  metadata_index_start_ = index_start;
  metadata_index_size_ = size - index_start;
  metadata_index_pos_ = 0;
  chunk_audio_sent_ = from;
  piece_audio_size_ = from + until;
  uint64_t piece = until;
  if (icy_metadata_requested_) piece = std::min(piece, icy_metaint_ - bytes_since_metadata_);
  SetMemoryBody(reinterpret_cast<const char*>(audio + from), piece);
  return true;
}

bool ClientSession::PrepareIcecastAdSample(const uint8_t* data, uint32_t size) {
  body_is_ad_ = true;
  ad_sample_data_ = data;
  uint64_t piece = size;
  if (icy_metaint_ != 0) {
    piece_audio_size_ = size;
    chunk_audio_sent_ = 0;
    // The interval runs on across chunks and samples.
    if (icy_metadata_requested_) piece = std::min(piece, icy_metaint_ - bytes_since_metadata_);
  }
  SetMemoryBody(reinterpret_cast<const char*>(data), piece);
  return true;
}

bool ClientSession::NextIcyPiece() {
  const uint64_t interval = icy_metaint_;
  if (metadata_block_sent_) {
    metadata_block_sent_ = false;
    bytes_since_metadata_ = 0;
    if (chunk_audio_sent_ >= piece_audio_size_) return false;
    const uint8_t* audio = body_is_ad_              ? ad_sample_data_
                           : open_chunk_ != nullptr  ? open_chunk_->Data()
                           : m_cache_item != nullptr ? m_cache_item->Data() + kIcecastChunkHead
                                                     : nullptr;
    if (audio == nullptr) return false;
    const uint64_t piece = std::min<uint64_t>(interval, piece_audio_size_ - chunk_audio_sent_);
    SetMemoryBody(reinterpret_cast<const char*>(audio + chunk_audio_sent_), piece);
    return true;
  }
  chunk_audio_sent_ += static_cast<uint32_t>(body_size_);
  bytes_since_metadata_ += body_size_;
  if (bytes_since_metadata_ != interval) return false;
  metadata_block_sent_ = true;
  if (!body_is_ad_ && open_chunk_ != nullptr) {
    // The chunk being filled keeps its entries beside its bytes; a block is
    // copied only when it is new to this listener.
    uint64_t entry_position = 0;
    if (open_chunk_->FindMetadata(chunk_stream_pos_ + chunk_audio_sent_, entry_position, response_body_) &&
        entry_position != last_metadata_pos_ && !response_body_.empty()) {
      last_metadata_pos_ = entry_position;
      SetMemoryBody(response_body_.data(), response_body_.size());
      return true;
    }
  } else if (!body_is_ad_ && m_cache_item != nullptr &&
      static_cast<uint64_t>(metadata_index_start_) + metadata_index_size_ <= m_cache_item->GetSize()) {
    // The last entry at or before the position reached; the search goes
    // on from there next time.
    const uint8_t* index = m_cache_item->Data() + metadata_index_start_;
    const uint64_t position = chunk_stream_pos_ + chunk_audio_sent_;
    const uint8_t* chosen = nullptr;
    uint32_t chosen_at = 0;
    bool consumed = false;
    uint32_t at = 0;
    while (metadata_index_size_ - metadata_index_pos_ - at >= kIcyEntryHead + 1) {
      const uint8_t* entry = index + metadata_index_pos_ + at;
      const uint64_t entry_position = ReadLe(entry, 8);
      const uint32_t length = entry[8];
      const uint32_t entry_size = kIcyEntryHead + 16 * length;
      if (length == 0 || entry_size > metadata_index_size_ - metadata_index_pos_ - at) {
        // A stop mark or a cut entry: nothing further in this index counts.
        consumed = true;
        break;
      }
      if (entry_position > position) break;
      chosen = entry;
      chosen_at = at;
      if (entry_position == position) break;
      at += entry_size;
    }
    if (chosen != nullptr && ReadLe(chosen, 8) != last_metadata_pos_) {
      last_metadata_pos_ = ReadLe(chosen, 8);
      metadata_index_pos_ = consumed ? metadata_index_size_ : metadata_index_pos_ + chosen_at;
      SetMemoryBody(reinterpret_cast<const char*>(chosen + 8), 1 + 16 * static_cast<uint64_t>(chosen[8]));
      return true;
    }
    if (consumed) metadata_index_pos_ = metadata_index_size_;
  }
  // Nothing new: the empty block, the only byte that lives in the session.
  response_body_.assign(1, '\0');
  SetMemoryBody(response_body_.data(), 1);
  return true;
}

// ------------------------------------------------------------ pump

void ClientSession::PumpLiveStream(int64_t now) {
  if (on_demand_pull_) {
    const auto [app, stream] = Utils::SplitAppStream(live_stream_key_);
    if (ILivePullRequests* pulls = GetLivePullRequests()) pulls->RequestOnDemandHttp(app, stream, now * 1000);
  }
  body_sent_ = 0;
  const bool icecast = route_kind_ == static_cast<int32_t>(RouteKind::LiveIcecast);
  if (icecast && state_ == kStateSendResponse && icy_metadata_requested_ && icy_metaint_ != 0 &&
      !response_header_.empty() && NextIcyPiece()) {
    WaitWritable(client_socket_, false);
    return;
  }
  // The piece just written is done with: the cache may drop its chunk, and
  // the worker its copy.
  if (m_cache_item != nullptr) ReleaseCacheItem();
  ReleaseBodySources();
  ad_sample_data_ = nullptr;
  if (!icecast && route_kind_ != static_cast<int32_t>(RouteKind::LiveMpegts)) {
    state_ = kStateFinished;
    return;
  }
  if (icecast) {
    PumpIcecast(now);
    return;
  }
  if (!TakeNextLiveChunk(false)) {
    WaitForNextLiveChunk();
    return;
  }
  if (state_ == kStateFinished) return;
  if (response_header_.empty()) {
    // The first answer was parked: the header goes with this chunk.
    SendResponse(false, m_cache_item->GetContentType(), nullptr, 0, 200, std::string());
    return;
  }
  state_ = kStateSendResponse;
  StartLivePiece();
}

void ClientSession::StartLivePiece() {
  // A parked listener's socket has been writable all along: waiting for the
  // writable event would cost two interest changes per chunk (armed now,
  // dropped when parked again), a system call each, for every listener. The
  // first piece goes at once; any later one, and whatever the socket did not
  // take, waits for the event, so a burst of chunks never recurses through
  // the send path.
  if (live_piece_at_once_time_ >= 0) {
    // Bytes going out are activity, as the writable event would have been.
    last_event_time_ = live_piece_at_once_time_;
    live_piece_at_once_time_ = -1;
    send_resp_to_client();
    return;
  }
  WaitWritable(client_socket_, false);
}

void ClientSession::PumpIcecast(int64_t now) {
  if (!icecast_ads_) StartIcecastAds();
  IcecastAdState& ads = *icecast_ads_;
  if (!ads.enabled) {
    if (response_header_.empty()) LoadIcecastSettings();
    const int piece = PrepareIcecastLivePiece();
    if (piece == 1) {
      if (state_ != kStateFinished) WaitForNextLiveChunk();
      return;
    }
    if (piece != 0) {
      state_ = kStateFinished;
      return;
    }
    if (response_header_.empty()) {
      SendResponse(false, IcecastContentType(), icecast_info_found_ ? &icecast_info_ : nullptr, 0, 200,
                   std::string());
      return;
    }
    state_ = kStateSendResponse;
    StartLivePiece();
    return;
  }
  const uint64_t chunk_ticks = icecast_clock_.GetChunkTicks();
  bool take_chunk = live_chunk_seq_ < 0;
  if (ads.rules) {
    // The rules a window waited for came back: that window now, with the
    // chunk already taken.
    const std::shared_ptr<IAdvertisingRulesAnswer> rules = std::move(ads.rules);
    ads.rules.reset();
    if (rules->GetState() != IAdvertisingRulesAnswer::kAnswered) {
      EndIcecastResponse(404);
      return;
    }
    ScheduleIcecastAds(*rules, icecast_clock_.GetSent() + chunk_ticks, now, session_id_);
  } else if (ads.keep_chunk) {
    ads.keep_chunk = false;
  } else if (!icecast_clock_.KeepsChunk()) {
    // Live audio still to skip in the current chunk keeps it.
    take_chunk = true;
  }
  if (take_chunk) {
    if (!TakeNextLiveChunk(true)) {
      WaitForNextLiveChunk();
      return;
    }
    if (state_ == kStateFinished) return;
    icecast_clock_.OnNewChunk();
    if (ads.window_end < icecast_clock_.GetSent() + chunk_ticks) {
      const uint64_t end = icecast_clock_.GetSent() + chunk_ticks;
      if (ads.enabled) {
        std::shared_ptr<IAdvertisingRulesAnswer> rules = RequestIcecastAdRules();
        const int state = rules->GetState();
        if (state == IAdvertisingRulesAnswer::kPending) {
          WaitForIcecastAdRules(std::move(rules), now);
          return;
        }
        if (state != IAdvertisingRulesAnswer::kAnswered) {
          EndIcecastResponse(404);
          return;
        }
        ScheduleIcecastAds(*rules, end, now, session_id_);
      } else {
        ads.window_end = end;
        ads.wall_window_end = now + static_cast<int64_t>(chunk_ticks / 90000);
      }
    }
  }
  if (response_header_.empty()) LoadIcecastSettings();
  const int piece = PrepareIcecastPiece(now);
  if (piece == 1) return;
  if (piece != 0) {
    state_ = kStateFinished;
    return;
  }
  if (response_header_.empty()) {
    // The first answer was parked: the header goes with this piece.
    SendResponse(false, m_cache_item->GetContentType(), icecast_info_found_ ? &icecast_info_ : nullptr, 0, 200,
                 std::string());
    return;
  }
  state_ = kStateSendResponse;
  StartLivePiece();
}

std::string ClientSession::IcecastContentType() const {
  if (m_cache_item != nullptr) return m_cache_item->GetContentType();
  if (open_chunk_ != nullptr && open_chunk_->GetFormat() == kIcecastFormatAac) return "audio/aacp";
  return "audio/mpeg";
}

void ClientSession::PrepareOpenChunkPiece() {
  const uint32_t available = open_chunk_->Size();
  body_is_ad_ = false;
  chunk_stream_pos_ = open_chunk_->GetFirstPosition();
  chunk_audio_sent_ = open_offset_;
  piece_audio_size_ = available;
  uint64_t piece = available - open_offset_;
  if (icy_metadata_requested_ && icy_metaint_ != 0) piece = std::min(piece, icy_metaint_ - bytes_since_metadata_);
  SetMemoryBody(reinterpret_cast<const char*>(open_chunk_->Data() + open_offset_), piece);
  // The metadata step sends the rest up to what was there now.
  open_offset_ = available;
}

int ClientSession::TakeIcecastBurst() {
  BaseHTTPLiveManager* manager = GetIcecastHttpLiveManager();
  if (manager == nullptr) return 2;
  std::shared_ptr<const LiveOpenChunk> open = manager->GetOpenChunk(live_stream_key_);
  std::string name;
  uint64_t sequence = 0;
  manager->GetLastChunk(live_stream_key_, name, sequence);
  // A chunk finished between the two looks: the ring's newest is it.
  if (open != nullptr && open->GetPrevious() != (name.empty() ? -1 : static_cast<int64_t>(sequence))) open.reset();
  const uint32_t open_size = open != nullptr ? open->Size() : 0;
  if (open != nullptr && open_size >= kIcecastBurstBytes) {
    const uint32_t type = open->GetFormat() == kIcecastFormatAac ? kStreamTypeAdts : kStreamTypeMpegAudio;
    uint32_t from = AudioFrameStartAtOrAfter(type, open->Data(), open_size, open_size - kIcecastBurstBytes);
    if (from == kBadAudioFrame) from = 0;
    open_chunk_ = std::move(open);
    open_offset_ = from;
    live_chunk_seq_ = open_chunk_->GetPrevious();
    PrepareOpenChunkPiece();
    return 0;
  }
  // The rest of the burst from the finished chunks before, newest first:
  // it starts in the one that fills it, or with the oldest held.
  uint32_t wanted = kIcecastBurstBytes - open_size;
  uint32_t burst_from = 0;
  for (uint64_t back = 1; !name.empty() && back <= kHttpLiveChunkCount; ++back) {
    std::string at_name;
    uint64_t at_sequence = 0;
    manager->GetRecentChunk(live_stream_key_, back, at_name, at_sequence);
    if (at_name.empty() || (back > 1 && at_sequence == static_cast<uint64_t>(live_chunk_seq_))) break;
    if (!FindLiveCacheItem("/" + live_stream_key_ + "/" + at_name) ||
        m_cache_item->GetState() != CacheItemState::Ready || m_cache_item->GetSize() > UINT32_MAX) {
      if (back == 1) {
        // The newest is not readable (yet, or no more): the listener takes
        // the chunk being filled, or waits for the next one.
        LogDebug("icecast burst of %s: chunk '%s' not ready", live_stream_key_.c_str(), at_name.c_str());
        if (m_cache_item != nullptr) ReleaseCacheItem();
        break;
      }
      // An older chunk the cache let go: the burst starts with the newer.
      if (!FindLiveCacheItem("/" + live_stream_key_ + "/" + live_chunk_name_)) {
        LogError("icecast burst of %s: chunk '%s' left the cache", live_stream_key_.c_str(), live_chunk_name_.c_str());
        return 2;
      }
      break;
    }
    const uint8_t* audio = m_cache_item->Data();
    auto audio_size = static_cast<uint32_t>(m_cache_item->GetSize());
    if (icy_metaint_ != 0) {
      uint64_t stream_pos = 0;
      uint32_t index_start = 0;
      if (!ReadIcecastChunkHead(audio, audio_size, stream_pos, index_start)) {
        LogError("icecast burst of %s: chunk '%s' (%u bytes) has no readable frame head", live_stream_key_.c_str(),
                 at_name.c_str(), audio_size);
        return 2;
      }
      audio += kIcecastChunkHead;
      audio_size = index_start - kIcecastChunkHead;
    }
    burst_from = 0;
    if (audio_size >= wanted) {
      const uint32_t from = AudioFrameStartAtOrAfter(GetIcecastAudioStreamType(m_cache_item), audio, audio_size,
                                                     audio_size - wanted);
      if (from == audio_size) {
        // No frame of this chunk begins inside the burst: it starts with
        // the newer chunk, or the one being filled (an empty first piece
        // would fail the answer).
        if (back == 1) {
          ReleaseCacheItem();
        } else if (!FindLiveCacheItem("/" + live_stream_key_ + "/" + live_chunk_name_)) {
          LogError("icecast burst of %s: chunk '%s' left the cache", live_stream_key_.c_str(),
                   live_chunk_name_.c_str());
          return 2;
        }
        break;
      }
      live_chunk_seq_ = static_cast<int64_t>(at_sequence);
      live_chunk_name_ = at_name;
      if (from != kBadAudioFrame) burst_from = from;
      break;
    }
    live_chunk_seq_ = static_cast<int64_t>(at_sequence);
    live_chunk_name_ = at_name;
    wanted -= audio_size;
  }
  if (live_chunk_seq_ >= 0) {
    // The pump goes on with the chunks after it, then the one being filled.
    if (m_cache_item != nullptr && PrepareIcecastChunk(burst_from)) return 0;
    LogError("icecast burst of %s: chunk '%s' (%llu bytes, %s) cannot start a listener", live_stream_key_.c_str(),
             live_chunk_name_.c_str(),
             static_cast<unsigned long long>(m_cache_item != nullptr ? m_cache_item->GetSize() : 0),
             m_cache_item != nullptr ? m_cache_item->GetContentType().c_str() : "not held");
    return 2;
  }
  if (open != nullptr && open_size > 0) {
    open_chunk_ = std::move(open);
    open_offset_ = 0;
    live_chunk_seq_ = open_chunk_->GetPrevious();
    PrepareOpenChunkPiece();
    return 0;
  }
  return 1;
}

int ClientSession::PrepareIcecastLivePiece() {
  if (open_chunk_ == nullptr && live_chunk_seq_ < 0) return TakeIcecastBurst();
  if (open_chunk_ != nullptr) {
    if (open_offset_ < open_chunk_->Size()) {
      PrepareOpenChunkPiece();
      return 0;
    }
    // Nothing new: the next bytes wake the listener.
    if (!open_chunk_->IsClosed()) return 1;
    const std::shared_ptr<const LiveOpenChunk> done = std::move(open_chunk_);
    open_chunk_.reset();
    const int64_t finished = done->GetSequence();
    BaseHTTPLiveManager* manager = GetIcecastHttpLiveManager();
    if (done->Overflowed() && finished > done->GetPrevious() && manager != nullptr) {
      // The rest of that chunk is only in the ring (gone from it already:
      // on with the next).
      std::string name;
      uint64_t sequence = static_cast<uint64_t>(finished - 1);
      manager->GetNextChunk(live_stream_key_, sequence, name, sequence);
      if (!name.empty() && sequence == static_cast<uint64_t>(finished) &&
          FindLiveCacheItem("/" + live_stream_key_ + "/" + name) &&
          m_cache_item->GetState() == CacheItemState::Ready) {
        live_chunk_seq_ = finished;
        live_chunk_name_ = name;
        return PrepareIcecastChunk(done->Size()) ? 0 : 2;
      }
      if (m_cache_item != nullptr) ReleaseCacheItem();
    }
    if (finished >= 0) live_chunk_seq_ = finished;
  }
  if (TakeNextLiveChunk(true)) {
    if (state_ == kStateFinished) return 2;
    return PrepareIcecastChunk() ? 0 : 2;
  }
  BaseHTTPLiveManager* manager = GetIcecastHttpLiveManager();
  std::shared_ptr<const LiveOpenChunk> open =
      manager != nullptr ? manager->GetOpenChunk(live_stream_key_) : nullptr;
  if (open == nullptr || open->GetPrevious() != live_chunk_seq_ || open->Size() == 0) return 1;
  open_chunk_ = std::move(open);
  open_offset_ = 0;
  PrepareOpenChunkPiece();
  return 0;
}

int ClientSession::PrepareIcecastPiece(int64_t now) {
  if (m_cache_item == nullptr) {
    // A kept chunk, or one taken before a wait: looked up again.
    std::string key = "/";
    key.append(live_stream_key_).append("/").append(live_chunk_name_);
    if (live_chunk_name_.empty() || !FindLiveCacheItem(key)) return 2;
  }
  if (m_cache_item->GetState() != CacheItemState::Ready) return 2;
  // The ad's audio must be of the live audio's kind.
  icecast_ads_->stream_type = GetIcecastAudioStreamType(m_cache_item);
  ReaderSample sample;
  const int read = ReadInsertedAdSample(sample);
  if (read == 1) {
    WaitForInsertedAdContent(now);
    return state_ == kStateFinished ? 2 : 1;
  }
  if (read != 0) return 2;
  const std::vector<AudioAdBreak>& breaks = icecast_ads_->breaks;
  uint64_t cut = 0;
  switch (icecast_clock_.Choose(breaks.empty() ? std::nullopt : std::optional<uint64_t>(breaks.front().time), cut)) {
    case IcecastPiece::kWholeChunk:
      return PrepareIcecastChunk() ? 0 : 2;
    case IcecastPiece::kChunkUntil:
      if (!PrepareIcecastChunkUntil(cut)) return 2;
      icecast_clock_.OnChunkUntil(cut);
      return 0;
    case IcecastPiece::kAdSample:
      break;
  }
  if (sample.data == nullptr || sample.size == 0) return 2;
  PrepareIcecastAdSample(sample.data, sample.size);
  icecast_clock_.OnAdSample(sample.duration_90k);
  const AudioAdBreak& playing = breaks.front();
  // A HEAD answer ends with its header: its ad was never heard.
  if (request_method_ == kMethodGet && playing.logger_info &&
      !playing.logger_info->flag.load(std::memory_order_acquire) && playing.content) {
    inserted_ad_ = playing.logger_info;
    inserted_ad_id_ = playing.content->GetId();
    inserted_ad_uri_ = playing.content->GetUri();
  }
  return 0;
}

void ClientSession::WaitForNextLiveChunk() {
  if (stream_unregistered_) {
    state_ = kStateFinished;
    return;
  }
  if (observed_stream_key_.empty()) {
    if (!worker_->AddStreamObserver(static_cast<int>(session_type_), live_stream_key_, this)) {
      state_ = kStateFinished;
      return;
    }
    observed_stream_key_ = live_stream_key_;
  }
  // Parked: only a hang-up is reported. The activity time stays as it is,
  // so the inactivity sweep ends a stream that never comes.
  WaitClosed(client_socket_);
  state_ = kStateWaitLiveStream;
}

void ClientSession::OnStreamChunkAdded(int64_t now) {
  if (state_ != kStateWaitLiveStream) return;
  switch (static_cast<RouteKind>(route_kind_)) {
    case RouteKind::LiveMpegts:
    case RouteKind::LiveIcecast:
      live_piece_at_once_time_ = now;
      PumpLiveStream(now);
      live_piece_at_once_time_ = -1;
      break;
    case RouteKind::LiveHls:
    case RouteKind::LiveDash:
      ResumeLivePlaylist(now);
      break;
    default:
      state_ = kStateFinished;
      break;
  }
}

void ClientSession::OnStreamUnregistered() {
  stream_unregistered_ = true;
  // HLS and DASH waits notice a stream that went at their next re-check.
  if (state_ == kStateWaitLiveStream && route_kind_ != static_cast<int32_t>(RouteKind::LiveHls) &&
      route_kind_ != static_cast<int32_t>(RouteKind::LiveDash)) {
    state_ = kStateFinished;
  }
}

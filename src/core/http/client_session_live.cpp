// ClientSession: requests for streams the server packages itself (live HLS
// playlists, chunks, low-latency parts and fMP4 segments, live DASH
// manifests and segments, HLS keys, thumbnails of live streams). A
// playlist that is not ready yet is parked on its stream and re-rendered by
// the worker's once-a-second re-check; a blocking LL-HLS reload or a part
// being produced is parked on a condition the worker polls every 10 ms.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/http/blocking_reload.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session.h"
#include "core/http/worker_thread.h"
#include "core/seams/hls_key_source.h"
#include "core/http_common/http_fields.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_stream_manager.h"
#include "core/http/live_chunk_names.h"

namespace {

constexpr const char* kHlsPlaylistType = "application/vnd.apple.mpegurl";
constexpr const char* kDashManifestType = "application/dash+xml";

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
  const std::string decoded = PercentDecode(Utils::StripQuery(origin_path_));
  LogDebug("[CliS::PLSR] o_url='%s' a_url='%s' f_name='%s'", origin_path_.c_str(), unaliased_path_.c_str(),
           decoded.c_str());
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
      std::vector<uint8_t>& bytes = segment_bytes_;
      bytes.clear();
      // The lists name their init segments so (#EXT-X-MAP); a number no
      // init has is a segment by number.
      const bool found = registry.GetHlsFmp4InitSegment(app, stream, video_segment, number, bytes) ||
                         (video_segment ? registry.GetHlsFmp4VideoSegment(app, stream, number, bytes)
                                        : registry.GetHlsFmp4AudioSegment(app, stream, number, bytes));
      if (!found || bytes.empty()) {
        SendErrorResponse(404);
        return;
      }
      response_body_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      SetMemoryBody(response_body_.data(), response_body_.size());
      SendResponse(false, video_segment ? "mp4/video" : "mp4/audio", nullptr, 0, 200, std::string());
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
      response_body_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      SetMemoryBody(response_body_.data(), response_body_.size());
      SendResponse(false, video_init ? "mp4/video" : "mp4/audio", nullptr, 0, 200, std::string());
      return;
    }
    if (IsDashName(file, "a_") || IsDashName(file, "v_")) {
      activate_on_data_ = true;
      if (!FindLiveCacheItem(BuildLiveChunkPath(registry, app, stream, file, kLiveDashRouteKind)) ||
          m_cache_item->GetState() != CacheItemState::Ready) {
        SendErrorResponse(404);
        return;
      }
      AnswerReadyItem();
      return;
    }
    // No known DASH name: answered, not left to the inactivity sweep.
    SendErrorResponse(404);
    return;
  }
  if (route_kind_ == static_cast<int32_t>(RouteKind::LiveMpegts)) {
    StartContinuousMpegts(app, stream);
    return;
  }
  // Continuous Icecast responses are not served yet.
  AnswerNotImplemented("ProcessLiveStreamRequest");
}

// ------------------------------------------------------------ playlists

std::string ClientSession::MakeLiveQuery(bool xml) const {
  return MakeSessionQuery(session_id_, auth_sign_, 0, 0, xml, GetConfig().GetKeepRequestParamsEnabled(), untracked_,
                          request_params_);
}

void ClientSession::AnswerLivePlaylist(const char* content_type) {
  SetMemoryBody(response_body_.data(), response_body_.size());
  SendResponse(true, content_type, nullptr, 0, 200, std::string());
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
  const int result = LiveStreamManager::GetInstance().GetMasterPlaylist(app, stream, MakeLiveQuery(false),
                                                                        on_demand_pull_, prefix, response_body_);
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
                                    int64_t /*now*/, uint16_t& status, BlockingReloadSlot* slot) {
  // Lists rendered per viewer with advertisements come with ad insertion;
  // every viewer gets the stream's own list until then.
  if (slot != nullptr && condition_id_ == -1) {
    if (!PrepareBlockingReload(app, stream, false, status, *slot)) return 1;
    if (*slot) return 2;
  }
  response_body_.clear();
  return LiveStreamManager::GetInstance().GetHlsChunkList(app, stream, query, response_body_);
}

int ClientSession::GetLiveFmp4ChunkList(const std::string& app, const std::string& stream, const std::string& query,
                                        bool video, uint16_t& status, BlockingReloadSlot* slot) {
  if (slot != nullptr && condition_id_ == -1) {
    if (!PrepareBlockingReload(app, stream, video, status, *slot)) return 1;
    if (*slot) return 2;
  }
  response_body_.clear();
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  return video ? registry.GetHlsFmp4VideoChunkList(app, stream, query, response_body_)
               : registry.GetHlsFmp4AudioChunkList(app, stream, query, response_body_);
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
  state_ = kStateWaitLiveStream;
}

void ClientSession::FinishLiveWait() {
  if (observed_stream_key_.empty()) return;
  worker_->RemoveStreamObserver(static_cast<int>(session_type_), observed_stream_key_, this);
  observed_stream_key_.clear();
}

void ClientSession::WaitForCondition(std::unique_ptr<IHighFrequencyConditionChecker> condition) {
  condition_id_ = worker_->AddConditionChecker(this, std::move(condition));
  state_ = kStateWaitBlockingReload;
  WaitClosed(client_socket_);
}

void ClientSession::ResumeLivePlaylist(int64_t now) {
  last_stream_check_time_ = now;
  const auto [app, stream] = Utils::SplitAppStream(observed_stream_key_);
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
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  switch (ads_mode_) {
    case kModeChunkList:
      // No blocking on resume.
      result = GetLiveChunkList(app, stream, query, now, status, nullptr);
      break;
    case kModeFmp4Video:
      response_body_.clear();
      result = registry.GetHlsFmp4VideoChunkList(app, stream, query, response_body_);
      break;
    case kModeFmp4Audio:
      response_body_.clear();
      result = registry.GetHlsFmp4AudioChunkList(app, stream, query, response_body_);
      break;
    default:
      break;
  }
  if (result == 2) return;  // still parked
  if (result == 1) {
    SendErrorResponse(404);
    return;
  }
  FinishLiveWait();
  AnswerLivePlaylist(kHlsPlaylistType);
}

void ClientSession::OnConditionResult(int64_t condition_id, IHighFrequencyConditionChecker* checker, int64_t now) {
  if (condition_id != condition_id_ || state_ != kStateWaitBlockingReload) return;
  const auto* condition = dynamic_cast<const HlsSequencePartCondition*>(checker);
  if (condition == nullptr || condition->GetResult() != HlsSequencePartCondition::kReached) {
    condition_id_ = -1;
    SendErrorResponse(condition != nullptr && condition->GetResult() == HlsSequencePartCondition::kTimedOut ? 503
                                                                                                            : 404);
    return;
  }
  last_event_time_ = now;
  // The id stays set while the request runs again, so it makes no second
  // condition and a part still missing answers 404.
  state_ = kStateReadRequest;
  ProcessLiveStreamRequest();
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
  if (GetConfig().GetEnableImsProcessing() && request_.if_modified_since.data != nullptr) {
    const time_t since = ParseHttpDate(request_.if_modified_since.view());
    if (since > 0 && since >= item->GetLastModified()) {
      SendErrorResponse(304);
      return;
    }
  }
  SetMemoryBody(reinterpret_cast<const char*>(item->Data()), item->GetSize());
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
      SendErrorResponse(500);
    }
    return;
  }
  // Not stored: the part the stream is producing now is waited for.
  const HlsSequenceTracker::NextPart next = tracker->GetNextPart();
  if (!next.next_part_name.empty && next.next_part_name.ToString() == file) {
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
  if (keys == nullptr || !keys->GetHlsKey(app, key)) {
    SendErrorResponse(404);
    return;
  }
  response_body_.assign(reinterpret_cast<const char*>(key), sizeof key);
  SetMemoryBody(response_body_.data(), response_body_.size());
  SendResponse(false, "application/octet-stream", nullptr, 0, 200, std::string());
}

void ClientSession::SendLiveThumbnail(bool jpeg) {
  const std::string decoded = PercentDecode(Utils::StripQuery(origin_path_));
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
  if (GetConfig().GetEnableImsProcessing() && request_.if_modified_since.data != nullptr) {
    const time_t since = ParseHttpDate(request_.if_modified_since.view());
    if (since > 0 && since >= time) {
      SendErrorResponse(304);
      return;
    }
  }
  if (time > 0) SetThumbnailTime(static_cast<uint64_t>(time));
  SetMemoryBody(reinterpret_cast<const char*>(thumbnail_->bytes.data()), thumbnail_->bytes.size());
  SendResponse(false, jpeg ? "image/jpeg" : "mp4/video", nullptr, time, 200, std::string());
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
  SetMemoryBody(reinterpret_cast<const char*>(m_cache_item->Data()), m_cache_item->GetSize());
  SendResponse(false, m_cache_item->GetContentType(), nullptr, 0, 200, std::string());
}

bool ClientSession::TakeNextMpegtsChunk() {
  std::string name;
  uint64_t sequence = live_chunk_seq_ < 0 ? 0 : static_cast<uint64_t>(live_chunk_seq_);
  BaseHTTPLiveManager& manager = GetMpegtsHttpLiveManager();
  // A reader slower than the stream lands on the closest chunk the ring
  // still holds.
  const bool known = live_chunk_seq_ < 0 ? manager.GetLastChunk(live_stream_key_, name, sequence)
                                         : manager.GetNextChunk(live_stream_key_, sequence, name, sequence);
  if (!known || name.empty() || static_cast<int64_t>(sequence) == live_chunk_seq_) return false;
  live_chunk_seq_ = static_cast<int64_t>(sequence);
  std::string key = "/";
  key.append(live_stream_key_).append("/").append(name);
  if (!FindLiveCacheItem(key) || m_cache_item->GetState() != CacheItemState::Ready) {
    // Named but gone from the cache: the response cannot go on.
    LogDebug("continuous chunk key='%s' not ready", key.c_str());
    state_ = kStateFinished;
    return true;
  }
  SetMemoryBody(reinterpret_cast<const char*>(m_cache_item->Data()), m_cache_item->GetSize());
  return true;
}

void ClientSession::PumpLiveStream(int64_t now) {
  if (on_demand_pull_) {
    const auto [app, stream] = Utils::SplitAppStream(live_stream_key_);
    if (ILivePullRequests* pulls = GetLivePullRequests()) pulls->RequestOnDemandHttp(app, stream, now * 1000);
  }
  body_sent_ = 0;
  // The piece just written is done with: the cache may drop its chunk.
  if (m_cache_item != nullptr) ReleaseCacheItem();
  if (route_kind_ != static_cast<int32_t>(RouteKind::LiveMpegts)) {
    state_ = kStateFinished;
    return;
  }
  if (!TakeNextMpegtsChunk()) {
    WaitForNextLiveChunk();
    return;
  }
  if (state_ == kStateFinished) return;
  if (response_header_.empty()) {
    // The first answer was parked: the header goes with this chunk.
    SendResponse(false, m_cache_item->GetContentType(), nullptr, 0, 200, std::string());
    return;
  }
  // One piece per step: the writable event carries the next one, so a
  // burst of chunks never recurses through the send path.
  state_ = kStateSendResponse;
  WaitWritable(client_socket_, false);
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
      PumpLiveStream(now);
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

// Advertisements in continuous Icecast responses: the viewer's rules, the
// breaks they place just ahead of the audio sent, the ad audio read from
// the break's content in place of live audio, and the waits for rules and
// for a content still loading. The pump that uses them is in
// client_session_live.cpp.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/http/client_session.h"
#include "core/http/icecast_ad_state.h"
#include "core/http/worker_thread.h"

namespace {

constexpr uint32_t kIcecastProtocol = 128;
// Both tracks: the content's audio is read whatever else it holds.
constexpr uint32_t kReaderTracks = 3;
constexpr uint64_t kTicksPerSecond = 90000;
constexpr uint32_t kAdtsStreamType = 15;

const std::string& ContentId(const AudioAdBreak& entry) {
  static const std::string none;
  return entry.content ? entry.content->GetId() : none;
}

const std::string& ContentUri(const AudioAdBreak& entry) {
  static const std::string none;
  return entry.content ? entry.content->GetUri() : none;
}

// The reader's audio fits the stream: the same stream type, and for AAC
// the configuration that headers of raw samples are made from.
bool AcceptAdAudio(IcecastAdState& ads) {
  const uint8_t type = ads.reader->GetAudioStreamType();
  if (ads.stream_type != 0 && type != ads.stream_type) return false;
  ads.have_aac_config = false;
  if (type == kAdtsStreamType) {
    RtmpBufferItemPtr config;
    if (ads.reader->GetAudioSequenceHeader(config) && config) {
      config->GetAudioConfig(ads.aac_object_type, ads.aac_sampling_index, ads.aac_channels);
      ads.have_aac_config = ads.aac_object_type >= 1 && ads.aac_object_type <= 4 && ads.aac_sampling_index < 13;
    }
  }
  return true;
}

// An AAC sample without its ADTS header (an MP4 content's) gets one, so
// that the listener's stream stays ADTS; false when none can be made.
bool FrameAdSample(IcecastAdState& ads, ReaderSample& sample) {
  if (sample.data == nullptr || sample.size == 0) return false;
  if (ads.stream_type != kAdtsStreamType) return true;
  if (sample.size >= 2 && sample.data[0] == 0xFF && (sample.data[1] & 0xF6) == 0xF0) return true;
  const uint32_t length = sample.size + 7;
  // 13 bits of frame length.
  if (!ads.have_aac_config || length > 0x1FFF) return false;
  ads.frame.resize(length);
  uint8_t* h = ads.frame.data();
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, no CRC
  h[2] = static_cast<uint8_t>(((ads.aac_object_type - 1) << 6) | (ads.aac_sampling_index << 2) |
                              ((ads.aac_channels >> 2) & 1));
  h[3] = static_cast<uint8_t>(((ads.aac_channels & 3) << 6) | (length >> 11));
  h[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
  h[6] = 0xFC;                                                // one raw data block
  std::memcpy(h + 7, sample.data, sample.size);
  sample.data = h;
  sample.size = length;
  return true;
}

}  // namespace

void ClientSession::StartIcecastAds() {
  const int32_t seconds = std::max(0, GetConfig().GetIcecastChunkDurationSec());
  icecast_clock_.Reset(static_cast<uint64_t>(seconds) * kTicksPerSecond);
  icecast_ads_ = std::make_unique<IcecastAdState>();
  icecast_ads_->enabled = !GetConfig().GetAdvertisingUrl().empty() && FindAdvertisingAudioInsertion() != nullptr;
  const size_t slash = live_stream_key_.find('/');
  icecast_ads_->app = app_alias_.empty() ? live_stream_key_.substr(0, slash) : app_alias_;
  icecast_ads_->stream = slash == std::string::npos ? std::string() : live_stream_key_.substr(slash + 1);
}

bool ClientSession::IcecastAdsEnabled() const { return icecast_ads_ && icecast_ads_->enabled; }

std::shared_ptr<IAdvertisingRulesAnswer> ClientSession::RequestIcecastAdRules() {
  AdvertisingRulesQuery query;
  query.session_id = session_id_;
  query.protocol = kIcecastProtocol;
  query.app = icecast_ads_->app;
  query.stream = icecast_ads_->stream;
  query.user = ppv_id_;
  query.client_ip = client_ip_;
  query.user_agent = user_agent_;
  query.stream_time = icecast_ads_->window_end / kTicksPerSecond;
  return FindAdvertisingAudioInsertion()->RequestRules(query);
}

void ClientSession::ScheduleIcecastAds(const IAdvertisingRulesAnswer& rules, uint64_t end, int64_t now,
                                       uint32_t session_id) {
  IcecastAdState& ads = *icecast_ads_;
  const uint64_t sent_seconds = icecast_clock_.GetSent() / kTicksPerSecond;
  const int64_t chunk_seconds = static_cast<int64_t>(icecast_clock_.GetChunkTicks() / kTicksPerSecond);
  // The first window starts with the response: its UTC window starts now.
  const int64_t wall_start = ads.wall_window_end == 0 ? now : ads.wall_window_end;
  const int64_t base = now - static_cast<int64_t>(sent_seconds);
  if (IAdvertisingAudioInsertion* insertion = FindAdvertisingAudioInsertion()) {
    insertion->AddScheduledBreaks(ads.breaks, rules, ads.window_end / kTicksPerSecond, end / kTicksPerSecond,
                                  static_cast<uint64_t>(std::max<int64_t>(0, wall_start)),
                                  static_cast<uint64_t>(std::max<int64_t>(0, now + chunk_seconds)),
                                  static_cast<uint64_t>(std::max<int64_t>(0, base)), session_id);
  }
  ads.window_end = end;
  ads.wall_window_end = now + chunk_seconds;
}

void ClientSession::WaitForIcecastAdRules(std::shared_ptr<IAdvertisingRulesAnswer> rules, int64_t now) {
  icecast_ads_->rules = std::move(rules);
  worker_->AddAdvertisingRulesRequestObserver(session_id_, this);
  // Registered before the state is read: an answer in between is reported.
  if (icecast_ads_->rules->GetState() != IAdvertisingRulesAnswer::kPending) {
    OnAdvertisingRulesRequestCompleted(static_cast<int>(session_id_), now);
    return;
  }
  WaitClosed(client_socket_);
  state_ = kStateWaitAdRules;
}

int ClientSession::ReadInsertedAdSample(ReaderSample& sample) {
  IcecastAdState& ads = *icecast_ads_;
  // Each pass plays a sample or drops a break: bounded by the schedule.
  while (!ads.breaks.empty()) {
    const AudioAdBreak& first = ads.breaks.front();
    // Compared in seconds: a start far ahead cannot overflow the ticks.
    if (first.time > icecast_clock_.GetSent() / kTicksPerSecond) return 0;  // not due yet
    const std::string& id = ContentId(first);
    const std::string& uri = ContentUri(first);
    if (!ads.reader) {
      if (!first.content || !first.content->IsLoaded()) {
        LogError("failed to load cache item for content id=%s uri=%s", id.c_str(), uri.c_str());
        if (first.content && !first.content->IsFile() && !uri.empty() && first.wait > 0) {
          LogDebug("waiting %d sec for content id=%s uri='%s'", first.wait, id.c_str(), uri.c_str());
          return 1;
        }
        if (first.stop_on_error) {
          LogError("stop on advertising content error id=%s uri=%s", id.c_str(), uri.c_str());
          return 2;
        }
        LogError("skip advertising content error id=%s uri=%s", id.c_str(), uri.c_str());
        ads.breaks.erase(ads.breaks.begin());
        continue;
      }
      ads.reader = first.content->CreateReader(kReaderTracks);
      // Audio of another kind than the stream's would break the
      // listener's decoder: such a content is skipped like an unreadable
      // one.
      if (!ads.reader || !AcceptAdAudio(ads)) {
        ads.reader.reset();
        LogError("skip advertising content on error id=%s uri=%s", id.c_str(), uri.c_str());
        ads.breaks.erase(ads.breaks.begin());
        continue;
      }
      LogDebug("insert advertising content id=%s uri=%s to stream %s", id.c_str(), uri.c_str(),
               live_stream_key_.c_str());
    }
    bool end = false;
    if (!ads.reader->ReadAudioSample(end, sample)) {
      LogError("failed to get advertising sample for content id=%s uri=%s", id.c_str(), uri.c_str());
      ads.reader.reset();
      return 2;
    }
    if (!end) {
      if (!FrameAdSample(ads, sample)) {
        LogError("failed to get advertising sample for content id=%s uri=%s", id.c_str(), uri.c_str());
        ads.reader.reset();
        return 2;
      }
      return 0;
    }
    ads.reader.reset();
    ads.breaks.erase(ads.breaks.begin());
  }
  return 0;
}

void ClientSession::WaitForInsertedAdContent(int64_t now) {
  IcecastAdState& ads = *icecast_ads_;
  const AudioAdBreak& first = ads.breaks.front();
  const std::string id = ContentId(first);
  if (!worker_->AddAdvertisingContentObserver(id, this)) {
    LogError("failed to add content observer for %s", id.c_str());
    state_ = kStateFinished;
    return;
  }
  ads.awaited_content = id;
  ads.content_timer = worker_->AddTimer(this, first.wait);
  // The chunk taken for this piece is still to be sent.
  ads.keep_chunk = true;
  WaitClosed(client_socket_);
  state_ = kStateWaitAdContent;
  LogDebug("waiting for content %s, timeout=%d", id.c_str(), first.wait);
  // A load finished before the registration is reported to nobody.
  if (first.content && first.content->IsLoaded()) OnIcecastAdContentLoaded(id, now);
}

void ClientSession::EndIcecastResponse(uint16_t status) {
  if (response_header_.empty()) {
    SendErrorResponse(status);
    return;
  }
  state_ = kStateFinished;
}

bool ClientSession::OnIcecastAdContentLoaded(const std::string& content_id, int64_t now) {
  if (!icecast_ads_ || state_ != kStateWaitAdContent || icecast_ads_->awaited_content.empty() ||
      icecast_ads_->awaited_content != content_id) {
    return false;
  }
  IcecastAdState& ads = *icecast_ads_;
  if (ads.content_timer != -1) {
    worker_->CancelTimer(ads.content_timer);
    ads.content_timer = -1;
  }
  worker_->RemoveAdvertisingContentObserver(ads.awaited_content, this);
  ads.awaited_content.clear();
  last_event_time_ = now;
  PumpLiveStream(now);
  return true;
}

bool ClientSession::OnIcecastAdRulesCompleted(int viewer_session_id, int64_t now) {
  if (route_kind_ != static_cast<int32_t>(RouteKind::LiveIcecast) || !icecast_ads_) return false;
  worker_->RemoveAdvertisingRulesRequestObserver(static_cast<uint32_t>(viewer_session_id), this);
  if (!icecast_ads_->rules || static_cast<uint32_t>(viewer_session_id) != session_id_) return true;
  const int state = icecast_ads_->rules->GetState();
  if (state == IAdvertisingRulesAnswer::kPending) return true;
  if (state != IAdvertisingRulesAnswer::kAnswered) {
    LogError("failed to get advertising rules for %s", live_stream_key_.c_str());
    icecast_ads_->rules.reset();
    EndIcecastResponse(404);
    return true;
  }
  // The pump takes the answered request and schedules its window.
  last_event_time_ = now;
  PumpLiveStream(now);
  return true;
}

bool ClientSession::OnIcecastAdTimer(int64_t timer_id, int64_t now) {
  if (!icecast_ads_ || icecast_ads_->content_timer == -1 || timer_id != icecast_ads_->content_timer) return false;
  IcecastAdState& ads = *icecast_ads_;
  ads.content_timer = -1;  // fired: gone from the worker
  if (state_ != kStateWaitAdContent) {
    state_ = kStateFinished;
    return true;
  }
  if (!ads.awaited_content.empty()) {
    worker_->RemoveAdvertisingContentObserver(ads.awaited_content, this);
    ads.awaited_content.clear();
  }
  if (ads.breaks.empty()) {
    PumpLiveStream(now);
    return true;
  }
  const AudioAdBreak& first = ads.breaks.front();
  if (first.stop_on_error) {
    LogError("timer expired, stop on advertising content error id=%s uri=%s", ContentId(first).c_str(),
             ContentUri(first).c_str());
    EndIcecastResponse(500);
    return true;
  }
  LogError("timer expired, skip advertising content id=%s uri=%s", ContentId(first).c_str(),
           ContentUri(first).c_str());
  ads.reader.reset();
  ads.breaks.erase(ads.breaks.begin());
  last_event_time_ = now;
  PumpLiveStream(now);
  return true;
}

void ClientSession::StopIcecastAds() {
  if (!icecast_ads_) return;
  IcecastAdState& ads = *icecast_ads_;
  if (!ads.awaited_content.empty()) worker_->RemoveAdvertisingContentObserver(ads.awaited_content, this);
  if (ads.content_timer != -1) worker_->CancelTimer(ads.content_timer);
  if (ads.rules) worker_->RemoveAdvertisingRulesRequestObserver(session_id_, this);
  icecast_ads_.reset();
}

#include "mpegts/mpeg2ts_live_stream.h"

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "formats/mpeg2ts_descriptor.h"
#include "live/live_stream_info.h"

namespace {

// Takes the input lock when the stream has one.
class InputGuard {
 public:
  explicit InputGuard(std::mutex* mutex) : mutex_(mutex) {
    if (mutex_) mutex_->lock();
  }
  ~InputGuard() {
    if (mutex_) mutex_->unlock();
  }
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

 private:
  std::mutex* mutex_;
};

// The index-th PID of the list, 0 beyond it; the default when the settings
// name no index.
uint16_t ChoosePid(uint16_t default_pid, int32_t index, const std::vector<uint16_t>& pids) {
  if (index < 0) return default_pid;
  return static_cast<size_t>(index) < pids.size() ? pids[static_cast<size_t>(index)] : 0;
}

uint8_t TypeOf(const Mpeg2tsTypeMap& types, uint16_t pid) {
  auto it = types.find(pid);
  return it == types.end() ? 0 : it->second;
}

}  // namespace

MPEG2TSLiveStream::MPEG2TSLiveStream(const Mpeg2tsStreamSettings& settings, LiveStreamManager* registry)
    : settings_(settings), registry_(registry ? registry : &LiveStreamManager::GetInstance()) {
  video_pid_ = settings.video_pid > 0 ? static_cast<uint16_t>(settings.video_pid) : 0;
  audio_pid_ = settings.audio_pid > 0 ? static_cast<uint16_t>(settings.audio_pid) : 0;
  const Config& config = GetConfig();
  const int32_t klv = config.GetMaxForwardedKlvStreams();
  for (int32_t i = 0; i < klv; ++i) free_klv_indexes_.insert(static_cast<uint8_t>(i));
  if (config.GetMpeg2tsTimestampOverrunProcessingEnabled()) {
    overrun_ = std::make_unique<TimestampOverrunProcessor>(static_cast<uint32_t>(std::max(klv, 0) + 3));
  }
  if (!settings.video_cam.empty() && !settings.audio_cam.empty() && settings.video_cam != settings.audio_cam) {
    input_lock_ = std::make_unique<std::mutex>();
  }
}

MPEG2TSLiveStream::~MPEG2TSLiveStream() {
  // Queued frames are written before the stream goes away.
  interleaver_.reset();
  if (info_) registry_->unregisterStream(info_);
}

LiveStreamInfo& MPEG2TSLiveStream::registerLiveStream(bool media) {
  if (live_) {
    if (media) idle_ticks_ = 0;
    if (publisher_changed_.exchange(false)) {
      std::string address;
      while (publisher_lock_.test_and_set(std::memory_order_acquire)) {
      }
      address = publisher_address_;
      publisher_lock_.clear(std::memory_order_release);
      if (!address.empty()) live_->SetPublisherIp(address);
    }
    return *live_;
  }
  if (registration_state_ != 0) throw MPEG2TSLiveStreamRegistrationException();
  publisher_changed_.store(false);
  while (publisher_lock_.test_and_set(std::memory_order_acquire)) {
  }
  const std::string address = publisher_address_;
  publisher_lock_.clear(std::memory_order_release);
  LiveStreamInfoPtr info = registry_->registerStream(settings_.app, settings_.stream, 3, true, false, "", address, "");
  std::shared_ptr<LiveStreamInfo> live = AsLiveStreamInfo(info);
  if (!info || !live) {
    if (info) registry_->unregisterStream(info);
    registration_state_ = 2;
    throw MPEG2TSLiveStreamRegistrationException();
  }
  info_ = std::move(info);
  live_ = std::move(live);
  registration_state_ = 1;
  if (media) idle_ticks_ = 0;
  return *live_;
}

void MPEG2TSLiveStream::SetPublisherAddress(const std::string& address) {
  while (publisher_lock_.test_and_set(std::memory_order_acquire)) {
  }
  publisher_address_ = address;
  publisher_lock_.clear(std::memory_order_release);
  publisher_changed_.store(true);
}

bool MPEG2TSLiveStream::CheckAlive() {
  InputGuard guard(input_lock_.get());
  if (registration_state_ != 1) return true;
  if (++idle_ticks_ >= 3) {
    idle_ticks_ = 0;
    return false;
  }
  return true;
}

bool MPEG2TSLiveStream::HasSameSources(const Mpeg2tsStreamSettings& s) const {
  return s.video_cam == settings_.video_cam && s.video_pid == settings_.video_pid &&
         s.audio_cam == settings_.audio_cam && s.audio_pid == settings_.audio_pid &&
         s.video_index == settings_.video_index && s.audio_index == settings_.audio_index &&
         registration_state_ != 2;
}

// ---------------------------------------------------------------- state

void MPEG2TSLiveStream::ResetVideo() {
  config_sent_ = false;
  mpeg2_configured_ = false;
  au_open_ = false;
  au_pts_ = -1;
  au_dts_ = -1;
  last_decode_time_ = -1;
  assembly_.Clear();
  frame_.Clear();
  for (auto& block : parameter_sets_) block.clear();
  for (auto& block : stored_sets_) block.clear();
}

void MPEG2TSLiveStream::ResetAudio() {
  audio_configured_ = false;
  audio_time_ = 0;
  audio_config_.clear();
  partial_.Clear();
  partial_pending_ = false;
  partial_want_ = 0;
  held_audio_.clear();
  held_audio_bytes_ = 0;
  audio_wait_start_ = -1;
}

void MPEG2TSLiveStream::ResetAll() {
  ResetVideo();
  ResetAudio();
}

void MPEG2TSLiveStream::SetAudioType(uint8_t type) {
  audio_type_ = type;
  latm_inner_type_ = type;
  if (type == Mpeg2tsType::kLatm && GetConfig().GetMpegtsLatmProbeEnabled()) latm_inner_type_ = 0;
}

void MPEG2TSLiveStream::DropAudio() {
  ResetAll();
  audio_pid_ = 0;
  audio_type_ = 0;
  latm_inner_type_ = 0;
}

void MPEG2TSLiveStream::DropVideo() {
  ResetAll();
  video_pid_ = 0;
  video_type_ = 0;
}

// ---------------------------------------------------------------- selection

void MPEG2TSLiveStream::SelectVideo(const std::string&, uint16_t default_pid, const std::vector<uint16_t>& pids,
                                    const Mpeg2tsTypeMap& types, Mpeg2tsPidSet& selected) {
  uint16_t f = default_pid;
  if (settings_.video_pid == 0 && settings_.video_index >= 0) f = ChoosePid(default_pid, settings_.video_index, pids);
  if (settings_.video_pid > 0) {
    const uint16_t pid = static_cast<uint16_t>(settings_.video_pid);
    const uint8_t type = TypeOf(types, pid);
    if (type != 0) {
      selected.insert(pid);
      if (video_type_ != 0 && video_type_ != type) {
        LogDebug("updateAvailable video type changed for video_pid=%d from %d to %d", pid, video_type_, type);
        ResetAll();
      }
      video_pid_ = pid;
      video_type_ = type;
      LogDebug("updateAvailable video type explicitly set found pid=%d type=%d", pid, type);
    } else {
      LogDebug("updateAvailable failed to find video_pid=%d", pid);
      DropVideo();
    }
  } else if (video_pid_ != 0) {
    if (f == video_pid_) {
      const uint8_t type = TypeOf(types, f);
      if (type != video_type_) {
        LogDebug("updateAvailable video type changed for actual_video_pid=%d from %d to %d", f, video_type_, type);
        ResetAll();
        video_type_ = type;
      }
      selected.insert(f);
    } else {
      LogDebug("updateAvailable explicitly set video pid changed from %d to %d", video_pid_, f);
      DropVideo();
      if (f != 0) {
        video_pid_ = f;
        video_type_ = TypeOf(types, f);
        selected.insert(f);
      }
    }
  } else if (f != 0) {
    video_pid_ = f;
    video_type_ = TypeOf(types, f);
    selected.insert(f);
    LogDebug("updateAvailable video type implicitly set found pid=%d type=%d", f, video_type_);
  } else {
    DropVideo();
    LogDebug("updateAvailable default video stream doesn't exists");
  }
}

void MPEG2TSLiveStream::TakeAudioDescriptors(const Mpeg2tsDescriptorMap& codecs, const Mpeg2tsDescriptorMap& languages,
                                             const Mpeg2tsExtraDescriptorMap& extra) {
  if (audio_pid_ == 0) return;
  if (auto it = codecs.find(audio_pid_); it != codecs.end()) audio_codec_descriptor_ = it->second;
  if (auto it = languages.find(audio_pid_); it != languages.end()) audio_language_descriptor_ = it->second;
  if (auto it = extra.find(audio_pid_); it != extra.end()) id3_buffer_ = it->second;
}

void MPEG2TSLiveStream::SelectAudio(const std::string&, uint16_t default_pid, const std::vector<uint16_t>& pids,
                                    const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codecs,
                                    const Mpeg2tsDescriptorMap& languages, const Mpeg2tsExtraDescriptorMap& extra,
                                    Mpeg2tsPidSet& selected) {
  uint16_t g = default_pid;
  if (settings_.audio_pid == 0 && settings_.audio_index >= 0) g = ChoosePid(default_pid, settings_.audio_index, pids);
  if (settings_.audio_pid > 0) {
    const uint16_t pid = static_cast<uint16_t>(settings_.audio_pid);
    const uint8_t type = TypeOf(types, pid);
    if (type != 0) {
      selected.insert(pid);
      if (audio_type_ != 0 && audio_type_ != type) {
        LogDebug("updateAvailable audio type changed for audio_pid=%d from %d to %d", pid, audio_type_, type);
        ResetAll();
      }
      audio_pid_ = pid;
      if (audio_type_ != type) SetAudioType(type);
      LogDebug("updateAvailable audio type explicitly set found pid=%d type=%d", pid, type);
    } else {
      LogDebug("updateAvailable failed to find audio_pid=%d", pid);
      DropAudio();
    }
  } else if (audio_pid_ != 0) {
    if (g == audio_pid_) {
      const uint8_t type = TypeOf(types, g);
      if (type != audio_type_) {
        LogDebug("updateAvailable audio type changed for actual_audio_pid=%d from %d to %d", g, audio_type_, type);
        ResetAll();
        SetAudioType(type);
      }
      selected.insert(g);
    } else {
      LogDebug("updateAvailable explicitly set audio pid changed from %d to %d", audio_pid_, g);
      DropAudio();
      if (g != 0) {
        audio_pid_ = g;
        SetAudioType(TypeOf(types, g));
        selected.insert(g);
      }
    }
  } else if (g != 0) {
    audio_pid_ = g;
    SetAudioType(TypeOf(types, g));
    selected.insert(g);
    LogDebug("updateAvailable audio type implicitly set found pid=%d type=%d", g, audio_type_);
  } else {
    DropAudio();
    LogDebug("updateAvailable default audio stream doesn't exists");
  }
  TakeAudioDescriptors(codecs, languages, extra);
}

void MPEG2TSLiveStream::updateAvailable(const std::string& input, uint16_t default_video_pid,
                                        uint16_t default_audio_pid, const std::vector<uint16_t>& video_pids,
                                        const std::vector<uint16_t>& audio_pids, uint16_t scte35_pid,
                                        uint16_t subtitle_pid, const std::set<uint16_t>& klv_pids,
                                        const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap& codecs,
                                        const Mpeg2tsDescriptorMap& languages,
                                        const Mpeg2tsExtraDescriptorMap& extra, Mpeg2tsPidSet& selected) {
  InputGuard guard(input_lock_.get());
  const Config& config = GetConfig();
  if (input == settings_.video_cam) SelectVideo(input, default_video_pid, video_pids, types, selected);
  if (input == settings_.audio_cam) {
    SelectAudio(input, default_audio_pid, audio_pids, types, codecs, languages, extra, selected);
  }
  if (config.GetScte35ProcessingEnabled()) {
    if (scte35_pid_ != 0 && scte35_pid_ == scte35_pid) {
      const uint8_t type = TypeOf(types, scte35_pid_);
      if (type == Mpeg2tsType::kScte35) {
        selected.insert(scte35_pid_);
      } else {
        LogDebug("updateAvailable scte35 type changed for actual_scte35_pid=%d to %d", scte35_pid_, type);
        scte35_pid_ = 0;
      }
    } else if (scte35_pid_ != 0) {
      LogDebug("updateAvailable scte35 pid changed from %d to %d", scte35_pid_, scte35_pid);
      scte35_pid_ = scte35_pid;
      if (scte35_pid_ != 0) selected.insert(scte35_pid_);
    } else if (scte35_pid != 0) {
      scte35_pid_ = scte35_pid;
      selected.insert(scte35_pid_);
      LogDebug("updateAvailable scte35 type implicitly set found pid=%d", scte35_pid_);
    } else {
      LogDebug("updateAvailable default scte35 stream doesn't exists");
    }
  }
  if (config.GetDvbSubtitlesProcessingEnabled()) {
    if (subtitle_pid_ != 0 && subtitle_pid_ == subtitle_pid) {
      const uint8_t type = TypeOf(types, subtitle_pid_);
      if (type == Mpeg2tsType::kDvbSubtitles) {
        selected.insert(subtitle_pid_);
      } else {
        LogDebug("updateAvailable subtitle type changed for actual_subtitle_pid_=%d to %d", subtitle_pid_, type);
        subtitle_pid_ = 0;
      }
    } else if (subtitle_pid_ != 0) {
      LogDebug("updateAvailable subtitle pid changed from %d to %d", subtitle_pid_, subtitle_pid);
      subtitle_pid_ = subtitle_pid;
      if (subtitle_pid_ != 0) selected.insert(subtitle_pid_);
    } else if (subtitle_pid != 0) {
      subtitle_pid_ = subtitle_pid;
      selected.insert(subtitle_pid_);
      LogDebug("updateAvailable subtitle type implicitly set found pid=%d", subtitle_pid_);
    } else {
      LogDebug("updateAvailable default subtitle stream doesn't exists");
    }
    if (subtitle_pid_ != 0) {
      if (auto it = codecs.find(subtitle_pid_); it != codecs.end()) subtitle_descriptor_ = it->second;
    }
  }
  if (config.GetMaxForwardedKlvStreams() > 0) {
    for (auto it = klv_streams_.begin(); it != klv_streams_.end();) {
      if (klv_pids.count(it->first)) {
        selected.insert(it->first);
        ++it;
        continue;
      }
      LogDebug("updateAvailable klv metadata doesn't exists, pid=%d, stream=%d", it->first, it->second);
      free_klv_indexes_.insert(it->second);
      it = klv_streams_.erase(it);
    }
    for (uint16_t pid : klv_pids) {
      if (free_klv_indexes_.empty()) break;
      if (klv_streams_.count(pid)) continue;
      const uint8_t index = *free_klv_indexes_.begin();
      free_klv_indexes_.erase(free_klv_indexes_.begin());
      klv_streams_[pid] = index;
      selected.insert(pid);
      LogDebug("updateAvailable klv metadata type implicitly set found pid=%d, stream=%d", pid, index);
    }
  }
}

// ---------------------------------------------------------------- routing

void MPEG2TSLiveStream::Overrun(uint32_t track, int64_t& pts, int64_t& dts) {
  if (overrun_) overrun_->Process(track, pts, dts);
}

void MPEG2TSLiveStream::OnPesPacket(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size,
                                    int64_t pts, int64_t dts, bool random_access) {
  InputGuard guard(input_lock_.get());
  if (registration_state_ == 2) return;
  try {
    HandlePes(input, pid, data, size, pts, dts, random_access);
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
}

void MPEG2TSLiveStream::HandlePes(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size,
                                  int64_t pts, int64_t dts, bool random_access) {
  if (input == settings_.video_cam && pid == video_pid_ && video_pid_ != 0) {
    Overrun(0, pts, dts);
    pes_pts_ = pts;
    pes_dts_ = dts;
    if (pts >= 0) last_decode_time_ = dts >= 0 ? dts : pts;
    if (pts >= 0 && dts < 0) pes_dts_ = pts;
    bool ok = true;
    switch (video_type_) {
      case Mpeg2tsType::kAvc:
      case Mpeg2tsType::kHevc:
      case Mpeg2tsType::kMpeg2Video:
        ok = processAnnexBVideoMessage(data, size);
        break;
      case Mpeg2tsType::kMpeg1Video:
      case Mpeg2tsType::kMpeg4Video: {
        LiveStreamInfo& live = registerLiveStream(true);
        if (!mpeg2_configured_) {
          ok = live.SetVideoMpeg2(video_type_);
          mpeg2_configured_ = ok;
        }
        const int64_t time = last_decode_time_ < 0 ? 0 : last_decode_time_;
        if (ok) {
          ok = live.PushVideoMpeg2(data, size, static_cast<uint64_t>(time), static_cast<uint64_t>(std::max<int64_t>(pes_dts_, 0)),
                                   static_cast<uint64_t>(std::max<int64_t>(pes_pts_, 0)), random_access ? 1 : 2);
        }
        if (ok && random_access) NoteVideoKeyFrame(pes_dts_);
        break;
      }
      default:
        break;
    }
    if (!ok) ResetVideo();
    if (video_started_ && !held_audio_.empty()) ReleaseHeldAudio(video_start_dts_);
    return;
  }
  if (input == settings_.audio_cam && pid == audio_pid_ && audio_pid_ != 0) {
    int64_t no_dts = -1;
    Overrun(1, pts, no_dts);
    if (AwaitsVideo()) {
      HoldAudio(data, size, pts);
    } else {
      HandleAudioPes(data, size, pts);
    }
    return;
  }
  if (input == settings_.video_cam && pid == subtitle_pid_ && subtitle_pid_ != 0) {
    Overrun(2, pts, dts);
    if (dts < 0) dts = pts;
    registerLiveStream(false).OnDvbSubtitle(subtitle_descriptor_, data, size, static_cast<uint64_t>(pts),
                                            static_cast<uint64_t>(dts));
    return;
  }
  if (input == settings_.video_cam && !klv_streams_.empty()) {
    auto it = klv_streams_.find(pid);
    if (it == klv_streams_.end()) return;
    Overrun(3 + it->second, pts, dts);
    if (dts < 0) dts = pts;
    registerLiveStream(false).OnKlv(it->second, data, size, static_cast<uint64_t>(pts), static_cast<uint64_t>(dts));
  }
}

namespace {

constexpr int64_t kPtsMask = (int64_t{1} << 33) - 1;
// The longest audio waits for video, and the most audio it keeps while
// waiting (a key frame trails the audio of its time by the mux delay only).
constexpr int64_t kVideoWait90k = 10 * 90000;
constexpr int64_t kHeldSpan90k = 3 * 90000;
constexpr size_t kHeldBytesMax = 4 * 1024 * 1024;

// a - b on the 33-bit clock, negative when a is before b.
int64_t PtsDelta(int64_t a, int64_t b) {
  const int64_t d = (a - b) & kPtsMask;
  return d >= (int64_t{1} << 32) ? d - (kPtsMask + 1) : d;
}

}  // namespace

bool MPEG2TSLiveStream::AwaitsVideo() const {
  if (video_started_ || video_wait_over_ || video_pid_ == 0 || settings_.video_cam.empty()) return false;
  switch (video_type_) {
    case Mpeg2tsType::kAvc:
    case Mpeg2tsType::kHevc:
    case Mpeg2tsType::kMpeg2Video:
    case Mpeg2tsType::kMpeg1Video:
    case Mpeg2tsType::kMpeg4Video:
      return true;
    default:
      return false;
  }
}

void MPEG2TSLiveStream::NoteVideoKeyFrame(int64_t dts) {
  if (video_started_) return;
  video_started_ = true;
  video_start_dts_ = dts;
  if (video_wait_over_) {
    // Once: the players of the stream see its tracks change here.
    LogInfo("video of [%s/%s] joins its audio at its first key frame, %.1f s of audio after the audio started "
            "alone: HLS marks a discontinuity, the masters and manifests name both tracks",
            settings_.app.c_str(), settings_.stream.c_str(),
            audio_wait_start_ >= 0 && dts >= 0 ? static_cast<double>(PtsDelta(dts, audio_wait_start_)) / 90000.0
                                               : 0.0);
  }
}

void MPEG2TSLiveStream::HoldAudio(const uint8_t* data, uint32_t size, int64_t pts) {
  if (pts >= 0) {
    if (audio_wait_start_ < 0) audio_wait_start_ = pts;
    const int64_t waited = PtsDelta(pts, audio_wait_start_);
    if (waited < 0) audio_wait_start_ = pts;
    if (waited > kVideoWait90k) {
      video_wait_over_ = true;
      // Only the newest audio was kept while it waited: what went before is
      // said here.
      const int64_t kept = !held_audio_.empty() && held_audio_.front().pts >= 0
                               ? std::max<int64_t>(PtsDelta(pts, held_audio_.front().pts), 0)
                               : 0;
      LogInfo("no video key frame within %lld s of audio for [%s/%s]: its audio starts alone (%.1f s of audio "
              "waited, the oldest %.1f s of it dropped)",
              static_cast<long long>(kVideoWait90k / 90000), settings_.app.c_str(), settings_.stream.c_str(),
              static_cast<double>(waited) / 90000.0, static_cast<double>(std::max<int64_t>(waited - kept, 0)) / 90000.0);
      ReleaseHeldAudio(-1);
      HandleAudioPes(data, size, pts);
      return;
    }
  } else if (held_audio_.empty()) {
    // The rest of a payload already dropped.
    return;
  }
  held_audio_.push_back({std::vector<uint8_t>(data, data + size), pts});
  held_audio_bytes_ += size;
  // Keeps whole payloads from the newest timed one back over the span.
  while (held_audio_.size() > 1 && (held_audio_bytes_ > kHeldBytesMax ||
                                    (pts >= 0 && held_audio_.front().pts >= 0 &&
                                     PtsDelta(pts, held_audio_.front().pts) > kHeldSpan90k))) {
    do {
      held_audio_bytes_ -= held_audio_.front().data.size();
      held_audio_.pop_front();
    } while (!held_audio_.empty() && held_audio_.front().pts < 0);
  }
}

void MPEG2TSLiveStream::ReleaseHeldAudio(int64_t from_dts) {
  std::deque<HeldAudioPes> held;
  held.swap(held_audio_);
  held_audio_bytes_ = 0;
  // From the payload the key frame's time falls in: its audio sets the
  // track up with the video, and starts at most one payload ahead of it.
  size_t first = 0;
  if (from_dts >= 0) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].pts >= 0 && PtsDelta(held[i].pts, from_dts) <= 0) first = i;
    }
  }
  for (size_t i = first; i < held.size(); ++i) {
    HandleAudioPes(held[i].data.data(), static_cast<uint32_t>(held[i].data.size()), held[i].pts);
  }
}

void MPEG2TSLiveStream::HandleAudioPes(const uint8_t* data, uint32_t size, int64_t pts) {
  pes_had_pts_ = pts >= 0;
  if (pts >= 0) audio_time_ = static_cast<uint64_t>(pts);
  if (audio_language_descriptor_) {
    registerLiveStream(false).SetMpeg2tsDescriptor(audio_language_descriptor_);
    audio_language_descriptor_.reset();
  }
  if (id3_buffer_) {
    registerLiveStream(false).PushId3Data(*id3_buffer_);
    id3_buffer_.reset();
  }
  bool ok = true;
  switch (audio_type_) {
    case Mpeg2tsType::kAdts:
      ok = processAdtsAudioMessage(data, size);
      break;
    case Mpeg2tsType::kLatm:
      if (latm_inner_type_ == 0) latm_inner_type_ = probeLatm(data, size);
      ok = latm_inner_type_ == Mpeg2tsType::kAdts ? processAdtsAudioMessage(data, size)
                                                  : processLatmAudioMessage(data, size);
      break;
    case Mpeg2tsType::kMpeg1Audio:
    case Mpeg2tsType::kMpeg2Audio:
      ok = processMpegAudioMessage(data, size);
      break;
    case Mpeg2tsType::kAc3:
      ok = processAc3AudioMessage(data, size);
      break;
    case Mpeg2tsType::kEac3:
    case Mpeg2tsType::kEac3Atsc:
      ok = processEac3AudioMessage(data, size);
      break;
    case Mpeg2tsType::kOpus:
      ok = processOpusAudioMessage(data, size);
      break;
    default:
      break;
  }
  if (!ok) ResetAudio();
}

void MPEG2TSLiveStream::OnPesEnd(const std::string& input, uint16_t pid) {
  InputGuard guard(input_lock_.get());
  if (registration_state_ == 2) return;
  if (input != settings_.video_cam || pid != video_pid_ || video_pid_ == 0) return;
  // MPEG-2 video units are assembled too: the last one of an input is
  // finished here as well, or it would never reach the packager.
  if (video_type_ != Mpeg2tsType::kAvc && video_type_ != Mpeg2tsType::kHevc &&
      video_type_ != Mpeg2tsType::kMpeg2Video) {
    return;
  }
  if (!au_open_) return;
  bool ok = true;
  try {
    ok = FinishAccessUnit();
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
  assembly_.Clear();
  au_open_ = false;
  au_pts_ = -1;
  au_dts_ = -1;
  if (!ok) ResetVideo();
  try {
    if (video_started_ && !held_audio_.empty()) ReleaseHeldAudio(video_start_dts_);
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
}

void MPEG2TSLiveStream::OnSpliceInfoSection(const std::string& input, uint16_t pid, const uint8_t* data,
                                            uint32_t size) {
  InputGuard guard(input_lock_.get());
  if (registration_state_ == 2) return;
  if (input != settings_.video_cam && input != settings_.audio_cam) return;
  if (pid != 0 && pid != scte35_pid_) return;
  try {
    registerLiveStream(false).ProcessScte35Section(data, size);
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
}

void MPEG2TSLiveStream::OnCueMarker(const std::string& input, bool is_in, uint64_t duration) {
  InputGuard guard(input_lock_.get());
  if (registration_state_ == 2) return;
  if (input != settings_.video_cam && input != settings_.audio_cam) return;
  try {
    registerLiveStream(false).InsertSpliceCommand(is_in ? 1 : 0, duration);
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
}

bool MPEG2TSLiveStream::OnVideoFrame(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size,
                                     int64_t pts, int64_t dts) {
  InputGuard guard(input_lock_.get());
  if (registration_state_ == 2) return false;
  if (input != settings_.video_cam && pid != video_pid_) return true;
  if (dts < 0) dts = pts;
  bool ok = false;
  try {
    if (audio_pid_ != 0) {
      if (!interleaver_) interleaver_ = std::make_unique<InterleavedStream>(this);
      ok = interleaver_->PushVideoFrame(video_type_, data, size, static_cast<uint64_t>(pts),
                                        static_cast<uint64_t>(dts));
    } else {
      interleaver_.reset();
      ok = WriteVideoFrame(data, size, static_cast<uint64_t>(pts), static_cast<uint64_t>(dts));
    }
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
    return false;
  }
  if (!ok) ResetVideo();
  return ok;
}

bool MPEG2TSLiveStream::OnAudioFrame(const std::string& input, uint16_t pid, const uint8_t* data, uint32_t size,
                                     int64_t pts) {
  InputGuard guard(input_lock_.get());
  if (registration_state_ == 2) return false;
  if (input != settings_.audio_cam && pid != audio_pid_) return true;
  bool ok = false;
  try {
    if (video_pid_ != 0) {
      if (!interleaver_) interleaver_ = std::make_unique<InterleavedStream>(this);
      ok = interleaver_->PushAudioFrame(audio_type_, data, size, static_cast<uint64_t>(pts));
    } else {
      interleaver_.reset();
      ok = WriteAudioFrame(data, size, static_cast<uint64_t>(pts));
    }
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
    return false;
  }
  if (!ok) ResetAudio();
  return ok;
}

bool MPEG2TSLiveStream::WriteVideoFrame(const uint8_t* data, uint32_t size, uint64_t presentation_time,
                                        uint64_t decode_time) {
  au_pts_ = static_cast<int64_t>(presentation_time);
  au_dts_ = static_cast<int64_t>(decode_time);
  // The interleaver calls this from its destructor too: nothing may leave.
  try {
    if (video_type_ == Mpeg2tsType::kAvc) return processAVCVideoMessage(data, size);
    if (video_type_ == Mpeg2tsType::kHevc) return processHEVCVideoMessageInternal(data, size);
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
  return false;
}

bool MPEG2TSLiveStream::WriteAudioFrame(const uint8_t* data, uint32_t size, uint64_t presentation_time) {
  try {
    if (audio_type_ == Mpeg2tsType::kAdts) {
      audio_time_ = presentation_time;
      return processAdtsAudioMessage(data, size);
    }
    if (audio_type_ == Mpeg2tsType::kMpeg2Audio) return pushMpegAudioFrame(data, size, presentation_time);
  } catch (const MPEG2TSLiveStreamRegistrationException&) {
  }
  return false;
}

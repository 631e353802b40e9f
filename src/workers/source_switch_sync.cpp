#include "workers/source_switch_sync.h"

#include "codecs/codec_libraries.h"

namespace {

bool ValidTimeBase(AVRational time_base) { return time_base.num > 0 && time_base.den > 0; }

// av_rescale_q, or the value itself when either time base is unset (a
// track whose time base is not known yet counts in the caller's).
int64_t Rescale(int64_t value, AVRational from, AVRational to) {
  if (!ValidTimeBase(from) || !ValidTimeBase(to) || (from.num == to.num && from.den == to.den)) return value;
  return AvUtilApi().av_rescale_q(value, from, to);
}

}  // namespace

AVRational SourceSwitchSync::Track::LoadTimeBase() const {
  const uint64_t packed = time_base.load(std::memory_order_acquire);
  return AVRational{static_cast<int32_t>(packed >> 32), static_cast<int32_t>(packed & 0xffffffffu)};
}

void SourceSwitchSync::Track::StoreTimeBase(AVRational value) {
  time_base.store((uint64_t{static_cast<uint32_t>(value.num)} << 32) | static_cast<uint32_t>(value.den),
                  std::memory_order_release);
}

void SourceSwitchSync::SetActiveInput(const std::shared_ptr<RtmpStreamBuffer>& input) {
  if (!IsEnabled()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (input == active_input_) return;
  active_input_ = input;
  audio_.resync_pending.store(true);
  video_.resync_pending.store(true);
}

void SourceSwitchSync::UseTimeBase(Track& track, AVRational& time_base) {
  const AVRational stored = track.LoadTimeBase();
  if (!IsEnabled() || !ValidTimeBase(stored)) {
    track.StoreTimeBase(time_base);
  } else {
    time_base = stored;
  }
}

void SourceSwitchSync::UseVideoTimeBase(AVRational& time_base) { UseTimeBase(video_, time_base); }
void SourceSwitchSync::UseAudioTimeBase(AVRational& time_base) { UseTimeBase(audio_, time_base); }

void SourceSwitchSync::Recompute(Track& track, int64_t ts, AVRational time_base) {
  const AVRational own = track.LoadTimeBase();
  const int64_t last = track.last.load(std::memory_order_relaxed);
  track.offset.store(Rescale(1000, AVRational{1, 1000}, own) + last - Rescale(ts, time_base, own));
}

void SourceSwitchSync::RecomputeVideoOffset(int64_t ts, AVRational time_base) { Recompute(video_, ts, time_base); }
void SourceSwitchSync::RecomputeAudioOffset(int64_t ts, AVRational time_base) { Recompute(audio_, ts, time_base); }

void SourceSwitchSync::Resync(Track& track, const Track& other, const std::shared_ptr<RtmpStreamBuffer>& input,
                              int64_t ts, AVRational time_base) {
  if (!IsEnabled() || !track.resync_pending.load()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  if (input != active_input_) return;
  if (!other.resync_pending.load()) {
    track.offset.store(Rescale(other.offset.load(), other.LoadTimeBase(), track.LoadTimeBase()));
  } else if (track.last.load(std::memory_order_relaxed) == AV_NOPTS_VALUE) {
    track.offset.store(0);
  } else {
    Recompute(track, ts, time_base);
  }
  track.resync_pending.store(false);
}

void SourceSwitchSync::ResyncVideo(const std::shared_ptr<RtmpStreamBuffer>& input, int64_t ts,
                                   AVRational time_base) {
  Resync(video_, audio_, input, ts, time_base);
}

void SourceSwitchSync::ResyncAudio(const std::shared_ptr<RtmpStreamBuffer>& input, int64_t ts,
                                   AVRational time_base) {
  Resync(audio_, video_, input, ts, time_base);
}

int64_t SourceSwitchSync::Adjust(Track& track, int64_t ts, AVRational time_base) {
  if (!IsEnabled()) return ts;
  const int64_t t = Rescale(ts, time_base, track.LoadTimeBase());
  const int64_t candidate = t + track.offset.load();
  if (candidate >= 0) return candidate;
  if (track.last.load(std::memory_order_relaxed) == AV_NOPTS_VALUE) {
    // Nothing was written yet, so there is no "one second after the last
    // output" to anchor on (the sum would overflow): start this track at 0.
    track.offset.store(-t);
  } else {
    Recompute(track, ts, time_base);
  }
  return t + track.offset.load();
}

int64_t SourceSwitchSync::AdjustVideoTimestamp(int64_t ts, AVRational time_base) { return Adjust(video_, ts, time_base); }
int64_t SourceSwitchSync::AdjustAudioTimestamp(int64_t ts, AVRational time_base) { return Adjust(audio_, ts, time_base); }

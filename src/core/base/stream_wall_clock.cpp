#include "core/base/stream_wall_clock.h"

#include "core/base/decimal_seconds.h"

namespace {

constexpr uint64_t kMaxTimestamp = 9223372036854775807ULL;       // 2^63 - 1
constexpr uint64_t kMaxDistance = 4611686018427387903ULL;        // (2^63 - 1) / 2
// Beyond this many milliseconds the microsecond wall time would overflow; such
// a distance is tens of thousands of years past any drift limit anyway.
constexpr uint64_t kMaxDistanceMs = 9223372036854775807ULL / 1000 / 4;

}  // namespace

bool TrackWallClock::Derive(const TrackWallClock& anchor, WallTime now, uint64_t timestamp,
                            uint64_t timescale, WallTime* out) const {
  if (anchor.followed_ != anchor.id_ || anchor.anchor_sequence_ == 0 || timescale == 0 ||
      anchor.anchor_timescale_ == 0) {
    return false;
  }
  if (timescale != anchor.anchor_timescale_) {
    // Any wrap of timestamp x anchor timescale is refused, not only those
    // that happen to come out smaller than the timestamp.
    uint64_t product = 0;
    if (__builtin_mul_overflow(timestamp, anchor.anchor_timescale_, &product)) return false;
    timestamp = product / timescale;
  }
  if (timestamp > kMaxTimestamp || anchor.anchor_timestamp_ > kMaxTimestamp) return false;
  bool forward = timestamp >= anchor.anchor_timestamp_;
  uint64_t distance = forward ? timestamp - anchor.anchor_timestamp_ : anchor.anchor_timestamp_ - timestamp;
  if (distance >= kMaxDistance) return false;
  uint64_t ms;
  if (anchor.anchor_timescale_ == 1000) {
    ms = distance;
  } else if (anchor.anchor_timescale_ == 90000) {
    ms = distance / 90;
  } else {
    ms = static_cast<uint64_t>(static_cast<unsigned __int128>(distance) * 1000 / anchor.anchor_timescale_);
  }
  if (ms > kMaxDistanceMs) return false;
  WallTime candidate = forward ? anchor.anchor_wall_time_ + MillisecondsToDuration(ms)
                               : anchor.anchor_wall_time_ - MillisecondsToDuration(ms);
  int64_t drift_us = (candidate - now).count();
  if (drift_us < 0) drift_us = -drift_us;
  if (drift_us / 1000 > max_drift_ms_) return false;
  *out = candidate;
  return true;
}

WallClockResult TrackWallClock::Map(WallTime now, uint64_t timestamp, uint64_t timescale,
                                    TrackWallClock& other, uint64_t sequence) {
  bool backwards = timestamp < last_timestamp_;
  last_timestamp_ = timestamp;

  if (other.anchor_sequence_ > anchor_sequence_) {
    bool taken = other.changed_;
    other.changed_ = false;
    WallTime w;
    if (Derive(other, now, timestamp, timescale, &w)) {
      other.anchor_sequence_ = sequence;  // the shared anchor stays the newest
      if (followed_ == id_) {
        followed_ = other.id_;
        if (anchor_sequence_ != 0) {
          changed_ = true;
          return {true, w};
        }
        return {taken, w};
      }
      if (backwards) {
        changed_ = true;
        return {true, w};
      }
      return {taken, w};
    }
  }

  WallTime w;
  if (!backwards && Derive(*this, now, timestamp, timescale, &w)) {
    anchor_sequence_ = sequence;
    return {false, w};
  }

  anchor_wall_time_ = now;
  anchor_timestamp_ = timestamp;
  anchor_timescale_ = timescale;
  uint64_t previous = anchor_sequence_;
  anchor_sequence_ = sequence;
  bool followed = followed_ != id_;
  followed_ = id_;
  if (followed || previous != 0) {
    changed_ = true;
    return {true, now};
  }
  return {false, now};
}

WallClockResult StreamWallClock::MapAudio(WallTime now, uint64_t timestamp) {
  uint64_t s = NextSequence();
  return audio_.Map(now, timestamp, audio_timescale_, video_, s);
}

WallClockResult StreamWallClock::MapVideo(WallTime now, uint64_t timestamp) {
  uint64_t s = NextSequence();
  return video_.Map(now, timestamp, video_timescale_, audio_, s);
}

#pragma once
// Wall-clock times for the media timestamps of one live stream's audio and
// video tracks (the fMP4 segment lists' program date-times). Each track keeps
// an anchor (a timestamp and the wall time it stood for); later timestamps
// map by their distance from the anchor while the result stays within the
// maximum drift of the real time, otherwise the track re-anchors at now.
// Audio and video share one anchor whenever possible: a track follows the
// other's anchor when that anchor is newer. Every result says whether the
// time base just changed, so the owner can mark a discontinuity. No lock: the
// owner calls it from one thread at a time.
#include <chrono>
#include <cstdint>

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct WallClockResult {
  bool changed = false;
  WallTime wall_time{};
};

class TrackWallClock {
 public:
  TrackWallClock(uint32_t id, int64_t max_drift_ms) : id_(id), followed_(id), max_drift_ms_(max_drift_ms) {}

  WallClockResult Map(WallTime now, uint64_t timestamp, uint64_t timescale, TrackWallClock& other,
                      uint64_t sequence);
  // The wall time of timestamp (in timescale) measured from anchor's anchor
  // (anchor may be this track); false when anchor has none of its own, the
  // arithmetic would overflow, or the result drifts from now by more than
  // this track's maximum drift.
  bool Derive(const TrackWallClock& anchor, WallTime now, uint64_t timestamp, uint64_t timescale,
              WallTime* out) const;

  uint32_t Id() const { return id_; }
  uint32_t Followed() const { return followed_; }
  uint64_t AnchorSequence() const { return anchor_sequence_; }
  bool Changed() const { return changed_; }

 private:
  uint32_t id_;
  uint32_t followed_;
  WallTime anchor_wall_time_{};
  uint64_t anchor_timestamp_ = 0;
  uint64_t last_timestamp_ = 0;
  uint64_t anchor_timescale_ = 0;  // 0: no anchor
  uint64_t anchor_sequence_ = 0;   // 0: never anchored
  bool changed_ = false;
  int64_t max_drift_ms_;
};

class StreamWallClock {
 public:
  static constexpr uint32_t kVideoTrackId = 1;
  static constexpr uint32_t kAudioTrackId = 0;
  static constexpr int64_t kDefaultMaxDriftMs = 5000;

  explicit StreamWallClock(int64_t max_drift_ms = kDefaultMaxDriftMs)
      : video_(kVideoTrackId, max_drift_ms), audio_(kAudioTrackId, max_drift_ms) {}

  // Ticks per second of the timestamps each track will pass; set when the
  // track's first sample arrives (default 1000).
  void SetAudioTimescale(uint64_t timescale) { audio_timescale_ = timescale; }
  void SetVideoTimescale(uint64_t timescale) { video_timescale_ = timescale; }

  WallClockResult MapAudio(WallTime now, uint64_t timestamp);
  WallClockResult MapVideo(WallTime now, uint64_t timestamp);
  // The first mapping gets 1.
  uint64_t NextSequence() { return ++sequence_; }

 private:
  TrackWallClock video_;
  TrackWallClock audio_;
  uint64_t sequence_ = 0;
  uint64_t audio_timescale_ = 1000;
  uint64_t video_timescale_ = 1000;
};

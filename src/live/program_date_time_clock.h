#pragma once
// One wall-clock estimate shared by the video and the audio track of a live
// output, for #EXT-X-PROGRAM-DATE-TIME lines. Each track anchors a wall time
// to one of its timestamps and dates later timestamps from that anchor, so
// consecutive segments get dates exactly their media durations apart. When
// the media clock steps back or drifts away from the wall clock by more
// than the limit, the track re-anchors to the wall clock and says so (the
// caller marks a discontinuity there).
//
// Not thread-safe: the owner's lock guards every call.
#include <chrono>
#include <cstdint>

class ProgramDateTimeClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit ProgramDateTimeClock(uint64_t drift_limit_ms) : drift_limit_ms_(drift_limit_ms) {}

  // A timescale of 0 counts as 1000.
  void SetAudioTimescale(uint32_t timescale) { audio_.timescale = timescale == 0 ? 1000 : timescale; }
  void SetVideoTimescale(uint32_t timescale) { video_.timescale = timescale == 0 ? 1000 : timescale; }

  // The wall time of a track timestamp; re_anchored is set when an anchored
  // track had to anchor anew at now (not at its first call).
  TimePoint GetAudioTime(TimePoint now, uint64_t timestamp, bool& re_anchored) {
    return audio_.Get(now, timestamp, drift_limit_ms_, re_anchored);
  }
  TimePoint GetVideoTime(TimePoint now, uint64_t timestamp, bool& re_anchored) {
    return video_.Get(now, timestamp, drift_limit_ms_, re_anchored);
  }

 private:
  struct Track {
    bool anchored = false;
    TimePoint anchor_time;
    uint64_t anchor_timestamp = 0;
    uint64_t last_timestamp = 0;
    uint32_t timescale = 1000;
    TimePoint Get(TimePoint now, uint64_t timestamp, uint64_t limit_ms, bool& re_anchored);
  };

  const uint64_t drift_limit_ms_;
  Track audio_;
  Track video_;
};

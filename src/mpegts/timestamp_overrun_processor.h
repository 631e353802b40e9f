#pragma once
// Turns wrapping 33-bit 90 kHz timestamps into values that keep growing,
// consistently across the tracks of one stream: the track that has wrapped
// most is the reference, and a track that lags by a wrap follows it. A jump
// of more than 30 s on the reference starts every track afresh.
#include <cstdint>
#include <vector>

class TimestampOverrunProcessor {
 public:
  static constexpr int64_t kWrap = int64_t{1} << 33;
  static constexpr int64_t kJump = 2700000;  // 30 s

  struct TrackState {
    uint32_t wraps = 0;
    uint64_t last = 0;  // raw 33-bit value
    bool valid = false;
  };

  explicit TimestampOverrunProcessor(uint32_t tracks) : tracks_(tracks) {}
  // Nothing when pts is absent (-1); a DTS moves the PTS by the same amount
  // (their distance taken modulo 2^33: the PTS may have wrapped first).
  void Process(uint32_t track, int64_t& pts, int64_t& dts);
  int64_t Extend(uint32_t track, int64_t t);
  int GetReference() const { return reference_; }

 private:
  void ResetAll();
  int64_t Restart(uint32_t track, int64_t t);

  std::vector<TrackState> tracks_;
  int reference_ = -1;
};

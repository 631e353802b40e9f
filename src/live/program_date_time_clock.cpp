#include "live/program_date_time_clock.h"

ProgramDateTimeClock::TimePoint ProgramDateTimeClock::Track::Get(TimePoint now, uint64_t timestamp,
                                                                 uint64_t limit_ms, bool& re_anchored) {
  re_anchored = false;
  if (anchored && timestamp >= last_timestamp && timestamp >= anchor_timestamp) {
    // 128 bits: a timestamp far from its anchor at a large timescale must
    // not wrap into a date near the anchor.
    const unsigned __int128 elapsed =
        static_cast<unsigned __int128>(timestamp - anchor_timestamp) * 1000 / (timescale == 0 ? 1000 : timescale);
    if (elapsed <= static_cast<unsigned __int128>(INT64_MAX / 2)) {
      const TimePoint estimate = anchor_time + std::chrono::milliseconds(static_cast<int64_t>(elapsed));
      const auto drift = std::chrono::duration_cast<std::chrono::milliseconds>(estimate - now).count();
      const uint64_t distance = drift < 0 ? static_cast<uint64_t>(-drift) : static_cast<uint64_t>(drift);
      if (distance <= limit_ms) {
        last_timestamp = timestamp;
        return estimate;
      }
    }
  }
  // The first date, a step back, or a clock that no longer follows the
  // wall clock: start over from now.
  re_anchored = anchored;
  anchored = true;
  anchor_time = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  anchor_timestamp = timestamp;
  last_timestamp = timestamp;
  return anchor_time;
}

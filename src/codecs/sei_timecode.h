#pragma once
// A timecode read out of a video stream (H.264 pic_timing SEI, SMPTE 12M
// side data) and its placement on the wall clock. A timecode carries only a
// time of day, so the day is the one that puts it nearest to now.
#include <chrono>
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct SeiTimecode {
  SeiTimecode(int32_t hours, int32_t minutes, int32_t seconds, int32_t frame_number)
      : time_of_day(std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds)),
        frames(frame_number) {}
  std::chrono::seconds time_of_day;
  int32_t frames;
};

// System-clock instants here are 100-nanosecond units since 1970 UTC.
inline constexpr int64_t kHundredNsPerSecond = 10000000;
inline constexpr int64_t kHundredNsPerDay = 86400 * kHundredNsPerSecond;

// The instant of the timecode on the day before, of or after now's day,
// whichever lies nearest to now; the frame number counts frame durations.
int64_t TimecodeToWallClock(const SeiTimecode& timecode, int64_t now, AVRational frame_duration);
// Now on the system clock, in the units above.
int64_t SystemClockNow();

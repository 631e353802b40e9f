#pragma once
// A timecode read out of a video stream (H.264 pic_timing SEI, HEVC
// time_code SEI, SMPTE 12M side data) and its placement on the wall clock.
// The record itself belongs to the byte readers of formats. A timecode
// carries only a time of day, so the day is the one that puts it nearest to
// now.
#include <chrono>
#include <cstdint>

#include "formats/sei_readers.h"

extern "C" {
#include <libavutil/rational.h>
}

// System-clock instants here are 100-nanosecond units since 1970 UTC.
inline constexpr int64_t kHundredNsPerSecond = 10000000;
inline constexpr int64_t kHundredNsPerDay = 86400 * kHundredNsPerSecond;

// The instant of the timecode on the day before, of or after now's day,
// whichever lies nearest to now; the frame number counts frame durations.
int64_t TimecodeToWallClock(const SeiTimecode& timecode, int64_t now, AVRational frame_duration);
// Now on the system clock, in the units above.
int64_t SystemClockNow();

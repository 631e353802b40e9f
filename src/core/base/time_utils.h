#pragma once
// Clock readings, time texts and timescale conversions.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// A rational time base: numerator first (1/1000 is milliseconds).
struct TimeBase {
  int32_t num;
  int32_t den;
};
inline constexpr TimeBase kTimeBaseMilliseconds{1, 1000};
inline constexpr TimeBase kTimeBase90kHz{1, 90000};
inline constexpr TimeBase kTimeBase100ns{1, 10000000};
// 1970-01-01 00:00:00 UTC as a time_t.
inline constexpr time_t kUnixEpoch = 0;

struct TimeOfDay {
  int64_t seconds = 0;       // since 1970-01-01 UTC
  int32_t microseconds = 0;  // 0 .. 999999
};

struct TimeZoneInfo {
  int32_t minutes_west = 0;
  int32_t daylight = 0;
};

// Wall-clock time since 1970 (64-bit seconds: no 2038 wrap) and, when asked,
// the C library's time zone. Returns 0.
int GetTimeOfDay(TimeOfDay* time_of_day, TimeZoneInfo* zone);

namespace Utils {

// Low 32 bits of the milliseconds since 1970: a tick that wraps about every
// 49.7 days; compare two ticks by signed 32-bit difference.
int32_t NowMs();
// Microseconds since 1970 (64-bit).
int64_t NowUs();
// Milliseconds since 1970 (64-bit). Wall clock, not monotonic.
int64_t SteadyNowMs();

// "%Y-%m-%d %H:%M:%S" of the given broken-down time; 0 when it does not fit.
size_t FormatLogTime(char* buffer, size_t size, const struct tm& time);

// Parses "%Y-%m-%d %H:%M:%S" (anything after the seconds is ignored) as
// local time. False when the text does not match.
bool ParseLocalDateTime(const char* text, int64_t* seconds);

// Timescale conversions by value times target over source. A timescale of 0
// gives 0 rather than a division by zero.
uint64_t TimescaleToMs(uint64_t ticks, uint32_t timescale);
uint64_t TimescaleTo90kHz(uint64_t ticks, uint32_t timescale);

// value x multiplier / divisor without overflow of the product. Packagers
// rescale every frame's time: a product that fits 64 bits (nearly always)
// takes the one-instruction division, not the 128-bit library call.
inline uint64_t MulDiv(uint64_t value, uint64_t multiplier, uint64_t divisor) {
  const unsigned __int128 product = static_cast<unsigned __int128>(value) * multiplier;
  if ((product >> 64) == 0) return static_cast<uint64_t>(product) / divisor;
  return static_cast<uint64_t>(product / divisor);
}

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string UtcIsoTimeNow();

// The local standard-time offset from UTC as [-]HHMM ("0100", "-0500").
std::string TimeZoneOffsetText();

}  // namespace Utils

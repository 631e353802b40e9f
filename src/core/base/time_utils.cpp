#include "core/base/time_utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

int GetTimeOfDay(TimeOfDay* time_of_day, TimeZoneInfo* zone) {
  if (time_of_day != nullptr) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_of_day->seconds = static_cast<int64_t>(ts.tv_sec);
    time_of_day->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
  }
  if (zone != nullptr) {
    static std::once_flag tz_once;
    std::call_once(tz_once, [] { tzset(); });
    zone->minutes_west = static_cast<int32_t>(timezone / 60);
    zone->daylight = daylight;
  }
  return 0;
}

namespace Utils {

int32_t NowMs() {
  TimeOfDay now;
  GetTimeOfDay(&now, nullptr);
  // Only the low 32 bits are kept; computed unsigned so the wrap is defined.
  const uint64_t ms = static_cast<uint64_t>(now.seconds) * 1000u +
                      static_cast<uint64_t>(now.microseconds / 1000);
  return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

int64_t NowUs() {
  TimeOfDay now;
  GetTimeOfDay(&now, nullptr);
  return now.seconds * 1000000 + now.microseconds;
}

int64_t SteadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

size_t FormatLogTime(char* buffer, size_t size, const struct tm& time) {
  return std::strftime(buffer, size, "%Y-%m-%d %H:%M:%S", &time);
}

bool ParseLocalDateTime(const char* text, int64_t* seconds) {
  if (text == nullptr) return false;
  struct tm broken;
  std::memset(&broken, 0, sizeof(broken));
  if (strptime(text, "%Y-%m-%d %T", &broken) == nullptr) return false;
  broken.tm_isdst = -1;
  *seconds = static_cast<int64_t>(mktime(&broken));
  return true;
}

uint64_t TimescaleToMs(uint64_t ticks, uint32_t timescale) {
  if (timescale == 1000) return ticks;
  if (timescale == 90000) return ticks / 90;
  if (timescale == 0) return 0;
  return ticks * 1000 / timescale;
}

uint64_t TimescaleTo90kHz(uint64_t ticks, uint32_t timescale) {
  if (timescale == 1000) return ticks * 90;
  if (timescale == 90000) return ticks;
  if (timescale == 0) return 0;
  return ticks * 90000 / timescale;
}

std::string UtcIsoTimeNow() {
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char buffer[64] = {};
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string TimeZoneOffsetText() {
  // Re-read the zone each time: TZ may be changed by the operator or a test,
  // and this runs once per panel sync, not per request.
  tzset();
  const long z = timezone;
  const long h = std::labs(z / 3600);
  const long m = std::labs((z / 60) % 60);
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%s%02ld%02ld", z > 0 ? "-" : "", h, m);
  return buffer;
}

}  // namespace Utils

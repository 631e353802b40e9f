#include "core/http_common/http_helpers.h"

#include <cstdio>

#include "core/base/config.h"
#include "core/base/version.h"

std::string FormatHttpDate(time_t time) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (time == 0) time = ::time(nullptr);
  tm parts{};
  if (gmtime_r(&time, &parts) == nullptr) return std::string();
  char text[64];
  const int length = std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
                                   parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
                                   parts.tm_min, parts.tm_sec);
  return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

const std::string& GetServerName() { return kServerName; }

const std::string& GetUserAgent() {
  const std::string& configured = GetConfig().GetUserAgent();
  return configured.empty() ? kServerName : configured;
}

size_t FindHeaderEnd(const char* buffer, size_t length) {
  // State: how much of "\r\n\r\n" (1-3) or "\n\n" (4) has been seen.
  int state = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = buffer[i];
    switch (state) {
      case 0: state = c == '\r' ? 1 : c == '\n' ? 4 : 0; break;
      case 1: state = c == '\n' ? 2 : 0; break;
      case 2:
        if (c == '\r') {
          state = 3;
        } else {
          state = 0;
        }
        break;
      case 3:
        if (c == '\n') return i + 1;
        state = 0;
        break;
      case 4:
        if (c == '\n') return i + 1;
        state = 0;
        break;
    }
  }
  return 0;
}

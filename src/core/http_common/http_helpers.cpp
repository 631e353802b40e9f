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

std::string SessionRedirectLocation(std::string_view target, uint64_t session_id) {
  if (target.empty() || target.front() != '/') {
    // Absolute form ("http://host/path?q") or anything else: its path.
    const size_t scheme_end = target.find("://");
    const size_t path = scheme_end == std::string_view::npos ? std::string_view::npos
                                                             : target.find_first_of("/?", scheme_end + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  // Browsers read a backslash in the leading run as a slash ("/\\host").
  const size_t slashes = target.find_first_not_of("/\\");
  target = slashes == std::string_view::npos ? std::string_view() : target.substr(slashes);
  std::string location;
  location.reserve(target.size() + 40);
  location.push_back('/');
  location.append(target);
  location.push_back(target.find('?') == std::string_view::npos ? '?' : '&');
  location.append("tarvexsessionid=");
  location.append(std::to_string(session_id));
  return location;
}

#include "core/base/machine_facts.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/logger.h"

namespace Utils {

std::string ListLocalIpv4Addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LogError("getaddrinfo failed error=%d", errno);
    return std::string();
  }
  std::string result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) continue;
    const std::string dotted(text);
    if (dotted.rfind("127.0.0.", 0) == 0) continue;
    if (!result.empty()) result += ',';
    result += dotted;
  }
  freeifaddrs(list);
  return result;
}

std::string NormalizeList(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    const size_t first = item.find_first_not_of(kBlanks);
    if (first != std::string_view::npos) {
      item = item.substr(first, item.find_last_not_of(kBlanks) - first + 1);
      if (!result.empty()) result += ',';
      result.append(item);
    }
    start = end + 1;
  }
  return result;
}

std::string FormatTimeZoneOffset(long seconds_west) {
  const long magnitude = std::labs(seconds_west);
  char text[32];
  std::snprintf(text, sizeof(text), "%s%02ld%02ld", seconds_west > 0 ? "-" : "", magnitude / 3600,
                (magnitude / 60) % 60);
  return text;
}

std::string LocalTimeZoneOffset() {
  tzset();
  return FormatTimeZoneOffset(timezone);
}

}  // namespace Utils

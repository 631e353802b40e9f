#include "core/http_common/http_fields.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/config.h"
#include "core/base/ip_address.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

// Reads decimal digits at the start of text (strtoull rules: leading
// blanks and a sign are accepted, digits stop at the first other byte).
// False when no digit was consumed.
bool ReadRangeNumber(std::string_view text, uint64_t& value) {
  char digits[32];
  const size_t length = std::min(text.size(), sizeof(digits) - 1);
  text.copy(digits, length);
  digits[length] = '\0';
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(digits, &end, 10);
  return end != digits;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool ParseRange(std::string_view value, HttpByteRange& range) {
  constexpr std::string_view kPrefix = "bytes=";
  if (value.size() <= kPrefix.size() || value.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view numbers = value.substr(kPrefix.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos) return false;
  range = HttpByteRange();
  if (dash > 0) {
    if (!ReadRangeNumber(numbers.substr(0, dash), range.first)) return false;
    range.has_first = true;
  }
  if (dash + 1 < numbers.size()) {
    if (!ReadRangeNumber(numbers.substr(dash + 1), range.last)) return false;
    range.has_last = true;
  }
  if (range.has_last) {
    LogDebug("parsed range %llu-%llu (size %llu)", static_cast<unsigned long long>(range.first),
             static_cast<unsigned long long>(range.last),
             static_cast<unsigned long long>(range.last - range.first + 1));
  } else {
    LogDebug("parsed range %llu-%llu", static_cast<unsigned long long>(range.first),
             static_cast<unsigned long long>(range.last));
  }
  return true;
}

bool ResolveByteRange(const HttpByteRange& range, uint64_t size, uint64_t& offset, uint64_t& length) {
  if (!range.has_first) {
    // A suffix: the last N bytes.
    if (!range.has_last || range.last == 0 || size == 0) return false;
    length = std::min(range.last, size);
    offset = size - length;
    return true;
  }
  if (range.first >= size) return false;
  uint64_t last = size - 1;
  if (range.has_last) {
    if (range.last < range.first) return false;
    last = std::min(range.last, last);
  }
  offset = range.first;
  length = last - range.first + 1;
  return true;
}

std::string_view MimeTypeByExtension(std::string_view name) {
  if (Utils::EndsWith(name, ".mp3")) return "audio/mpeg";
  if (Utils::EndsWith(name, ".aac")) return "audio/aac";
  if (Utils::IsMp4FileExtension(name)) return "video/mp4";
  if (Utils::EndsWith(name, ".flv")) return "video/x-flv";
  if (Utils::EndsWith(name, ".oga")) return "audio/ogg";
  if (Utils::EndsWith(name, ".ogv")) return "video/ogg";
  if (Utils::EndsWith(name, ".wav")) return "audio/x-wav";
  if (Utils::EndsWith(name, ".webm")) return "video/webm";
  if (Utils::EndsWith(name, ".jpg")) return "image/jpeg";
  if (Utils::EndsWith(name, ".png")) return "image/png";
  if (Utils::EndsWith(name, ".webvtt")) return "text/vtt";
  if (Utils::EndsWith(name, ".ttml")) return "application/ttml+xml";
  return "application/octet-stream";
}

bool IsPlaylistContentType(const char* text, size_t length) {
  if (text == nullptr) return false;
  std::string_view type(text, length);
  type = type.substr(0, type.find(';'));
  for (std::string_view playlist :
       {"application/vnd.apple.mpegurl", "application/x-mpegURL", "audio/x-mpegurl", "audio/mpegurl"}) {
    if (EqualsIgnoringCase(type, playlist)) return true;
  }
  return false;
}

bool IsPlaylistContentType(std::string_view text) { return IsPlaylistContentType(text.data(), text.size()); }

bool IsValidHostHeader(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
    if (std::strchr("\"#/<>?\\^`{|}", c) != nullptr) return false;
  }
  return true;
}

time_t ParseHttpDate(std::string_view text) {
  // "%a, %d %b %Y %H:%M:%S GMT" with English names whatever the locale.
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return 0;
  const auto name_index = [](std::string_view name, const char (*names)[4], int count) {
    for (int i = 0; i < count; ++i) {
      if (name == names[i]) return i;
    }
    return -1;
  };
  const auto number = [&](size_t at, size_t digits, int& value) {
    value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  tm parts{};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const int month = name_index(text.substr(8, 3), kMonths, 12);
  if (name_index(text.substr(0, 3), kDays, 7) < 0 || month < 0 || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || !number(5, 2, day) || !number(12, 4, year) ||
      !number(17, 2, hour) || !number(20, 2, minute) || !number(23, 2, second)) {
    return 0;
  }
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
  parts.tm_mday = day;
  parts.tm_mon = month;
  parts.tm_year = year - 1900;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return timegm(&parts);
}

int64_t IfModifiedSinceTime(std::string_view value) {
  if (value.empty() || !GetConfig().GetEnableImsProcessing()) return 0;
  const time_t since = ParseHttpDate(value);
  return since > 0 ? static_cast<int64_t>(since) : 0;
}

std::string SelectClientAddress(const std::string& peer, std::string_view forwarded_for, bool cdn_origin,
                                const std::vector<std::string>& trusted_proxies) {
  if (!cdn_origin || forwarded_for.empty()) return peer;
  const auto trusted = [&](const std::string& address) {
    return std::find(trusted_proxies.begin(), trusted_proxies.end(), address) != trusted_proxies.end();
  };
  if (!trusted_proxies.empty() && !trusted(peer)) return peer;
  std::string address;
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const size_t begin = entry.find_first_not_of(" \t");
    if (begin == std::string_view::npos) continue;
    const size_t end = entry.find_last_not_of(" \t");
    if (!Utils::NormalizeIpAddress(entry.substr(begin, end - begin + 1), address)) return peer;
    if (!trusted(address)) return address;
  }
  // Every entry is one of our proxies: the left-most one is where the
  // request came from.
  return address.empty() ? peer : address;
}

#pragma once
// While a cache is too small for what is published, live allocations are
// refused, or live items a list still names are taken back, several times a
// second: one log line per stream a minute, with the count (the shared
// rate-limited lines, keyed by stream), keeps the log readable and cheap to
// write.
#include <cstdint>
#include <string_view>

#include "core/base/rate_limited_log.h"

class CacheRefusals {
 public:
  static constexpr int64_t kIntervalMs = 60000;

  // Counts a refused allocation of key (/<app>/<stream>/<name>); true when a
  // line is due for its stream, with refused = the refusals it reports
  // (this one included) since the stream's last line.
  bool Note(std::string_view key, int64_t now_ms, uint64_t& refused) {
    return lines_.Count(StreamOf(key), now_ms, refused);
  }

  // The stream part of a key: all before its last "/".
  static std::string_view StreamOf(std::string_view key);

  // The process-wide record the live packagers share.
  static CacheRefusals& Live();
  // The cache's own record of live items it took back from their lists.
  static CacheRefusals& EarlyEvictions();

 private:
  RateLimitedLines lines_{kIntervalMs};
};

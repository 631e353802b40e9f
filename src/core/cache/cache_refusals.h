#pragma once
// While a cache is too small for what is published, live allocations are
// refused, or live items a list still names are taken back, several times a
// second: one log line per stream a minute, with the count, keeps the log
// readable and cheap to write.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class CacheRefusals {
 public:
  static constexpr int64_t kIntervalMs = 60000;

  // Counts a refused allocation of key (/<app>/<stream>/<name>); true when a
  // line is due for its stream, with refused = the refusals it reports
  // (this one included) since the stream's last line.
  bool Note(std::string_view key, int64_t now_ms, uint64_t& refused);

  // The stream part of a key: all before its last "/".
  static std::string_view StreamOf(std::string_view key);

  // The process-wide record the live packagers share.
  static CacheRefusals& Live();
  // The cache's own record of live items it took back from their lists.
  static CacheRefusals& EarlyEvictions();

 private:
  struct Stream {
    int64_t logged_ms = 0;
    uint64_t pending = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Stream, std::less<>> streams_;
};

#include "core/cache/cache_refusals.h"

std::string_view CacheRefusals::StreamOf(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

bool CacheRefusals::Note(std::string_view key, int64_t now_ms, uint64_t& refused) {
  const std::string_view stream = StreamOf(key);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = streams_.find(stream);
  if (found == streams_.end()) {
    // Streams that went quiet are forgotten here, on the refusal path, so the
    // record stays as small as the set of streams refused within a minute.
    for (auto it = streams_.begin(); it != streams_.end();) {
      it = now_ms - it->second.logged_ms >= kIntervalMs && it->second.pending == 0 ? streams_.erase(it) : ++it;
    }
    found = streams_.emplace(std::string(stream), Stream{now_ms, 0}).first;
    refused = 1;
    return true;
  }
  Stream& entry = found->second;
  ++entry.pending;
  if (now_ms - entry.logged_ms < kIntervalMs) return false;
  refused = entry.pending;
  entry.pending = 0;
  entry.logged_ms = now_ms;
  return true;
}

CacheRefusals& CacheRefusals::Live() {
  static CacheRefusals refusals;
  return refusals;
}

CacheRefusals& CacheRefusals::EarlyEvictions() {
  static CacheRefusals evictions;
  return evictions;
}

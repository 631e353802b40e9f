#pragma once
// The salts of management requests already answered. A signed URL names
// neither its route nor a time, so a salt taken twice would make one leaked
// URL (a proxy log, shell history) a lasting key to every route.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

class RecentSalts {
 public:
  // How long a salt stays taken, and how many are kept: the oldest goes
  // first when more arrive within the window.
  static constexpr int64_t kWindowSeconds = 600;
  static constexpr size_t kCapacity = 16384;

  RecentSalts(int64_t window_seconds = kWindowSeconds, size_t capacity = kCapacity)
      : window_seconds_(window_seconds), capacity_(capacity) {}

  // True the first time salt is seen within the window (it is then taken),
  // false for a repeat. now: monotonic seconds.
  bool Take(const std::string& salt, int64_t now);

  static RecentSalts& Instance();

 private:
  const int64_t window_seconds_;
  const size_t capacity_;
  std::mutex mutex_;
  // In the order taken, with the time; the map holds each salt's time.
  std::deque<std::pair<std::string, int64_t>> order_;
  std::unordered_map<std::string, int64_t> taken_;
};

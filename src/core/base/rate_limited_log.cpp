#include "core/base/rate_limited_log.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/time_utils.h"

bool RateLimitedLine::Count(int64_t now_ms, uint64_t& since) {
  ++total_;
  ++unreported_;
  if (logged_ && now_ms >= last_line_ms_ && now_ms - last_line_ms_ < interval_ms_) return false;
  logged_ = true;
  last_line_ms_ = now_ms;
  since = unreported_;
  unreported_ = 0;
  return true;
}

bool RateLimitedLine::Count(uint64_t& since) { return Count(Utils::SteadyNowMs(), since); }

bool RateLimitedLines::Count(std::string_view key, int64_t now_ms, uint64_t& since) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = lines_.find(key);
  if (found == lines_.end()) {
    // Quiet keys go on this path only: a key seen again keeps its count.
    for (auto it = lines_.begin(); it != lines_.end();) {
      it = it->second.IsQuiet(now_ms) ? lines_.erase(it) : std::next(it);
    }
    // Keys can come from peers (their addresses): however many arrive
    // within one interval, the record stays bounded; a key given up loses
    // only its count.
    if (lines_.size() >= kMaxKeys) lines_.erase(lines_.begin());
    found = lines_.emplace(std::string(key), RateLimitedLine(interval_ms_)).first;
  }
  return found->second.Count(now_ms, since);
}

size_t RateLimitedLines::KeyCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

bool RateLimitedLines::Count(std::string_view key, uint64_t& since) {
  return Count(key, Utils::SteadyNowMs(), since);
}

void LogRateLimitedWarning(RateLimitedLines& lines, const char* format, ...) {
  uint64_t since = 0;
  if (!lines.Count(format, since)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (since <= 1) {
    LogWarning("%s", text);
  } else {
    LogWarning("%s (%llu like it since the last line)", text, static_cast<unsigned long long>(since - 1));
  }
}

std::string RateLimitTally(uint64_t since, uint64_t total, const char* what) {
  return "(" + std::to_string(since) + " " + what + " since the last line, " + std::to_string(total) + " in all)";
}

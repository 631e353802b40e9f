#pragma once
// Lines about something that may repeat without end (a peer's drops, its
// mistakes, refusals, a target that keeps failing): the first is written
// and then at most one per interval, naming how many came since, so a flood
// costs no more log than a trickle. A steady clock set back writes the next
// line at once rather than staying silent for as long as it went.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/logger.h"

// One kind of line; used by one thread.
class RateLimitedLine {
 public:
  explicit RateLimitedLine(int64_t interval_ms) : interval_ms_(interval_ms) {}

  // Counts one at now (milliseconds). True when a line is due; since is then
  // the number it reports, this one included.
  bool Count(int64_t now_ms, uint64_t& since);
  // The same at the steady clock's now.
  bool Count(uint64_t& since);
  uint64_t Total() const { return total_; }
  int64_t IntervalMs() const { return interval_ms_; }
  // Nothing left to report and its interval over at now: forgetting it
  // loses nothing.
  bool IsQuiet(int64_t now_ms) const {
    return unreported_ == 0 && (now_ms < last_line_ms_ || now_ms - last_line_ms_ >= interval_ms_);
  }

 private:
  int64_t interval_ms_;
  uint64_t total_ = 0;
  uint64_t unreported_ = 0;
  int64_t last_line_ms_ = 0;
  bool logged_ = false;
};

// The same per key (a stream, a peer, a kind of line), safe from any thread.
// Keys that went quiet are forgotten as new ones come, so the record stays
// as small as the set of keys seen within an interval.
class RateLimitedLines {
 public:
  explicit RateLimitedLines(int64_t interval_ms) : interval_ms_(interval_ms) {}

  bool Count(std::string_view key, int64_t now_ms, uint64_t& since);
  bool Count(std::string_view key, uint64_t& since);
  int64_t IntervalMs() const { return interval_ms_; }
  static constexpr size_t kMaxKeys = 4096;
  size_t KeyCount();

 private:
  int64_t interval_ms_;
  std::mutex mutex_;
  std::map<std::string, RateLimitedLine, std::less<>> lines_;
};

// "(N since the last line, M in all)" for a line's end; what names the
// things counted ("dropped", "refused").
std::string RateLimitTally(uint64_t since, uint64_t total, const char* what);

// A warning counted in lines under its format (one kind of line): written
// when due, ending with how many like it came since the last one when more
// did; nothing is formatted for the lines left out.
void LogRateLimitedWarning(RateLimitedLines& lines, const char* format, ...) TARVEX_PRINTF(2, 3);

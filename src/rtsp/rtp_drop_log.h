#pragma once
// A count of what the network sent and a receiver dropped (datagrams from
// another sender, packets too large or malformed, frames past their
// bound): the shared rate-limited line, ten seconds apart. One thread
// uses it.
#include <cstdint>
#include <string>

#include "core/base/rate_limited_log.h"

class RtpDropLog : public RateLimitedLine {
 public:
  static constexpr int64_t kIntervalMs = 10000;

  RtpDropLog() : RateLimitedLine(kIntervalMs) {}
  // "(N dropped since the last line, M in all)", the end of every drop line.
  std::string Tally(uint64_t since) const { return RateLimitTally(since, Total(), "dropped"); }
};

#pragma once
// The monotonic clock the rings take steady times from; tests hand a ring a
// clock of their own.
#include <cstdint>

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Microseconds on a clock that never goes back.
  virtual int64_t NowMicros() const = 0;
};

// CLOCK_MONOTONIC.
const MonotonicClock& SystemMonotonicClock();

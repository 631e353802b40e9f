#include "core/base/trusted_time_source.h"

#include <chrono>

int64_t DefaultTrustedSystemTimeSource::SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t DefaultTrustedSystemTimeSource::SystemNow() {
  // system_clock counts from 1970 on every platform this builds for.
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

#include "core/live/monotonic_clock.h"

#include <time.h>

namespace {

class SystemClock final : public MonotonicClock {
 public:
  int64_t NowMicros() const override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) / 1000;
  }
};

}  // namespace

const MonotonicClock& SystemMonotonicClock() {
  static const SystemClock clock;
  return clock;
}

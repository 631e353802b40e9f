#pragma once
// The two clocks a schedule needs when it starts things at wall-clock times
// but paces and waits on the monotonic clock. Behind an interface so that
// tests can move either clock on their own (see SystemClockWatch).
#include <cstdint>

class TrustedSystemTimeSourceInterface {
 public:
  // Nanoseconds of the monotonic clock.
  virtual int64_t SteadyNow() = 0;
  // 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
  virtual int64_t SystemNow() = 0;
  virtual ~TrustedSystemTimeSourceInterface() = default;
};

// The operating system's clocks. Stateless: any thread may call it.
class DefaultTrustedSystemTimeSource final : public TrustedSystemTimeSourceInterface {
 public:
  int64_t SteadyNow() override;
  int64_t SystemNow() override;
};

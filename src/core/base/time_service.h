#pragma once
// The clock in whole seconds of the components whose "now" a test must be
// able to set: statistics, the session registry, the shared cache and most
// server threads borrow the server's one TimeService.
#include <cstdint>

class ITimeService {
 public:
  // Seconds since 1970.
  virtual int64_t Now() = 0;

 protected:
  // Never deleted through the interface: the server owns the one instance.
  ~ITimeService() = default;
};

class TimeService final : public ITimeService {
 public:
  int64_t Now() override;
};

// How long a thread that acts when the wall-clock second changes may sleep:
// until just after the next second begins. time() follows the kernel's
// coarse clock, which may lag the precise one by a tick, hence the margin.
// Between 1 and 1000 + kSecondTurnMarginMs.
inline constexpr int kSecondTurnMarginMs = 5;
int MillisecondsToNextSecond();

#include "core/base/time_service.h"

#include <chrono>
#include <ctime>

int64_t TimeService::Now() { return static_cast<int64_t>(std::time(nullptr)); }

int MillisecondsToNextSecond() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t into_second =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  return static_cast<int>(1000 - (into_second < 0 ? into_second + 1000 : into_second)) + kSecondTurnMarginMs;
}

// The operating system's clocks in the units the schedules use.
#include "core/base/trusted_time_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(TrustedTimeSource, DefaultSourceUnits) {
  DefaultTrustedSystemTimeSource source;
  const int64_t system = source.SystemNow();
  // 100-ns ticks since 1970: after 2020 and before 2200.
  EXPECT_GT(system, INT64_C(1577836800) * 10'000'000);
  EXPECT_LT(system, INT64_C(7258118400) * 10'000'000);
  const int64_t steady = source.SteadyNow();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Nanoseconds: 20 ms of sleep is at least 20'000'000.
  EXPECT_GE(source.SteadyNow() - steady, 20'000'000);
  EXPECT_GE(source.SystemNow() - system, 0);
}

// The clock watch over a source the test moves: agreement within 50 ms of
// the whole time since the reference, jumps reported once, the wall clock
// set back.
#include "core/base/system_clock_watch.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct FakeSource final : TrustedSystemTimeSourceInterface {
  int64_t steady_ns = 5'000'000'000;
  int64_t system_ticks = 17'000'000'000'000'000;
  int64_t SteadyNow() override { return steady_ns; }
  int64_t SystemNow() override { return system_ticks; }
};

constexpr int64_t kMs = 1'000'000;  // ns
constexpr int64_t kTickMs = 10'000;  // 100-ns ticks

struct Watched {
  FakeSource* source;
  std::unique_ptr<SystemClockWatch> watch;
  Watched() {
    auto owned = std::make_unique<FakeSource>();
    source = owned.get();
    watch = std::make_unique<SystemClockWatch>(std::move(owned));
  }
  bool Advance(int64_t steady_ms, int64_t system_ms) {
    source->steady_ns += steady_ms * kMs;
    source->system_ticks += system_ms * kTickMs;
    return watch->Update();
  }
};

TEST(SystemClockWatch, ClocksInStepAndJumps) {
  Watched w;
  EXPECT_EQ(w.watch->GetSystemNow(), w.source->system_ticks);
  EXPECT_TRUE(w.Advance(10000, 10000));
  EXPECT_EQ(w.watch->GetSystemNow(), w.source->system_ticks);
  EXPECT_EQ(w.watch->SteadyTime(), w.source->steady_ns);
  EXPECT_TRUE(w.watch->Update());  // nothing moved

  // Measured from the reference, not from the last call: 49 then 50 ms.
  Watched drift;
  EXPECT_TRUE(drift.Advance(10000, 10049));
  EXPECT_FALSE(drift.Advance(0, 1));
  // The new reference is that call's readings.
  EXPECT_TRUE(drift.Advance(10000, 10000));
  EXPECT_TRUE(drift.Advance(0, 49));
  EXPECT_FALSE(drift.Advance(0, 1));

  Watched jump;
  EXPECT_FALSE(jump.Advance(10000, 10050));
  EXPECT_TRUE(jump.Advance(1000, 1000));

  // Sub-millisecond rests are cut before comparing.
  Watched rest;
  rest.source->steady_ns += 999'999;
  EXPECT_TRUE(rest.Advance(0, 49));
}

TEST(SystemClockWatch, WallClockSetBackOrStill) {
  Watched back;
  EXPECT_FALSE(back.Advance(10000, -1));
  // Set back again by a second later on: a difference of about 1000 ms.
  EXPECT_FALSE(back.Advance(1000, -1000));
  EXPECT_TRUE(back.Advance(1000, 1000));

  Watched still;
  EXPECT_FALSE(still.Advance(60, 0));

  // Readings decades apart do not overflow into agreement.
  Watched far;
  EXPECT_FALSE(far.Advance(0, INT64_C(20) * 365 * 24 * 3600 * 1000));
}

TEST(SystemClockWatch, OverTheOperatingSystemClocks) {
  DefaultTrustedSystemTimeSource source;
  const int64_t system = source.SystemNow();
  SystemClockWatch watch;
  EXPECT_GE(watch.GetSystemNow(), system);
  // Back-to-back readings of the real clocks agree.
  EXPECT_TRUE(watch.Update());
}

}  // namespace

// Where a sample time falls against a window in another timescale: the
// MP4 export places audio samples (e.g. 48 kHz) into video windows (e.g.
// 1 kHz or 90 kHz) with it.
#include "formats/time_window.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareToTimeWindow, SameAndMixedTimescales) {
  struct Case {
    uint64_t t;
    uint32_t t_scale;
    uint64_t first, last;
    uint32_t w_scale;
    int expected;
  };
  const Case cases[] = {
      // Equal timescales compare raw values, both ends inside.
      {99, 1000, 100, 199, 1000, -1},
      {100, 1000, 100, 199, 1000, 0},
      {199, 1000, 100, 199, 1000, 0},
      {200, 1000, 100, 199, 1000, 1},
      {5, 48000, 0, 0, 48000, 1},
      // 48 kHz against milliseconds: 4800 = 100 ms.
      {4799, 48000, 100, 199, 1000, -1},
      {4800, 48000, 100, 199, 1000, 0},
      // The window ends at its last unit (199 ms = 17910 ticks), not
      // just before the next one.
      {9552, 48000, 100, 199, 1000, 0},
      {9553, 48000, 100, 199, 1000, 1},
      // 90 kHz is kept as it is; milliseconds scale by 90.
      {8999, 90000, 100, 199, 1000, -1},
      {9000, 90000, 100, 199, 1000, 0},
      {17910, 90000, 100, 199, 1000, 0},
      {17911, 90000, 100, 199, 1000, 1},
      // Large values (days at 48 kHz) do not wrap.
      {48000ull * 86400 * 400, 48000, 86400000ull * 400, 86400000ull * 400 + 1999, 1000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareToTimeWindow(c.t, c.t_scale, c.first, c.last, c.w_scale), c.expected)
        << c.t << "/" << c.t_scale << " in [" << c.first << ", " << c.last << "]/" << c.w_scale;
  }
}

}  // namespace

#include "live/program_date_time_clock.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using TimePoint = ProgramDateTimeClock::TimePoint;

TimePoint At(int64_t ms) { return TimePoint(milliseconds(ms)); }
int64_t Ms(TimePoint t) { return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count(); }

TEST(ProgramDateTimeClock, DatesFollowTheMediaClockAndReAnchor) {
  struct Step {
    int64_t now;
    uint64_t timestamp;
    int64_t date;
    bool re_anchored;
  };
  // Video at 90 kHz anchored at 1000000 ms for timestamp 900000.
  const Step steps[] = {
      {1000000, 900000, 1000000, false},   // first date: the anchor, not a re-anchor
      {1002100, 1080000, 1002000, false},  // + 2 s of media
      {1006900, 1260000, 1004000, false},  // 2900 ms behind the wall clock: inside the limit
      {1012000, 1440000, 1012000, true},   // 6000 ms behind: re-anchored at now
      {1014000, 1620000, 1014000, false},  // dated from the new anchor
      {1015000, 1530000, 1015000, true},   // a step back re-anchors
  };
  ProgramDateTimeClock clock(5000);
  clock.SetVideoTimescale(90000);
  for (const Step& step : steps) {
    bool re_anchored = false;
    EXPECT_EQ(Ms(clock.GetVideoTime(At(step.now), step.timestamp, re_anchored)), step.date) << step.timestamp;
    EXPECT_EQ(re_anchored, step.re_anchored) << step.timestamp;
  }
}

TEST(ProgramDateTimeClock, TracksAreAnchoredApartAndTimescaleZeroCountsAsMilliseconds) {
  ProgramDateTimeClock clock(5000);
  clock.SetAudioTimescale(0);
  bool re_anchored = false;
  EXPECT_EQ(Ms(clock.GetAudioTime(At(500000), 100, re_anchored)), 500000);
  EXPECT_EQ(Ms(clock.GetAudioTime(At(501000), 1100, re_anchored)), 501000);
  // The video track has its own anchor (default timescale 1000).
  EXPECT_EQ(Ms(clock.GetVideoTime(At(700000), 100, re_anchored)), 700000);
  EXPECT_FALSE(re_anchored);
  // A timestamp so far ahead that its date would overflow re-anchors.
  EXPECT_EQ(Ms(clock.GetAudioTime(At(502000), UINT64_MAX, re_anchored)), 502000);
  EXPECT_TRUE(re_anchored);
}

}  // namespace

// The duration of a segment under construction: spans, gaps above the
// limit, steps back and the discontinuity flag.
#include "formats/duration_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Frame {
  uint64_t dts;
  uint64_t pts;
};

struct Case {
  const char* name;
  bool reset;  // Reset at the first frame instead of adding it
  std::vector<Frame> frames;
  uint64_t max_gap;
  uint64_t duration;
  bool discontinuity;
  uint64_t last_step;
};

TEST(DurationTracker, TableOfSpans) {
  const Case cases[] = {
      {"steady frames", true, {{0, 0}, {3600, 3600}, {7200, 7200}}, 0, 7200, false, 3600},
      // B-frames: the open span runs from the earliest presentation time to
      // the largest; the reorder delay (7200 here) is no media time.
      {"reordered", true, {{0, 7200}, {3600, 18000}, {7200, 10800}, {10800, 14400}}, 0, 10800, false, 3600},
      // Fed the next segment's key frame, a segment lasts from its first
      // presented frame to that one's: four frames.
      {"reordered up to the next key frame", true,
       {{0, 7200}, {3600, 18000}, {7200, 10800}, {10800, 14400}, {14400, 21600}}, 0, 14400, false, 3600},
      // Leading frames of an open GOP present before the key frame.
      {"open GOP", true, {{0, 10800}, {3600, 3600}, {7200, 7200}, {10800, 18000}, {14400, 14400}}, 0, 14400, false,
       3600},
      {"no reset: the first frame starts it", false, {{900, 900}, {1800, 1800}}, 0, 900, false, 900},
      {"gap at the limit stays", true, {{0, 0}, {3600, 3600}, {3600 + 2700000, 3600 + 2700000}}, 2700000,
       3600 + 2700000, false, 2700000},
      // A forward gap above the limit: the span so far counts up to its
      // last frame plus one step, the jump itself not at all.
      {"gap above the limit", true, {{0, 0}, {3600, 3600}, {9000000, 9000000}, {9003600, 9003600}}, 2700000,
       3600 + 3600 + 3600, true, 3600},
      {"no limit takes any gap", true, {{0, 0}, {3600, 3600}, {9000000, 9000000}}, 0, 9000000, false, 8996400},
      {"step back", true, {{90000, 90000}, {93600, 93600}, {1000, 1000}, {4600, 4600}}, 2700000, 3600 + 3600 + 3600,
       true, 3600},
      // A presentation time before the first decode time is a discontinuity
      // but no new span.
      {"presentation before the first decode time", true, {{9000, 9000}, {12600, 5000}}, 0, 4000, true, 3600},
      {"negative offset at the start adds nothing", true, {{9000, 5000}}, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DurationTracker tracker;
    EXPECT_FALSE(tracker.IsStarted());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      if (i == 0 && c.reset) {
        tracker.Reset(c.frames[0].dts, c.frames[0].pts);
      } else {
        tracker.Add(c.frames[i].dts, c.frames[i].pts, c.max_gap);
      }
    }
    EXPECT_TRUE(tracker.IsStarted());
    EXPECT_EQ(tracker.GetDuration(), c.duration);
    EXPECT_EQ(tracker.IsDiscontinuity(), c.discontinuity);
    EXPECT_EQ(tracker.GetLastStep(), c.last_step);
    EXPECT_EQ(tracker.GetLastDecodeTime(), c.frames.back().dts);
    EXPECT_EQ(tracker.GetLastPresentationTime(), c.frames.back().pts);
  }
}

TEST(DurationTracker, ResetStartsOverButKeepsTheLastStep) {
  DurationTracker tracker;
  tracker.Reset(0, 0);
  tracker.Add(3600, 3600, 0);
  tracker.Add(100, 100, 2700000);
  ASSERT_TRUE(tracker.IsDiscontinuity());
  tracker.Reset(500000, 503600);
  EXPECT_FALSE(tracker.IsDiscontinuity());
  // One frame, presented once: no span yet, whatever its reorder delay.
  EXPECT_EQ(tracker.GetDuration(), 0u);
  tracker.Add(503600, 507200, 0);
  EXPECT_EQ(tracker.GetDuration(), 3600u);
  EXPECT_EQ(tracker.GetFirstDecodeTime(), 500000u);
  EXPECT_EQ(tracker.GetLastStep(), 3600u);
}

}  // namespace

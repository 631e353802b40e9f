#include "core/base/stream_wall_clock.h"

#include <gtest/gtest.h>

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const WallTime kN{microseconds(1700000000LL * 1000000)};

StreamWallClock MakeClock() {
  StreamWallClock clock(5000);
  clock.SetVideoTimescale(90000);
  clock.SetAudioTimescale(48000);
  return clock;
}

void Expect(const WallClockResult& result, bool changed, WallTime wall_time, const char* step) {
  EXPECT_EQ(result.changed, changed) << step;
  EXPECT_EQ(result.wall_time, wall_time) << step;
}

}  // namespace

TEST(StreamWallClock, TracksShareOneAnchorAndReanchorOnJumps) {
  StreamWallClock clock = MakeClock();
  Expect(clock.MapVideo(kN, 0), false, kN, "video anchors");
  Expect(clock.MapAudio(kN + milliseconds(500), 24000), false, kN + milliseconds(500), "audio follows");
  Expect(clock.MapVideo(kN + seconds(1), 90000), false, kN + seconds(1), "video from its own anchor");
  // A 100-second jump: 98 s of drift re-anchors the video at now.
  Expect(clock.MapVideo(kN + seconds(2), 9000000), true, kN + seconds(2), "video re-anchors");
  // Audio follows the new anchor and reports the change once more.
  Expect(clock.MapAudio(kN + seconds(2), 4800000), true, kN + seconds(2), "audio takes the change");
  Expect(clock.MapAudio(kN + seconds(3), 4848000), false, kN + seconds(3), "then steady");
}

TEST(StreamWallClock, DriftLimitIsInclusive) {
  for (int64_t drift_ms : {5000, 5001}) {
    StreamWallClock clock = MakeClock();
    Expect(clock.MapVideo(kN, 0), false, kN, "anchor");
    // The timestamp says 10 s later; the real time is 10 s + drift later.
    WallTime now = kN + seconds(10) + milliseconds(drift_ms);
    WallClockResult result = clock.MapVideo(now, 900000);
    if (drift_ms == 5000) {
      Expect(result, false, kN + seconds(10), "5000 ms accepted");
    } else {
      Expect(result, true, now, "5001 ms re-anchors");
    }
  }
}

TEST(StreamWallClock, BackwardsTimestamps) {
  // A track on its own anchor re-anchors at now.
  StreamWallClock alone = MakeClock();
  alone.MapVideo(kN, 90000);
  Expect(alone.MapVideo(kN + milliseconds(40), 0), true, kN + milliseconds(40), "own anchor goes back");

  // A track following the other's newer anchor keeps it and reports a change.
  StreamWallClock shared = MakeClock();
  shared.MapVideo(kN, 0);
  Expect(shared.MapAudio(kN + seconds(1), 48000), false, kN + seconds(1), "audio follows");
  Expect(shared.MapAudio(kN + seconds(1), 24000), true, kN + milliseconds(500), "audio back, same anchor");
}

TEST(StreamWallClock, OverflowingProductsAreRefusedNotWrapped) {
  // 2^40 x (2^25 + 1) wraps to 2^40 in 64 bits, which is not below the
  // timestamp, so only a real overflow check notices. Put the anchor exactly
  // where the wrapped value would land: a wrapped product maps to the anchor
  // time, while the true distance is decades.
  const uint64_t timescale = (1ULL << 25) + 1;
  const uint64_t wrapped = (1ULL << 40) / 1000;
  StreamWallClock clock(5000);
  clock.SetVideoTimescale(timescale);
  clock.SetAudioTimescale(1000);
  Expect(clock.MapVideo(kN, wrapped), false, kN, "video anchors");
  // Audio cannot derive from the video anchor and anchors on its own at now.
  Expect(clock.MapAudio(kN + milliseconds(1), 1ULL << 40), false, kN + milliseconds(1), "audio refuses");

  TrackWallClock anchor(1, 5000);
  TrackWallClock other(0, 5000);
  anchor.Map(kN, wrapped, timescale, other, 1);
  WallTime out;
  EXPECT_FALSE(other.Derive(anchor, kN, 1ULL << 40, 1000, &out));
  EXPECT_FALSE(other.Derive(anchor, kN, 1ULL << 63, timescale, &out));  // above 2^63 - 1
  EXPECT_TRUE(other.Derive(anchor, kN, wrapped + timescale, timescale, &out));
  EXPECT_EQ(out, kN + seconds(1));
  EXPECT_FALSE(other.Derive(anchor, kN, 1000, 0, &out));
}

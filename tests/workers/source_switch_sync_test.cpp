#include "workers/source_switch_sync.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/live/rtmp_stream_buffer.h"
#include "workers/pipe_test_support.h"

namespace {

constexpr AVRational kMs{1, 1000};
constexpr AVRational k48k{1, 48000};

RtmpStreamBufferPtr Ring(const char* stream) {
  return std::make_shared<RtmpStreamBuffer>("live", stream, "", false, 1, LiveRingSettings{});
}

class SourceSwitchSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadFfmpeg()); }

  // An enabled record on input x whose video went out up to last_video.
  void StartOn(const RtmpStreamBufferPtr& input, int64_t last_video) {
    sync.Enable();
    AVRational video = kMs, audio = k48k;
    sync.UseVideoTimeBase(video);
    sync.UseAudioTimeBase(audio);
    sync.SetActiveInput(input);
    sync.ResyncVideo(input, 0, kMs);
    sync.ResyncAudio(input, 0, k48k);
    sync.SetLastVideoTimestamp(last_video);
  }

  SourceSwitchSync sync;
  RtmpStreamBufferPtr x = Ring("x");
  RtmpStreamBufferPtr y = Ring("y");
};

TEST_F(SourceSwitchSyncTest, DisabledPassesTimestampsAndRecordsTheLatestTimeBase) {
  AVRational first{1, 1000};
  sync.UseVideoTimeBase(first);
  AVRational second{1, 90000};
  sync.UseVideoTimeBase(second);
  EXPECT_EQ(second.den, 90000);
  EXPECT_EQ(sync.GetVideoTimeBase().den, 90000);
  sync.SetActiveInput(x);
  EXPECT_FALSE(sync.IsVideoResyncPending());
  EXPECT_EQ(sync.AdjustVideoTimestamp(-5, kMs), -5);
  EXPECT_EQ(sync.AdjustAudioTimestamp(12345, k48k), 12345);
}

TEST_F(SourceSwitchSyncTest, EnabledFirstValidTimeBaseWins) {
  sync.Enable();
  AVRational invalid{0, 0};
  sync.UseVideoTimeBase(invalid);
  AVRational first{1, 90000};
  sync.UseVideoTimeBase(first);
  AVRational other{1, 1000};
  sync.UseVideoTimeBase(other);
  EXPECT_EQ(other.num, 1);
  EXPECT_EQ(other.den, 90000);
}

TEST_F(SourceSwitchSyncTest, SwitchContinuesOneSecondAfterTheLastOutput) {
  StartOn(x, 5000);
  EXPECT_EQ(sync.GetVideoOffset(), 0);
  sync.SetActiveInput(y);
  EXPECT_TRUE(sync.IsVideoResyncPending());
  EXPECT_TRUE(sync.IsAudioResyncPending());
  sync.ResyncVideo(y, 100, kMs);
  EXPECT_EQ(sync.GetVideoOffset(), 5900);
  EXPECT_EQ(sync.AdjustVideoTimestamp(100, kMs), 6000);
  // Audio follows the video's shift, in its own time base.
  sync.ResyncAudio(y, 4800, k48k);
  EXPECT_EQ(sync.GetAudioOffset(), 283200);
  EXPECT_FALSE(sync.IsAudioResyncPending());
}

TEST_F(SourceSwitchSyncTest, AudioFirstLeadsAndVideoCopies) {
  StartOn(x, 5000);
  sync.SetLastAudioTimestamp(48000 * 5);
  sync.SetActiveInput(y);
  sync.ResyncAudio(y, 0, k48k);
  EXPECT_EQ(sync.GetAudioOffset(), 48000 * 6);
  sync.ResyncVideo(y, 0, kMs);
  EXPECT_EQ(sync.GetVideoOffset(), 6000);
}

TEST_F(SourceSwitchSyncTest, SameInputTwiceRaisesThePendingFlagsOnce) {
  StartOn(x, 5000);
  sync.SetActiveInput(y);
  sync.ResyncVideo(y, 100, kMs);
  sync.SetActiveInput(y);
  EXPECT_FALSE(sync.IsVideoResyncPending());
  EXPECT_EQ(sync.GetVideoOffset(), 5900);
}

TEST_F(SourceSwitchSyncTest, FrameOfAnInactiveInputChangesNothing) {
  StartOn(x, 5000);
  sync.SetActiveInput(y);
  sync.ResyncVideo(x, 100, kMs);
  EXPECT_TRUE(sync.IsVideoResyncPending());
  EXPECT_EQ(sync.GetVideoOffset(), 0);
}

TEST_F(SourceSwitchSyncTest, FirstInputStartsAtItsOwnTime) {
  sync.Enable();
  AVRational video = kMs;
  sync.UseVideoTimeBase(video);
  sync.SetActiveInput(x);
  sync.ResyncVideo(x, 777, kMs);
  EXPECT_EQ(sync.GetVideoOffset(), 0);
  EXPECT_EQ(sync.AdjustVideoTimestamp(777, kMs), 777);
}

TEST_F(SourceSwitchSyncTest, NegativeResultReanchors) {
  struct Case {
    const char* name;
    bool written;      // a video timestamp went out before
    int64_t ts;
    int64_t expected;  // adjusted value
    int64_t offset;    // offset afterwards
  };
  const Case cases[] = {
      // One second after the last output (5000): 1000 + 5000 - (-2000).
      {"after output", true, -2000, 6000, 8000},
      // Nothing went out yet: the track starts at 0 (no overflowing
      // anchor on the missing last timestamp).
      {"nothing written", false, -500, 0, 500},
      {"nothing written, far negative", false, INT64_MIN / 4, 0, -(INT64_MIN / 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceSwitchSync record;
    record.Enable();
    AVRational video = kMs;
    record.UseVideoTimeBase(video);
    if (c.written) record.SetLastVideoTimestamp(5000);
    EXPECT_EQ(record.AdjustVideoTimestamp(c.ts, kMs), c.expected);
    EXPECT_EQ(record.GetVideoOffset(), c.offset);
  }
}

TEST_F(SourceSwitchSyncTest, RescalesIntoTheTrackTimeBase) {
  sync.Enable();
  AVRational video{1, 90000};
  sync.UseVideoTimeBase(video);
  sync.SetActiveInput(x);
  sync.ResyncVideo(x, 0, kMs);
  EXPECT_EQ(sync.AdjustVideoTimestamp(40, kMs), 3600);
}

TEST_F(SourceSwitchSyncTest, UseMarks) {
  EXPECT_TRUE(sync.IsUnused());
  sync.SetUsedByVideo();
  sync.SetUsedByAudio();
  sync.ClearUsedByVideo();
  EXPECT_FALSE(sync.IsUnused());
  sync.ClearUsedByAudio();
  EXPECT_TRUE(sync.IsUnused());
}

}  // namespace

// SCTE-35 events on their way into the DASH segments: when each track takes
// them, and their times on a moved segment timeline.
#include <gtest/gtest.h>

#include <memory>

#include "live/dash_splice_events.h"
#include "live/live_test_media.h"

namespace {

std::shared_ptr<SpliceInsertCommand> Timed(uint32_t id, uint64_t time) {
  return std::make_shared<SpliceInsertCommand>(id, kSpliceCueOut, nullptr, 0, 0, false, false, Pts33(time));
}

std::shared_ptr<SpliceInsertCommand> Immediate(uint32_t id) {
  return std::make_shared<SpliceInsertCommand>(id, kSpliceCueOut, nullptr, 0, 0, false, true, Pts33(0));
}

TEST(DashSpliceEvents, EachTrackTakesAnEventOnce) {
  DashSpliceEventList pending;
  pending.push_back(DashSpliceEvent{Timed(1, 90000), false, false, {}});
  pending.push_back(DashSpliceEvent{Immediate(2), false, false, {}});

  SpliceCommandList video;
  TakeDueDashEvents(pending, video, 45000, true);
  // The immediate one is due at once and takes the video track's time.
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(static_cast<SpliceInsertCommand*>(video[0].get())->GetEventId(), 2u);
  TakeDueDashEvents(pending, video, 90000, true);
  ASSERT_EQ(video.size(), 2u);
  TakeDueDashEvents(pending, video, 180000, true);
  EXPECT_EQ(video.size(), 2u) << "taken once";
  EXPECT_EQ(pending.size(), 2u);

  // The audio track meets the immediate event at the time video fixed.
  SpliceCommandList audio;
  TakeDueDashEvents(pending, audio, 44000, false);
  EXPECT_TRUE(audio.empty());
  TakeDueDashEvents(pending, audio, 45000, false);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(pending.size(), 1u) << "taken by both tracks";
  TakeDueDashEvents(pending, audio, 90000, false);
  EXPECT_EQ(audio.size(), 2u);
  EXPECT_TRUE(pending.empty());
}

TEST(DashSpliceEvents, StreamTakesByTrackTimescale) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kDash);
  ASSERT_TRUE(stream->SetVideoVp9(1000));
  stream->GetDashPendingEvents().push_back(DashSpliceEvent{Timed(7, 90000), false, false, {}});
  SpliceCommandList out;
  stream->TakeDueDashVideoEvents(out, 999);
  EXPECT_TRUE(out.empty());
  stream->TakeDueDashVideoEvents(out, 1000);
  EXPECT_EQ(out.size(), 1u);
}

TEST(RebaseSpliceTimes, SecondTimesOnTheMovedTimeline) {
  auto immediate = Immediate(1);
  auto forward = Timed(2, 900000);
  auto backward_dropped = Timed(3, 1000);
  auto kept = Timed(4, 500000);
  kept->SetSecondaryTime(123);

  SpliceCommandList forward_list = {immediate, forward, kept};
  RebaseSpliceTimes(forward_list, 1000, 3000, 1000);
  ASSERT_EQ(forward_list.size(), 3u);
  EXPECT_EQ(immediate->GetSecondaryTime()->Value(), 270000u);
  EXPECT_EQ(forward->GetSecondaryTime()->Value(), 900000u + 180000u);
  EXPECT_EQ(kept->GetSecondaryTime()->Value(), 123u);
  EXPECT_EQ(forward->GetSpliceTime().Value(), 900000u);

  auto backward = Timed(5, 900000);
  SpliceCommandList backward_list = {backward_dropped, backward};
  RebaseSpliceTimes(backward_list, 3000, 1000, 1000);
  ASSERT_EQ(backward_list.size(), 1u);
  EXPECT_EQ(backward_list[0], backward);
  EXPECT_EQ(backward->GetSecondaryTime()->Value(), 900000u - 180000u);

  auto same = Timed(6, 5000);
  SpliceCommandList same_list = {same};
  RebaseSpliceTimes(same_list, 1000, 1000, 1000);
  EXPECT_FALSE(same->GetSecondaryTime());
}

}  // namespace

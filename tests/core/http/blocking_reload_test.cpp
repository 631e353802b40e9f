// Low-latency HLS blocking reloads: which parameters wait, which are
// refused, and when a waiting condition reports.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/http/blocking_reload.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_test_fakes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A 2-s chunk list at sequence 10 with parts up to 3 stored.
std::shared_ptr<HlsSequenceTracker> Tracker(uint32_t part_ms = 1000, uint64_t chunk_s = 2) {
  auto tracker = std::make_shared<HlsSequenceTracker>(chunk_s, part_ms);
  tracker->Publish(10, 3);
  return tracker;
}

enum Verdict { kNow, kWait, kRefused };

Verdict Ask(const std::shared_ptr<HlsSequenceTracker>& tracker, std::string_view msn, std::string_view part) {
  uint16_t status = 0;
  BlockingReloadSlot slot;
  if (!CreateBlockingReloadCondition(tracker, msn, part, status, slot)) {
    EXPECT_EQ(status, 400);
    EXPECT_EQ(slot, nullptr);
    return kRefused;
  }
  EXPECT_EQ(status, 0);
  return slot ? kWait : kNow;
}

TEST(BlockingReload, ParameterTable) {
  auto tracker = Tracker();  // S = 10, P = 3, L = 3, limit 3
  struct Case {
    const char* msn;
    const char* part;
    Verdict verdict;
  };
  const Case cases[] = {
      {"", "", kNow},          {"", "1", kNow},  // _HLS_part alone is ignored
      {"", "abc", kNow},       {"9", "", kNow},  // an older segment is complete
      {"10", "", kWait},       {"10", "3", kNow},  {"10", "4", kWait},  {"10", "6", kWait},
      {"10", "7", kRefused},   {"10", "-2", kRefused}, {"10", "-1", kWait},
      {"11", "", kWait},       {"11", "100000", kWait},  // any part of a later segment
      {"12", "", kWait},       {"13", "", kRefused},     {"12abc", "", kWait},
      {"abc", "", kRefused},   {"10", "x", kRefused},    {"0", "", kNow},  {"00", "", kRefused},  // only "0" itself reads as 0
      {"-5", "", kNow},        {"9223372036854775807", "", kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(tracker, c.msn, c.part), c.verdict) << "msn='" << c.msn << "' part='" << c.part << "'";
  }
  EXPECT_EQ(Ask(nullptr, "10", ""), kNow);        // no tracker: answered at once
  EXPECT_EQ(Ask(nullptr, "abc", ""), kRefused);  // still a bad parameter
}

TEST(BlockingReload, AdvancePartLimitFollowsPartDuration) {
  // 200-ms parts: 15 parts ahead of the last stored one; 1000 ms: 3.
  auto fast = Tracker(200);
  EXPECT_EQ(Ask(fast, "10", "18"), kWait);
  EXPECT_EQ(Ask(fast, "10", "19"), kRefused);
  auto slow = Tracker(1000);
  EXPECT_EQ(Ask(slow, "10", "6"), kWait);
  EXPECT_EQ(Ask(slow, "10", "7"), kRefused);
  // Before any part (last part -1) the limit counts from -1.
  auto fresh = std::make_shared<HlsSequenceTracker>(2, 1000);
  EXPECT_EQ(Ask(fresh, "0", "2"), kWait);  // nothing stored yet: that part is still to come
  fresh->Publish(0, 0);
  fresh->Publish(1, -1);
  EXPECT_EQ(Ask(fresh, "1", "4"), kRefused);  // beyond last part 0 + 3
  EXPECT_EQ(Ask(fresh, "1", "0"), kNow);      // segment 1 is complete up to its final part
  EXPECT_EQ(Ask(fresh, "1", "2"), kWait);     // past its final part: part 0 of segment 2
}

TEST(BlockingReload, ZeroTargetDurationNeverWaits) {
  auto tracker = Tracker(1000, 0);
  EXPECT_EQ(Ask(tracker, "12", ""), kNow);
}

TEST(BlockingReload, ConditionReportsReachedClosedAndTimeout) {
  const Clock::time_point start = Clock::now();
  auto tracker = Tracker();  // 2-s chunks: 6000 ms to wait
  uint16_t status = 0;
  BlockingReloadSlot whole;
  ASSERT_TRUE(CreateBlockingReloadCondition(tracker, "10", "", status, whole, start));
  ASSERT_NE(whole, nullptr);
  BlockingReloadSlot part;
  ASSERT_TRUE(CreateBlockingReloadCondition(tracker, "10", "5", status, part, start));
  ASSERT_NE(part, nullptr);

  tracker->Publish(10, 4);
  EXPECT_FALSE(whole->Check(start));
  EXPECT_FALSE(part->Check(start));
  tracker->Publish(10, 5);
  EXPECT_FALSE(whole->Check(start));  // the segment is still being produced
  EXPECT_TRUE(part->Check(start));
  EXPECT_EQ(part->GetResult(), HlsSequencePartCondition::kReached);
  tracker->Publish(10, -1);
  EXPECT_TRUE(whole->Check(start));
  EXPECT_EQ(whole->GetResult(), HlsSequencePartCondition::kReached);

  BlockingReloadSlot late;
  ASSERT_TRUE(CreateBlockingReloadCondition(tracker, "12", "", status, late, start));
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(late->Check(start + std::chrono::milliseconds(5999)));
  EXPECT_TRUE(late->Check(start + std::chrono::milliseconds(6000)));
  EXPECT_EQ(late->GetResult(), HlsSequencePartCondition::kTimedOut);

  HlsSequencePartCondition closing(tracker, 12, -1, 6000, start);
  EXPECT_FALSE(closing.Check(start));
  tracker->Close();
  EXPECT_TRUE(closing.Check(start));
  EXPECT_EQ(closing.GetResult(), HlsSequencePartCondition::kClosed);
  // A part past the final one of a complete segment is part 0 of the next
  // (RFC 8216bis 6.2.5.2): it waits for that, not answered with the list it
  // already has.
  auto done = Tracker();
  done->Publish(10, -1);  // parts 0-3, complete
  HlsSequencePartCondition past_final(done, 10, 4, 6000, start);
  EXPECT_FALSE(past_final.Check(start));
  HlsSequencePartCondition final_part(done, 10, 3, 6000, start);
  EXPECT_TRUE(final_part.Check(start));
  done->Publish(11, 0);
  EXPECT_TRUE(past_final.Check(start));
  EXPECT_EQ(past_final.GetResult(), HlsSequencePartCondition::kReached);
  // A later segment than the one wanted also satisfies it.
  auto ahead = Tracker();
  HlsSequencePartCondition reached(ahead, 10, 100, 6000, start);
  ahead->Publish(11, 0);
  EXPECT_TRUE(reached.Check(start));
  EXPECT_EQ(reached.GetResult(), HlsSequencePartCondition::kReached);
}

// A parked request's worker is woken by the packager, once per worker and
// store, not polled: the condition names its tracker's wake list, which
// Publish and Close call and which keeps the tracker alive.
TEST(BlockingReload, TrackerWakesTheWorkersOfItsWaiters) {
  struct Counter final : IWakeable {
    void WakeFromList() override { ++wakes; }
    int wakes = 0;
  };
  std::shared_ptr<WakeList> list;
  Counter worker;
  {
    auto tracker = Tracker();
    uint16_t status = 0;
    BlockingReloadSlot slot;
    ASSERT_TRUE(CreateBlockingReloadCondition(tracker, "10", "5", status, slot));
    ASSERT_NE(slot, nullptr);
    list = slot->GetWakeList();
    ASSERT_EQ(list.get(), &tracker->Waiters());
    tracker->Publish(10, 4);
    EXPECT_EQ(worker.wakes, 0) << "nobody registered";
    list->Add(&worker);
    tracker->Publish(10, 5);
    EXPECT_EQ(worker.wakes, 1);
    tracker->PublishNext(10, 6, HlsPartName(0, false, 0, 1, 10, 6));
    EXPECT_EQ(worker.wakes, 1) << "announcing the next part stores nothing";
    tracker->Close();
    EXPECT_EQ(worker.wakes, 2);
  }
  // The tracker outlives its list's last user.
  list->WakeAll();
  EXPECT_EQ(worker.wakes, 3);
  list->Remove(&worker);
  list->Remove(&worker);  // twice: nothing
  list->WakeAll();
  EXPECT_EQ(worker.wakes, 3);
}

TEST(BlockingReload, RegistryTrackerOfTheStream) {
  test::FakeStreamFactory factory;
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(factory.Get());
  LiveStreamInfoPtr info = registry.registerStream("ll", "s1", kLiveProtocolRtmp, false, false, "", "", "");
  ASSERT_NE(info, nullptr);
  uint16_t status = 0;
  BlockingReloadSlot slot;
  // No part target yet: nothing blocks.
  EXPECT_TRUE(CreateBlockingReloadCondition(registry, "ll", "s1", "12", "", false, status, slot));
  EXPECT_EQ(slot, nullptr);
  test::AsFake(info).part_target = Tracker();
  EXPECT_TRUE(CreateBlockingReloadCondition(registry, "ll", "s1", "12", "", false, status, slot));
  EXPECT_NE(slot, nullptr);
  slot.reset();
  EXPECT_FALSE(CreateBlockingReloadCondition(registry, "ll", "s1", "13", "", false, status, slot));
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(CreateBlockingReloadCondition(registry, "ll", "nobody", "13", "", false, status, slot));
  EXPECT_EQ(slot, nullptr);
  registry.unregisterStream(info);
}

// A held segment request (name) ends at three segment durations (2 s
// here), and at once when its track stops cutting (track: what the fake
// stream answers for it, set to -1).
void ExpectBoundedThenClosed(const LiveStreamManager& registry, const std::string& name,
                             std::atomic<int64_t>& track) {
  const auto now = Clock::now();
  auto wait = CreateDashSegmentCondition(registry, name, now);
  ASSERT_NE(wait, nullptr);
  EXPECT_FALSE(wait->Check(now + std::chrono::milliseconds(5999)));
  EXPECT_TRUE(wait->Check(now + std::chrono::seconds(6)));
  EXPECT_EQ(wait->GetResult(), LiveWaitCondition::kTimedOut);
  wait = CreateDashSegmentCondition(registry, name, now);
  ASSERT_NE(wait, nullptr);
  track = -1;
  EXPECT_TRUE(wait->Check(now));
  EXPECT_EQ(wait->GetResult(), LiveWaitCondition::kClosed);
}

// One registered stream with a fake's DASH readings; id is its DASH id.
class DashSegmentWait : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.SetLiveStreamInfoFactory(factory.Get());
    info = registry.registerStream("live", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    ASSERT_NE(info, nullptr);
    id = std::to_string(info->GetDashStreamId());
  }
  void TearDown() override {
    if (info) registry.unregisterStream(info);
  }

  test::FakeStreamFactory factory;
  LiveStreamManager registry;
  LiveStreamInfoPtr info;
  std::string id;
};

// Which DASH segment requests are held: only a $Number$ name of a known
// stream that is the number its track cuts now or the one after; the
// condition reports once the track is past it, when the stream stops
// cutting numbered segments, or at three segment durations.
TEST_F(DashSegmentWait, WhichNumbersWaitAndHowTheyEnd) {
  // No numbered DASH yet: nothing waits.
  EXPECT_EQ(CreateDashSegmentCondition(registry, "v_" + id + "_7.m4s"), nullptr);
  test::FakeStream& fake = test::AsFake(info);
  fake.dash_next[1] = 7;  // video cuts 7
  fake.dash_next[0] = 9;  // audio cuts 9
  const struct {
    std::string name;
    bool waits;
  } cases[] = {
      {"v_" + id + "_7.m4s", true},   {"v_" + id + "_8.m4s", true},   {"v_" + id + "_6.m4s", false},
      {"v_" + id + "_9.m4s", false},  {"a_" + id + "_9.m4s", true},   {"a_" + id + "_8.m4s", false},
      {"a_" + id + "_10.m4s", true},  {"v_" + id + "_07.m4s", false},  {"v_" + id + "_7x.m4s", false},
      {"v_" + id + "_.m4s", false},   {"v__7.m4s", false},            {"v_0_7.m4s", false},
      {"v_99_7.m4s", false},          {"v_" + id + ".m4s", false},    {"y_" + id + "_7.m4s", false},
      {"v_4294967296_7.m4s", false},  {"v_" + id + "_18446744073709551616.m4s", false},
      {"v_-" + id + "_7.m4s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDashSegmentCondition(registry, c.name) != nullptr, c.waits) << c.name;
  }

  const auto now = Clock::now();
  auto wait = CreateDashSegmentCondition(registry, "v_" + id + "_8.m4s", now);
  ASSERT_NE(wait, nullptr);
  EXPECT_FALSE(wait->Check(now));
  fake.dash_next[1] = 8;  // 7 stored: 8 is cut now
  EXPECT_FALSE(wait->Check(now + std::chrono::seconds(5)));
  fake.dash_next[1] = 9;
  EXPECT_TRUE(wait->Check(now + std::chrono::seconds(5)));
  EXPECT_EQ(wait->GetResult(), LiveWaitCondition::kReached);

  ExpectBoundedThenClosed(registry, "v_" + id + "_9.m4s", fake.dash_next[1]);
}

// $Time$ names: only the time a track is cutting now waits (what ffmpeg
// and mpv ask once they have the timeline's last segment); the condition
// reports once the track cuts another (a later time, or an earlier one
// after a restart), when the stream stops cutting timed segments, or at
// three segment durations.
TEST_F(DashSegmentWait, WhichTimesWaitAndHowTheyEnd) {
  test::FakeStream& fake = test::AsFake(info);
  fake.dash_cutting[1] = 16023;
  fake.dash_cutting[0] = 16022;
  const struct {
    std::string name;
    bool waits;
  } cases[] = {
      {"v_" + id + "_16023.m4s", true},  {"a_" + id + "_16022.m4s", true},  {"v_" + id + "_16022.m4s", false},
      {"a_" + id + "_16023.m4s", false}, {"v_" + id + "_14023.m4s", false}, {"v_" + id + "_18023.m4s", false},
      {"v_" + id + "_016023.m4s", false}, {"v_" + id + "_16023x.m4s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDashSegmentCondition(registry, c.name) != nullptr, c.waits) << c.name;
  }

  const auto now = Clock::now();
  auto wait = CreateDashSegmentCondition(registry, "v_" + id + "_16023.m4s", now);
  ASSERT_NE(wait, nullptr);
  EXPECT_FALSE(wait->Check(now + std::chrono::seconds(5)));
  fake.dash_cutting[0] = 18018;  // the other track moving on is no answer
  EXPECT_FALSE(wait->Check(now + std::chrono::seconds(5)));
  fake.dash_cutting[1] = 18023;
  EXPECT_TRUE(wait->Check(now + std::chrono::seconds(5)));
  EXPECT_EQ(wait->GetResult(), LiveWaitCondition::kReached);

  fake.dash_cutting[1] = 40;  // a restarted timeline
  wait = CreateDashSegmentCondition(registry, "v_" + id + "_40.m4s", now);
  ASSERT_NE(wait, nullptr);
  fake.dash_cutting[1] = 0;
  EXPECT_TRUE(wait->Check(now));
  EXPECT_EQ(wait->GetResult(), LiveWaitCondition::kReached);

  ExpectBoundedThenClosed(registry, "v_" + id + "_0.m4s", fake.dash_cutting[1]);
}

}  // namespace

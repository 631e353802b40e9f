// The schedule an inline (RTMP) play session keeps through the core's
// insertion interface, over the real rules manager: only rules of the
// session's protocol, app and time kinds; breaks in time order with their
// group's wait and error setting; the size variant nearest the stream's
// picture; splice-placed breaks marked as such, event id 0 included.
#include <gtest/gtest.h>

#include <memory>

#include "ads/advertising_inline_insertion.h"
#include "core/live/rtmp_stream_buffer.h"
#include "support/main_log.h"

namespace {

AdvertisingRulesManager& Manager() { return AdvertisingRulesManager::Instance(); }

// The AVC configuration of a 320x240 picture, as x264 writes it.
const uint8_t kAvcRecord[] = {0x01, 0x42, 0xC0, 0x0D, 0xFF, 0xE1, 0x00, 0x18, 0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01,
                              0x41, 0xFB, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20,
                              0xF1, 0x42, 0xA4, 0x80, 0x01, 0x00, 0x05, 0x68, 0xCB, 0x83, 0xCB, 0x20};

constexpr char kDocument[] = R"({
  "contents": [
    {"id": "big", "uri": "http://127.0.0.1:1/big.mp4", "height": 720},
    {"id": "small", "uri": "http://127.0.0.1:1/small.mp4", "height": 240}
  ],
  "rules": [
    {"id": "timed", "protocols": ["rtmp"], "type": "app", "app": "live", "time_offset": "10",
     "time_interval": "60", "contents": [{"id": ["big", "small"], "wait": 3, "onerror": "stop"}]},
    {"id": "hls_only", "protocols": ["hls"], "type": "app", "app": "live", "time_offset": "8",
     "time_interval": "60", "contents": [{"id": "small"}]},
    {"id": "other_app", "protocols": ["rtmp"], "type": "app", "app": "vod", "time_offset": "8",
     "time_interval": "60", "contents": [{"id": "small"}]},
    {"id": "cue", "protocols": ["rtmp"], "type": "app", "app": "live", "time_sync": "scte35",
     "contents": [{"id": "small"}]}
  ]
})";

TEST(AdvertisingInlineInsertionTest, ASessionsScheduleOfBreaks) {
  test::MainLog log;
  Manager().ResetForTest();
  ASSERT_TRUE(Manager().ProcessApiResponse(kDocument));
  std::unique_ptr<IAdvertisingSchedule> schedule =
      GetAdvertisingInlineInsertion().CreateSchedule(32, "live", "s1", "", 0);
  LiveRingSettings settings;
  RtmpStreamBuffer ring("live", "s1", "", false, 1, settings);

  uint64_t first = 0;
  schedule->AddScheduledContents(0, 6, 0, 0, 0);
  EXPECT_FALSE(schedule->GetFirstTime(first)) << "the HLS rule and the other app's rule are not the session's";
  schedule->AddScheduledContents(6, 12, 0, 0, 0);
  ASSERT_TRUE(schedule->GetFirstTime(first));
  EXPECT_EQ(first, 10u);
  // No picture yet: the group's first variant, with the group's settings.
  AdvertisingDueContent due;
  ASSERT_TRUE(schedule->TakeFirst(ring, due));
  EXPECT_EQ(due.content->GetId(), "big");
  EXPECT_EQ(due.content->GetUri(), "http://127.0.0.1:1/big.mp4");
  EXPECT_FALSE(due.content->IsLoaded());
  EXPECT_FALSE(due.content->IsFile());
  EXPECT_EQ(due.content->CreateReader(3), nullptr);
  EXPECT_EQ(due.time, 10u);
  EXPECT_EQ(due.wait, 3);
  EXPECT_TRUE(due.stop_on_error);
  EXPECT_FALSE(due.scte35);
  ASSERT_TRUE(due.logger_info);
  EXPECT_EQ(due.logger_info->rule_id, "timed");
  EXPECT_FALSE(schedule->TakeFirst(ring, due));

  // A 240-line stream gets the nearest variant.
  ring.SetAvcSequenceHeader(kAvcRecord, sizeof(kAvcRecord), kAvcRecord, sizeof(kAvcRecord));
  schedule->AddScheduledContents(66, 72, 0, 0, 0);
  ASSERT_TRUE(schedule->TakeFirst(ring, due));
  EXPECT_EQ(due.content->GetId(), "small");
  EXPECT_EQ(due.time, 70u);

  // A splice of event 0 at 80 s, after a timed break at 130 s: in time
  // order, the splice's break marked, the timed one not.
  schedule->AddScheduledContents(126, 132, 0, 0, 0);
  schedule->AddSpliceContents(0, 80);
  ASSERT_TRUE(schedule->GetFirstTime(first));
  EXPECT_EQ(first, 80u);
  ASSERT_TRUE(schedule->TakeFirst(ring, due));
  EXPECT_TRUE(due.scte35);
  EXPECT_EQ(due.logger_info->rule_id, "cue");
  ASSERT_TRUE(schedule->TakeFirst(ring, due));
  EXPECT_FALSE(due.scte35);
  EXPECT_EQ(due.time, 130u);

  // A cancelled event goes; a timed break stays whatever the event id.
  schedule->AddScheduledContents(186, 192, 0, 0, 0);
  schedule->AddSpliceContents(5, 150);
  schedule->AddSpliceContents(0, 160);
  schedule->RemoveSpliceEvents(5);
  schedule->RemoveSpliceEvents(0);
  ASSERT_TRUE(schedule->GetFirstTime(first));
  EXPECT_EQ(first, 190u);
  ASSERT_TRUE(schedule->TakeFirst(ring, due));
  EXPECT_FALSE(due.scte35);
  EXPECT_FALSE(schedule->GetFirstTime(first));
  Manager().ResetForTest();
}

}  // namespace

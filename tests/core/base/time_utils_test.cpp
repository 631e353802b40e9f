#include "core/base/time_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Utils;

TEST(TimeUtils, NowMsWrapsAcrossTheSignBoundary) {
  // Two ticks 10 s apart around 2^31 ms: the signed 32-bit difference holds.
  const uint64_t before = (1ull << 31) - 5000;
  const int32_t a = static_cast<int32_t>(static_cast<uint32_t>(before));
  const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(before + 10000));
  EXPECT_LT(b, 0);
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a)), 10000);

  // The live tick is the low 32 bits of the 64-bit millisecond clock.
  const int64_t full = SteadyNowMs();
  const int32_t tick = NowMs();
  EXPECT_LE(static_cast<int32_t>(static_cast<uint32_t>(tick) - static_cast<uint32_t>(full)), 1000);
  EXPECT_GT(NowUs(), int64_t{1700000000} * 1000000);
}

TEST(TimeUtils, GetTimeOfDayUses64BitSeconds) {
  TimeOfDay now;
  TimeZoneInfo zone;
  EXPECT_EQ(GetTimeOfDay(&now, &zone), 0);
  EXPECT_GT(now.seconds, int64_t{1700000000});
  EXPECT_GE(now.microseconds, 0);
  EXPECT_LT(now.microseconds, 1000000);
  static_assert(sizeof(now.seconds) == 8, "seconds past 2038 must fit");
}

// The zone alone leaves the clock output alone; nothing asked, nothing done.
TEST(TimeUtils, GetTimeOfDayZoneOnly) {
  ASSERT_EQ(setenv("TZ", "EST5EDT", 1), 0);
  TimeZoneInfo zone;
  zone.minutes_west = -1;
  EXPECT_EQ(GetTimeOfDay(nullptr, &zone), 0);
  EXPECT_EQ(zone.minutes_west, 300);
  EXPECT_EQ(zone.daylight, 1);
  EXPECT_EQ(GetTimeOfDay(nullptr, nullptr), 0);
}

TEST(TimeUtils, TimescaleConversions) {
  EXPECT_EQ(TimescaleToMs(180000, 90000), 2000u);
  EXPECT_EQ(TimescaleToMs(44100, 44100), 1000u);
  EXPECT_EQ(TimescaleToMs(1234, 1000), 1234u);
  EXPECT_EQ(TimescaleTo90kHz(2000, 1000), 180000u);
  EXPECT_EQ(TimescaleTo90kHz(48000, 48000), 90000u);
  EXPECT_EQ(TimescaleTo90kHz(7, 90000), 7u);
  EXPECT_EQ(TimescaleToMs(123, 0), 0u);
  EXPECT_EQ(TimescaleTo90kHz(123, 0), 0u);
}

TEST(TimeUtils, TimeZoneOffsetText) {
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "0000"},         {"CET-1", "0100"},   {"EST5", "-0500"},
      {"IST-5:30", "0530"},     {"XXX12", "-1200"},  {"AEST-10", "1000"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(TimeZoneOffsetText(), c.text) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(TimeUtils, ParseAndFormatLocalTimes) {
  setenv("TZ", "UTC", 1);
  tzset();
  int64_t seconds = 0;
  EXPECT_TRUE(ParseLocalDateTime("2024-01-02 03:04:05", &seconds));
  EXPECT_EQ(seconds, 1704164645);
  EXPECT_TRUE(ParseLocalDateTime("2024-01-02 03:04:05.250", &seconds));
  EXPECT_EQ(seconds, 1704164645);
  seconds = 42;
  EXPECT_FALSE(ParseLocalDateTime("2024-01-02", &seconds));
  EXPECT_EQ(seconds, 42);

  struct tm t = {};
  time_t when = 1704164645;
  gmtime_r(&when, &t);
  char buffer[64];
  EXPECT_EQ(FormatLogTime(buffer, sizeof(buffer), t), 19u);
  EXPECT_STREQ(buffer, "2024-01-02 03:04:05");
  EXPECT_EQ(FormatLogTime(buffer, 10, t), 0u);
  EXPECT_EQ(UtcIsoTimeNow().size(), 20u);
}

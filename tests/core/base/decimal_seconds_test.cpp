#include "core/base/decimal_seconds.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(DecimalSeconds, DefaultIsZero) {
  DecimalSeconds d;
  EXPECT_EQ(d.Seconds(), 0u);
  EXPECT_EQ(d.Milliseconds(), 0u);
  EXPECT_EQ(d.Text(), "0");
}

TEST(DecimalSeconds, SetWritesTheShortestFraction) {
  struct Case {
    uint64_t s, ms;
    const char* text;
  } cases[] = {{5, 0, "5"},      {5, 5, "5.005"},  {5, 50, "5.05"},  {5, 55, "5.055"},
               {5, 120, "5.12"}, {0, 500, "0.5"},  {5, 550, "5.55"}, {5, 555, "5.555"},
               {5, 10, "5.01"},  {29, 500, "29.5"}, {0, 1, "0.001"},
               {UINT64_MAX, 999, "18446744073709551615.999"}};
  for (const auto& c : cases) {
    DecimalSeconds d;
    d.Set(c.s, c.ms);
    EXPECT_EQ(d.Text(), c.text) << c.s << " " << c.ms;
    EXPECT_EQ(d.Seconds(), c.s);
    EXPECT_EQ(d.Milliseconds(), c.ms);
    std::ostringstream out;
    WriteDecimalSeconds(out, c.s, c.ms);
    EXPECT_EQ(out.str(), c.text);
  }
  // A millisecond count past a second carries instead of giving "5.1200".
  DecimalSeconds carried(5, 1200);
  EXPECT_EQ(carried.Seconds(), 6u);
  EXPECT_EQ(carried.Text(), "6.2");
}

TEST(DecimalSeconds, ParseCutsTheFractionToMilliseconds) {
  struct Case {
    const char* text;
    uint64_t s, ms;
    const char* out;
  } cases[] = {{"1.2345", 1, 234, "1.234"}, {"1.", 1, 0, "1"},      {".5", 0, 500, "0.5"},
               {"10", 10, 0, "10"},         {"", 0, 0, "0"},        {".", 0, 0, "0"},
               {"6.006", 6, 6, "6.006"},    {"2.25", 2, 250, "2.25"}, {"abc", 0, 0, "0"},
               {"99999999999999999999999", UINT64_MAX, 0, "18446744073709551615"}};
  for (const auto& c : cases) {
    DecimalSeconds d;
    d.Set(7, 7);
    d.Parse(c.text);
    EXPECT_EQ(d.Seconds(), c.s) << c.text;
    EXPECT_EQ(d.Milliseconds(), c.ms) << c.text;
    EXPECT_EQ(d.Text(), c.out) << c.text;
  }
}

TEST(DecimalSeconds, NinetyKilohertzConversions) {
  DecimalSeconds d;
  d.SetFrom90kHz(900045);
  EXPECT_EQ(d.Seconds(), 10u);
  EXPECT_EQ(d.Milliseconds(), 0u);
  EXPECT_EQ(d.Text(), "10");
  d.SetFrom90kHz(2655000);  // 29.5 s
  EXPECT_EQ(d.Text(), "29.5");
  EXPECT_EQ(d.TotalMs(), 29500u);
  EXPECT_EQ(d.To90kHz(), 2655000u);
}

TEST(DecimalSeconds, IsDecimalNumber) {
  for (const char* ok : {"", ".", "12", "12.", ".5", "1.25", "007"}) {
    EXPECT_TRUE(IsDecimalNumber(ok)) << ok;
  }
  for (const char* bad : {"1.2.3", "-1", "1e3", " 1", "1 ", "+1", "1,5", "..", "0x1"}) {
    EXPECT_FALSE(IsDecimalNumber(bad)) << bad;
  }
}

TEST(DecimalSeconds, MillisecondsToDuration) {
  EXPECT_EQ(MillisecondsToDuration(1500).count(), 1500000);
  EXPECT_EQ(MillisecondsToDuration(0).count(), 0);
}

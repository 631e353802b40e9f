// Playlist durations: trailing zeros of the milliseconds dropped, none
// written for whole seconds.
#include <gtest/gtest.h>

#include "core/base/format_seconds.h"

TEST(FormatSeconds, WritesTheShortestMillisecondDigits) {
  const struct {
    uint64_t seconds;
    uint64_t ms;
    const char* text;
  } cases[] = {
      {6, 0, "6"},     {6, 500, "6.5"},   {6, 550, "6.55"},  {0, 5, "0.005"},
      {1, 50, "1.05"}, {2, 999, "2.999"}, {18446744073709551615ull, 1, "18446744073709551615.001"},
  };
  for (const auto& c : cases) {
    std::string out = "#EXTINF:";
    FormatSeconds(out, c.seconds, c.ms);
    EXPECT_EQ(out, std::string("#EXTINF:") + c.text);
  }
}

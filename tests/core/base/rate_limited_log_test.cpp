#include "core/base/rate_limited_log.h"

#include <gtest/gtest.h>

#include <string>

#include "main_log_fixture.h"
#include "support/test_support.h"

namespace {

TEST(RateLimitedLines, OneLinePerKeyAndIntervalWithTheCountSince) {
  RateLimitedLines lines(1000);
  uint64_t since = 0;
  EXPECT_TRUE(lines.Count("a", 5000, since));
  EXPECT_EQ(since, 1u);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(lines.Count("a", 5000 + i, since));
  EXPECT_TRUE(lines.Count("b", 5010, since));  // a kind of its own
  EXPECT_EQ(since, 1u);
  EXPECT_FALSE(lines.Count("a", 5999, since));
  EXPECT_TRUE(lines.Count("a", 6000, since));
  EXPECT_EQ(since, 6u);
  // A clock set back writes at once rather than staying silent.
  EXPECT_TRUE(lines.Count("a", 100, since));
  EXPECT_EQ(since, 1u);
  // A key forgotten while quiet starts again with its first line.
  EXPECT_TRUE(lines.Count("c", 90000, since));
  EXPECT_TRUE(lines.Count("b", 90001, since));
  EXPECT_EQ(since, 1u);
}

// Keys that peers bring (their addresses) do not grow the record past its
// bound however many come within one interval; a key seen again within it
// is still held back.
TEST(RateLimitedLines, ManyKeysWithinOneIntervalStayBounded) {
  RateLimitedLines lines(60000);
  uint64_t since = 0;
  for (size_t i = 0; i < 3 * RateLimitedLines::kMaxKeys; ++i) {
    EXPECT_TRUE(lines.Count("10.0." + std::to_string(i), 1000, since)) << i;
  }
  const std::string newest = "10.0." + std::to_string(3 * RateLimitedLines::kMaxKeys - 1);
  EXPECT_FALSE(lines.Count(newest, 1001, since));
  EXPECT_EQ(lines.KeyCount(), RateLimitedLines::kMaxKeys);
}

class RateLimitedWarningTest : public MainLogTest {};

TEST_F(RateLimitedWarningTest, RepeatsAreCountedIntoTheNextLine) {
  RateLimitedLines lines(60000);
  for (int i = 0; i < 5; ++i) LogRateLimitedWarning(lines, "bad thing %d from client=%s", i, "10.0.0.1:5000");
  LogRateLimitedWarning(lines, "other thing from client=%s", "10.0.0.1:5000");
  const std::string log = Log();
  EXPECT_EQ(test::CountOccurrences(log, " W: bad thing "), 1u) << log;
  EXPECT_NE(log.find(" W: bad thing 0 from client=10.0.0.1:5000\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" W: other thing from client=10.0.0.1:5000\n"), std::string::npos) << log;
}

}  // namespace

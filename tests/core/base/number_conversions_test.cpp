// Whole numbers from outside doubles: finite values within the range only.
#include "core/base/number_conversions.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(NumberConversionsTest, CheckedConversionRefusesWhatDoesNotFit) {
  const struct {
    double value;
    bool ok;
    int64_t expected;
  } cases[] = {
      {0, true, 0},         {65535.9, true, 65535},   {1, true, 1},          {-0.5, true, 0},
      {65536, false, 0},    {0.99, true, 0},          {kNan, false, 0},      {kInf, false, 0},
      {-kInf, false, 0},    {1e300, false, 0},        {-1e300, false, 0},    {-1, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t out = 7;
    EXPECT_EQ(Utils::DoubleToInteger<uint32_t>(c.value, 0, 65535, out), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? static_cast<uint32_t>(c.expected) : 7u) << c.value;
  }
  int64_t wide = 0;
  // 2^63 is the first double past int64_t.
  EXPECT_FALSE(Utils::DoubleToInteger<int64_t>(9223372036854775808.0, INT64_MIN, INT64_MAX, wide));
  EXPECT_TRUE(Utils::DoubleToInteger<int64_t>(-9007199254740992.0, INT64_MIN, INT64_MAX, wide));
  EXPECT_EQ(wide, -9007199254740992);
}

TEST(NumberConversionsTest, ClampingHoldsEveryDoubleToTheRange) {
  const struct {
    double value;
    uint64_t expected;
  } cases[] = {
      {kNan, 0},
      {-kInf, 0},
      {-1e300, 0},
      {-1, 0},
      {2628000.7, 2628000},
      {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},
      {1e300, UINT64_MAX},
      {kInf, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::ClampToUnsigned(c.value), c.expected) << c.value;
  EXPECT_EQ(Utils::ClampDoubleToInteger<int32_t>(kNan, INT32_MIN, INT32_MAX, -1), -1);
  EXPECT_EQ(Utils::ClampDoubleToInteger<int32_t>(-3e9, INT32_MIN, INT32_MAX, 0), INT32_MIN);
  EXPECT_EQ(Utils::ClampDoubleToInteger<int32_t>(3e9, INT32_MIN, INT32_MAX, 0), INT32_MAX);
  EXPECT_EQ(Utils::ClampDoubleToInteger<int32_t>(-7.9, -5, 5, 0), -5);
}

}  // namespace

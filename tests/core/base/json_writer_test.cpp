// The hand-written numeric JSON member.
#include "core/base/json_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(JsonWriterTest, NumberMembers) {
  EXPECT_EQ(JsonUInt64Field("date", 1699920000000ull, false), "\"date\":1699920000000");
  EXPECT_EQ(JsonUInt64Field("date", 1699920000000ull, true), "\"date\":\"1699920000000\"");
  EXPECT_EQ(JsonUInt64Field("max", UINT64_MAX, false), "\"max\":18446744073709551615");
  EXPECT_EQ(JsonUInt64Field("a\"b", 0, true), "\"a\\\"b\":\"0\"");
  std::ostringstream out;
  JsonWriteNumberField(out, "n", 42, false);
  out << ',';
  JsonWriteNumberField(out, "n", 42, true);
  EXPECT_EQ(out.str(), "\"n\":42,\"n\":\"42\"");
}

}  // namespace

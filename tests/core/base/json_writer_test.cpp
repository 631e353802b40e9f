// The hand-written JSON members and the lenient readers of parsed values.
#include "core/base/json_writer.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>

#include "core/base/json_file_reader.h"
#include "core/base/json_values.h"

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

std::string StringField(const char* name, const std::string& value) {
  std::ostringstream out;
  JsonWriteStringField(out, name, value) << '|';
  return out.str();
}

std::string NumberField(const char* name, uint64_t value, bool quoted) {
  std::ostringstream out;
  JsonWriteNumberField(out, name, value, quoted);
  return out.str();
}

// One escaping rule for every member: slash, quote and backslash escaped,
// the named control bytes as themselves, other control bytes as a full
// stop, UTF-8 untouched, never \u.
TEST(JsonWriterTest, MemberTable) {
  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {StringField("host", "a/b\"c"), R"("host":"a\/b\"c"|)"},
      {StringField("v", std::string("\t\x01\b\f\n\r\\x\x7f", 9)), "\"v\":\"\\t.\\b\\f\\n\\r\\\\x\x7f\"|"},
      {StringField("v", std::string("n\0z", 3)), "\"v\":\"n.z\"|"},
      {StringField("v", "Grüße 東京"), "\"v\":\"Grüße 東京\"|"},
      {StringField("v", ""), "\"v\":\"\"|"},
      {NumberField("n", 18446744073709551615ull, false), "\"n\":18446744073709551615"},
      {NumberField("n", 18446744073709551615ull, true), "\"n\":\"18446744073709551615\""},
      {NumberField("n", 0, false), "\"n\":0"},
      {MakeJsonNumberField("a/b", 5), R"("a\/b":5)"},
      {MakeJsonNumberField("n", 4294967295u), R"("n":4294967295)"},
      {JsonIntField("n", -2147483647 - 1), R"("n":-2147483648)"},
      {JsonIntField("a\"b", 7), R"("a\"b":7)"},
      {JsonBoolField("on", true), R"("on":true)"},
      {JsonBoolField("o/n", false), R"("o\/n":false)"},
      {JsonStringField("k/", "v\"\x02"), R"("k\/":"v\".")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(JsonWriterTest, LenientReaders) {
  JsonObjectPtr root = ParseJsonText(R"({"n":12,"s":"x\"y","z":null,"d":2.9,"b":true,"big":99999999999,"o":{"a":1}})");
  ASSERT_TRUE(root);
  using Utils::JsonGetInt;
  using Utils::JsonGetString;
  using Utils::JsonMember;
  EXPECT_EQ(JsonGetString(JsonMember(root.get(), "n")), "12");
  EXPECT_EQ(JsonGetString(JsonMember(root.get(), "z")), "");
  EXPECT_EQ(JsonGetString(JsonMember(root.get(), "absent")), "");
  EXPECT_EQ(JsonGetString(JsonMember(root.get(), "s")), "x\"y");
  EXPECT_EQ(JsonGetString(JsonMember(root.get(), "b")), "true");
  EXPECT_EQ(JsonGetString(JsonMember(root.get(), "o")), "{ \"a\": 1 }");
  EXPECT_EQ(JsonGetInt(JsonMember(root.get(), "d")), 2);
  EXPECT_EQ(JsonGetInt(JsonMember(root.get(), "big")), INT32_MAX);
  EXPECT_EQ(JsonGetInt(JsonMember(root.get(), "s")), 0);
  EXPECT_EQ(JsonGetInt(JsonMember(root.get(), "b")), 1);
  EXPECT_EQ(JsonGetInt(nullptr), 0);
}

// json-c's parser takes NaN and Infinity, and doubles far past 32 bits:
// each reading is held to the range instead of an undefined conversion.
TEST(JsonWriterTest, IntReadingsOfDoublesOutsideTheRange) {
  JsonObjectPtr root = ParseJsonText(
      R"({"nan":NaN,"inf":Infinity,"ninf":-Infinity,"huge":1e300,"nhuge":-1e300,"edge":2147483647.9,"neg":-2.9})");
  ASSERT_TRUE(root);
  const struct {
    const char* key;
    int32_t expected;
  } cases[] = {{"nan", 0},           {"inf", INT32_MAX},  {"ninf", INT32_MIN}, {"huge", INT32_MAX},
               {"nhuge", INT32_MIN}, {"edge", INT32_MAX}, {"neg", -2}};
  for (const auto& c : cases) {
    json_object* member = Utils::JsonMember(root.get(), c.key);
    ASSERT_NE(member, nullptr) << c.key;
    EXPECT_EQ(Utils::JsonGetInt(member), c.expected) << c.key;
  }
}

// Session ids of advertising replies come as 64-bit readings: values past
// 32 bits must survive, values past 64 bits and odd doubles are held.
TEST(JsonWriterTest, Int64Readings) {
  JsonObjectPtr root = ParseJsonText(
      R"({"big":99999999999,"two32":4294967296,"max":18446744073709551615,"neg":-7,"nan":NaN,"huge":1e300,)"
      R"("nhuge":-1e300,"d":-2.9,"s":"123","z":null,"b":true})");
  ASSERT_TRUE(root);
  const struct {
    const char* key;
    int64_t expected;
  } cases[] = {{"big", 99999999999LL}, {"two32", 4294967296LL}, {"max", INT64_MAX}, {"neg", -7},
               {"nan", 0},             {"huge", INT64_MAX},     {"nhuge", INT64_MIN}, {"d", -2},
               {"s", 123},             {"z", 0},                {"b", 1},             {"absent", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Utils::JsonGetInt64(Utils::JsonMember(root.get(), c.key)), c.expected) << c.key;
  }
}

}  // namespace

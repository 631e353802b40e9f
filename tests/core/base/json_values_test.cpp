// The settings readers name a value of the wrong type while a section is
// being applied, and read it as they always did.
#include "core/base/json_values.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

class JsonSectionScopeTest : public MainLogTest {};

TEST_F(JsonSectionScopeTest, WrongTypesAreNamedWithSectionAndPath) {
  json_object* root = json_tokener_parse(
      R"({"hash":"h","interfaces":[{"ip":"a","port":"abc"},{"ip":"b","port":"1935","on":"ture"}],)"
      R"("limits":{"max":{"n":1},"count":2.5,"flag":1,"off":"true","yes":"on","no":"false","list":[1]}})");
  ASSERT_NE(root, nullptr);
  json_object* interfaces = Utils::JsonMember(root, "interfaces");
  json_object* first = json_object_array_get_idx(interfaces, 0);
  json_object* second = json_object_array_get_idx(interfaces, 1);
  json_object* limits = Utils::JsonMember(root, "limits");
  // Outside a scope nothing is said.
  EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(first, "port")), 0);
  {
    const Utils::JsonSectionScope scope("RtmpSettings", root);
    EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(first, "port")), 0);
    EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(second, "port")), 1935);  // a numeric string reads fine
    EXPECT_FALSE(Utils::JsonGetBool(Utils::JsonMember(second, "on")));
    EXPECT_EQ(Utils::JsonGetInt64(Utils::JsonMember(limits, "max")), 0);
    EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(limits, "count")), 2);
    EXPECT_TRUE(Utils::JsonGetBool(Utils::JsonMember(limits, "flag")));
    EXPECT_TRUE(Utils::JsonGetBool(Utils::JsonMember(limits, "off")));
    EXPECT_TRUE(Utils::JsonGetBool(Utils::JsonMember(limits, "yes")));
    EXPECT_FALSE(Utils::JsonGetBool(Utils::JsonMember(limits, "no")));
    EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(limits, "list")), 0);
    EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(limits, "absent")), 0);
  }
  EXPECT_EQ(Utils::JsonGetInt(Utils::JsonMember(first, "port")), 0);
  const std::string log = Log();
  EXPECT_EQ(test::FirstMissingInOrder(
                log, {"E: settings section 'RtmpSettings' key 'interfaces[0].port': \"abc\" is not a number, read as 0\n",
                      "E: settings section 'RtmpSettings' key 'interfaces[1].on': \"ture\" is not true or false, read as "
                      "false\n",
                      "E: settings section 'RtmpSettings' key 'limits.max': {\"n\":1} is not a number, read as 0\n",
                      "E: settings section 'RtmpSettings' key 'limits.list': [1] is not a number, read as 0\n"}),
            "")
      << log;
  // Numbers, numeric strings, yes/no words, 0/1 and absent members say
  // nothing.
  EXPECT_EQ(test::CountOccurrences(log, "settings section"), 4u) << log;
  json_object_put(root);
}

// Whole numbers in a range, switches that are 0 or 1: anything else is
// named once with what is used instead, and the scope keeps its path for
// the caller that refuses it (a --rules file at start).
TEST_F(JsonSectionScopeTest, RangesAndSwitchesNameWhatIsUsedAndAreKept) {
  json_object* root = json_tokener_parse(
      R"({"d":[6,"7",8.0,8.5,"two",0,true,{"a":1},99999999999],"on":[0,1,2,-1,0.5],"secret":{"password":"pw1","n":"x"}})");
  ASSERT_NE(root, nullptr);
  json_object* numbers = Utils::JsonMember(root, "d");
  json_object* switches = Utils::JsonMember(root, "on");
  std::vector<int64_t> read;
  std::vector<bool> flags;
  std::vector<std::string> refused;
  {
    const Utils::JsonSectionScope scope("RtmpSettings", root);
    for (size_t i = 0; i < json_object_array_length(numbers); ++i) {
      int64_t number = -1;
      Utils::JsonReadIntInRange(json_object_array_get_idx(numbers, i), 1, 100, "a number from 1 to 100",
                                "the default 6", &number);
      read.push_back(number);
    }
    for (size_t i = 0; i < json_object_array_length(switches); ++i) {
      flags.push_back(Utils::JsonGetBool(json_object_array_get_idx(switches, i)));
    }
    Utils::LogJsonWrongType(Utils::JsonMember(root, "secret"), "a number", "0");
    refused = scope.RefusedValues();
  }
  EXPECT_EQ(read, (std::vector<int64_t>{6, 7, 8, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(refused, (std::vector<std::string>{"d[3]", "d[4]", "d[5]", "d[6]", "d[7]", "d[8]", "on[2]", "on[3]",
                                               "on[4]", "secret"}));
  const std::string log = Log();
  EXPECT_EQ(test::FirstMissingInOrder(
                log, {"E: settings section 'RtmpSettings' key 'd[4]': \"two\" is not a number from 1 to 100, read as "
                      "the default 6\n",
                      "E: settings section 'RtmpSettings' key 'on[2]': 2 is not true or false, read as true\n"}),
            "")
      << log;
  // One line a value, and the password it showed masked.
  EXPECT_EQ(test::CountOccurrences(log, "settings section"), 10u) << log;
  EXPECT_EQ(log.find("pw1"), std::string::npos) << log;
  json_object_put(root);
}

// The one range check of integer fields: into fields of any width, the
// range named in the line as the reader's users need it, the field keeping
// its value (never a number cut to the field's bits).
TEST_F(JsonSectionScopeTest, IntegerFieldsOutsideTheirRangesAreNamedAndKeepTheirValues) {
  json_object* root = json_tokener_parse(
      R"({"port":70000,"ttl":0,"tz":-721,"count":"12","big":99999999999,"frac":2.5,"ok":65535,"neg":-1})");
  ASSERT_NE(root, nullptr);
  uint16_t port = 1935;
  uint8_t ttl = 1;
  int32_t tz = 0;
  uint32_t count = 4;
  int32_t big = 7;
  int32_t frac = 3;
  uint16_t ok = 0;
  uint64_t neg = 9;
  uint16_t absent = 5;
  std::vector<std::string> refused;
  {
    const Utils::JsonSectionScope scope("UDPSenderSettings", root);
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "port"), 1, 65535, port));
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "ttl"), 1, 255, ttl));
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "tz"), -720, 840, tz));
    EXPECT_TRUE(Utils::JsonReadIntField(Utils::JsonMember(root, "count"), 1, INT32_MAX, count));
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "big"), 0, INT32_MAX, big));
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "frac"), 0, INT32_MAX, frac));
    EXPECT_TRUE(Utils::JsonReadIntField(Utils::JsonMember(root, "ok"), 0, 65535, ok));
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "neg"), 0, INT64_MAX, neg));
    EXPECT_FALSE(Utils::JsonReadIntField(Utils::JsonMember(root, "none"), 0, 65535, absent));
    refused = scope.RefusedValues();
  }
  EXPECT_EQ(port, 1935);
  EXPECT_EQ(ttl, 1);
  EXPECT_EQ(tz, 0);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(big, 7);
  EXPECT_EQ(frac, 3);
  EXPECT_EQ(ok, 65535);
  EXPECT_EQ(neg, 9u);
  EXPECT_EQ(absent, 5);
  EXPECT_EQ(refused, (std::vector<std::string>{"port", "ttl", "tz", "big", "frac", "neg"}));
  const std::string log = Log();
  EXPECT_EQ(test::FirstMissingInOrder(
                log, {"E: settings section 'UDPSenderSettings' key 'port': 70000 is not a number from 1 to 65535, "
                      "read as the default 1935\n",
                      "key 'ttl': 0 is not a number from 1 to 255, read as the default 1\n",
                      "key 'tz': -721 is not a number from -720 to 840, read as the default 0\n",
                      "key 'big': 99999999999 is not a number of at least 0, read as the default 7\n",
                      "key 'frac': 2.5 is not a number of at least 0, read as the default 3\n",
                      "key 'neg': -1 is not a number of at least 0, read as the default 9\n"}),
            "")
      << log;
  json_object_put(root);
}

}  // namespace

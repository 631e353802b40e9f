// The settings readers name a value of the wrong type while a section is
// being applied, and read it as they always did.
#include "core/base/json_values.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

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

}  // namespace

// The settings readers name a value of the wrong type while a section is
// being applied, and read it as they always did.
#include "core/base/json_values.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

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

}  // namespace

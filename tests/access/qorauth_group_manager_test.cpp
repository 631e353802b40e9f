// User-agent and referer groups: reading the section, compiling and
// matching patterns, replacing groups, and writing the section back.
#include "access/qorauth_group_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/main_log.h"
#include "support/test_support.h"

namespace {

std::string Json(const BaseQorauthGroupManager& groups) {
  std::ostringstream out;
  groups.ToJson(out);
  return out.str();
}

// Reads "{<member>}"'s value as the processor hands it over.
bool ReadBack(const std::string& member, std::string& hash, std::vector<QorauthGroup>& groups) {
  json_object* root = json_tokener_parse(("{" + member + "}").c_str());
  if (root == nullptr) return false;
  json_object* section = nullptr;
  json_object_object_get_ex(root, "UserAgentGroupSettings", &section);
  const bool ok = ReadQorauthGroupSection(section, "text", hash, groups);
  json_object_put(root);
  return ok;
}

TEST(QorauthGroups, BadPatternLeftOutOthersMatch) {
  test::MainLog log;
  UserAgentGroupManager& groups = UserAgentGroupManager::Instance();
  groups.ApplySettings("1", {{"g1", {"bot", "("}}, {"empty-header", {"^$"}}});
  EXPECT_EQ(test::CountOccurrences(log.Text(), "UserAgentManager: [(] is wrong regex pattern"), 1u);
  struct Case {
    const char* value;
    std::set<std::string> ids;
    bool match;
  };
  const Case cases[] = {
      {"mybot/2", {"g1"}, true},
      {"Mozilla", {"g1"}, false},
      {"BOT", {"g1"}, false},  // case-sensitive
      {"", {"empty-header"}, true},
      {"x", {"empty-header"}, false},
      {"mybot", {"undefined"}, false},
      {"mybot", {}, false},
      {"mybot", {"undefined", "g1"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(groups.Match(c.value, c.ids), c.match) << c.value;
  EXPECT_EQ(groups.GetHash(), "1");
  // The broken pattern is still written back.
  EXPECT_EQ(Json(groups), R"("UserAgentGroupSettings":{"hash":"1","settings":[{"id":"g1","rules":["bot","("]},)"
                          R"({"id":"empty-header","rules":["^$"]}]})");
}

TEST(QorauthGroups, NewSettingsReplaceEveryGroup) {
  test::MainLog log;
  RefererGroupManager& groups = RefererGroupManager::Instance();
  groups.ApplySettings("1", {{"a", {"one"}}, {"b", {"two"}}, {"a", {"three"}}});
  EXPECT_FALSE(groups.Match("one", {"a"}));  // the later group of an id wins
  EXPECT_TRUE(groups.Match("three", {"a"}));
  groups.ApplySettings("2", {{"b", {"four"}}});
  // "a" is gone: a rule still naming it no longer denies anybody.
  EXPECT_FALSE(groups.Match("three", {"a"}));
  EXPECT_FALSE(groups.Match("two", {"b"}));
  EXPECT_TRUE(groups.Match("four", {"b"}));
  EXPECT_EQ(std::string(groups.SettingsKey()), "RefererGroupSettings");
}

TEST(QorauthGroups, ReadingTheSection) {
  test::MainLog log;
  std::string hash;
  std::vector<QorauthGroup> groups;
  ASSERT_TRUE(ReadBack(R"("UserAgentGroupSettings":{"hash":7,"settings":[null,5,{"id":"g1","rules":["a",null,3]},)"
                       R"({"id":"g2","rules":[]},{"id":"","rules":["x"]},{"rules":["y"]},{"id":"g3"}]})",
                       hash, groups));
  EXPECT_EQ(hash, "7");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], (QorauthGroup{"g1", {"a", "3"}}));
  EXPECT_EQ(test::CountOccurrences(log.Text(), "invalid json object type=3\ntext"), 1u);  // the 5
  EXPECT_FALSE(ReadBack(R"("UserAgentGroupSettings":"none")", hash, groups));
  EXPECT_NE(log.Text().find("invalid json object type=6\ntext"), std::string::npos);
}

// Quotes, backslashes and control bytes in any text keep the written
// section readable, and reading it back gives the same groups.
TEST(QorauthGroups, WrittenSectionReadsBack) {
  test::MainLog log;
  UserAgentGroupManager& groups = UserAgentGroupManager::Instance();
  const std::vector<QorauthGroup> input = {{"id \"quoted\"", {"a\"b", "c\\\\d", "tab\there", "\xc3\xa9"}}};
  groups.ApplySettings("h\"1\\", input);
  const std::string json = Json(groups);
  std::string hash;
  std::vector<QorauthGroup> read;
  ASSERT_TRUE(ReadBack(json, hash, read)) << json;
  EXPECT_EQ(hash, "h\"1\\");
  EXPECT_EQ(read, input);
}

}  // namespace

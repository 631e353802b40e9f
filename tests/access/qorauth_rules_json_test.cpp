// The "ServerAuthorizationProperties" section: what is read from the
// panel's JSON, the exact text written into the rules file, and a round
// trip through that text.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "access/qorauth_manager.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

struct Read {
  bool ok = false;
  std::vector<AuthRule> rules;
  std::string hash;
};

Read ReadSection(const std::string& value) {
  Read result;
  json_object* root = json_tokener_parse(("{\"s\":" + value + "}").c_str());
  EXPECT_NE(root, nullptr) << value;
  json_object* section = nullptr;
  json_object_object_get_ex(root, "s", &section);
  result.ok = ReadAuthRulesSection(section, "text", result.rules, result.hash);
  json_object_put(root);
  return result;
}

std::string Write(QorAuthManager& manager) {
  std::ostringstream out;
  manager.SerializeRules(out);
  return out.str();
}

// The member's value, for reading back.
std::string Value(const std::string& member) { return member.substr(member.find(':') + 1); }

const char kFixture[] =
    R"({"ServerAuthPropertiesHash":"abc","Unknown":1,"AuthRule":[)"
    R"({"QorAuthGroupId":"grp","VHostName":"host","AppName":"live","StreamName":"t","MaxConnectionCount":"10",)"
    R"("MaxBandwidth":"100","AllowPreferred":1,"Auth":{"AllowRule":["lo","US"],"DenyRule":["--"],)"
    R"("DeniedUserAgentGroups":["g1"],"DeniedRefererGroups":["r1"]},)"
    R"("QorAuth":{"TimeTolerance":5,"Password":"pw","Protocols":["RTMP","HLS","HLS"]}},)"
    R"(7,)"
    R"({"AppName":"vod","MaxBandwidth":100,"MaxConnectionCount":-3,"Auth":{"AllowRule":[],"DenyRule":[]}},)"
    R"({"Auth":"none","QorAuth":[1]},)"
    R"({}]})";

const char kGolden[] =
    R"("ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"abc","AuthRule":[)"
    R"({"QorAuthGroupId":"grp","VHostName":"host","AppName":"live","StreamName":"t","MaxConnectionCount":10,)"
    R"("MaxBandwidth":100,"AllowPreferred":true,"Auth":{"AllowRule":["lo","US"],"DenyRule":["--"],)"
    R"("DeniedUserAgentGroups":["g1"],"DeniedRefererGroups":["r1"]},)"
    R"("QorAuth":{"TimeTolerance":5,"Password":"pw","Protocols":["HLS","RTMP"]}},)"
    R"({"VHostName":"","AppName":"vod","StreamName":"","MaxConnectionCount":0,"MaxBandwidth":100,)"
    R"("AllowPreferred":false,"QorAuth":{"TimeTolerance":0,"Password":"","Protocols":[]}},)"
    R"({"VHostName":"","AppName":"","StreamName":"","MaxConnectionCount":0,"MaxBandwidth":0,)"
    R"("AllowPreferred":false,"QorAuth":{"TimeTolerance":0,"Password":"","Protocols":[]}},)"
    R"({"VHostName":"","AppName":"","StreamName":"","MaxConnectionCount":0,"MaxBandwidth":0,)"
    R"("AllowPreferred":false,"QorAuth":{"TimeTolerance":0,"Password":"","Protocols":[]}}]})";

TEST(QorAuthRulesJson, GoldenTextAndRoundTrip) {
  test::MainLog log;
  const Read read = ReadSection(kFixture);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.hash, "abc");
  ASSERT_EQ(read.rules.size(), 4u);  // the number is dropped
  // The number, the "Auth" string and the "QorAuth" array.
  EXPECT_EQ(test::CountOccurrences(log.Text(), "invalid json object type=3\ntext"), 1u);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "invalid json object type=6\ntext"), 1u);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "invalid json object type=5\ntext"), 1u);
  EXPECT_EQ(read.rules[0].max_bandwidth, read.rules[1].max_bandwidth);

  QorAuthManager manager(nullptr, nullptr, nullptr, nullptr);
  manager.SetRules(read.rules, read.hash);
  const std::string written = Write(manager);
  EXPECT_EQ(written, kGolden);
  const Read again = ReadSection(Value(written));
  ASSERT_TRUE(again.ok);
  QorAuthManager other(nullptr, nullptr, nullptr, nullptr);
  other.SetRules(again.rules, again.hash);
  EXPECT_EQ(Write(other), written);
}

TEST(QorAuthRulesJson, EmptyAndWrongTypes) {
  test::MainLog log;
  QorAuthManager manager(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Write(manager), R"("ServerAuthorizationProperties":{"ServerAuthPropertiesHash":""})");
  Read read = ReadSection(R"({"ServerAuthPropertiesHash":null,"AuthRule":[]})");
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.rules.empty());
  EXPECT_EQ(read.hash, "");
  // Lists that are not arrays count as empty.
  read = ReadSection(R"({"AuthRule":{"a":1}})");
  EXPECT_TRUE(read.ok);
  EXPECT_TRUE(read.rules.empty());
  read = ReadSection(R"({"AuthRule":[{"Auth":{"DenyRule":"lo"},"QorAuth":{"Protocols":"HLS"}}]})");
  ASSERT_EQ(read.rules.size(), 1u);
  EXPECT_TRUE(read.rules[0].deny_rule.empty());
  EXPECT_TRUE(read.rules[0].protocols.empty());
  for (const char* value : {R"("rules")", "[1]", "null", "5"}) {
    EXPECT_FALSE(ReadSection(value).ok) << value;
  }
  EXPECT_NE(log.Text().find("invalid json object type=6\ntext"), std::string::npos);
  // Counts and seconds out of their ranges are named and keep their
  // defaults (a negative count would be no limit); bandwidth takes 64 bits.
  read = ReadSection(R"({"AuthRule":[{"MaxConnectionCount":99999999999,"MaxBandwidth":"18446744073709551615",)"
                     R"("QorAuth":{"TimeTolerance":"-7"}}]})");
  ASSERT_EQ(read.rules.size(), 1u);
  EXPECT_EQ(read.rules[0].max_connection_count, 0);
  EXPECT_EQ(read.rules[0].max_bandwidth, UINT64_MAX);
  EXPECT_EQ(read.rules[0].time_tolerance, 0);
  read = ReadSection(R"({"AuthRule":[{"MaxBandwidth":"fast"}]})");
  EXPECT_EQ(read.rules[0].max_bandwidth, 0u);
}

// Every text of a rule goes through the JSON escaper: a quote anywhere
// must not make the rules file unreadable.
TEST(QorAuthRulesJson, TextsAreEscaped) {
  test::MainLog log;
  AuthRule rule;
  rule.group_id = "g\"1";
  rule.app_name = "li\\ve";
  rule.password = "p\"w";
  rule.allow_rule = {"a\"b"};
  rule.deny_rule = {"c\nd"};
  rule.denied_user_agent_groups = {"u\"1"};
  rule.denied_referer_groups = {"r\"1"};
  rule.protocols = {"HL\"S"};
  QorAuthManager manager(nullptr, nullptr, nullptr, nullptr);
  manager.SetRules({rule}, "hash\"quoted");
  const std::string written = Write(manager);
  const Read read = ReadSection(Value(written));
  ASSERT_TRUE(read.ok) << written;
  EXPECT_EQ(read.hash, "hash\"quoted");
  ASSERT_EQ(read.rules.size(), 1u);
  const AuthRule& back = read.rules[0];
  EXPECT_EQ(back.group_id, rule.group_id);
  EXPECT_EQ(back.app_name, rule.app_name);
  EXPECT_EQ(back.password, rule.password);
  EXPECT_EQ(back.allow_rule, rule.allow_rule);
  EXPECT_EQ(back.deny_rule, rule.deny_rule);
  EXPECT_EQ(back.denied_user_agent_groups, rule.denied_user_agent_groups);
  EXPECT_EQ(back.denied_referer_groups, rule.denied_referer_groups);
  EXPECT_EQ(back.protocols, rule.protocols);
}

}  // namespace

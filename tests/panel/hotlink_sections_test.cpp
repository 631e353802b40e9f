// The hotlink-protection sections in the settings processor: the rules and
// the user-agent and referer groups applied from a reply, kept in the
// rebuilt rules file and read back from it, forced reloads, and sections of
// the wrong type.
#include <gtest/gtest.h>

#include <string>

#include "access/ip_range_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/qorauth_manager.h"
#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& members) { return R"({"SyncResponse":{"status":"success",)" + members + "}}"; }

const char kSections[] =
    R"("IpRanges":[["lo","127.0.0.0/8"]],)"
    R"("ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"a\"1","AuthRule":[)"
    R"({"AppName":"live","Auth":{"DenyRule":["lo"],"DeniedUserAgentGroups":["g1"]},)"
    R"("QorAuth":{"Password":"pw","Protocols":["HLS"]}}]},)"
    R"("UserAgentGroupSettings":{"hash":"u1","settings":[{"id":"g1","rules":["bot"]},{"id":"g2","rules":[]}]},)"
    R"("RefererGroupSettings":{"hash":"r1","settings":[{"id":"r","rules":["evil"]}]})";

struct HotlinkOwners : Owners {
  HotlinkOwners() : hotlink(&ranges, &statistics, nullptr, nullptr) {
    managers.ip_ranges = &ranges;
    managers.hotlink_protection = &hotlink;
  }
  IPRangeManager ranges{true};
  QorAuthManager hotlink;
};

TEST(HotlinkSections, AppliedKeptAndReadBack) {
  Directories dirs;
  std::string rebuilt;
  {
    HotlinkOwners owners;
    EXPECT_TRUE(owners.Apply(Reply(kSections), true));
    EXPECT_FALSE(owners.error);
    EXPECT_EQ(owners.hotlink.GetHash(), "a\"1");
    ASSERT_EQ(owners.hotlink.GetRules().size(), 1u);
    EXPECT_TRUE(UserAgentGroupManager::Instance().Match("mybot", {"g1"}));
    EXPECT_EQ(RefererGroupManager::Instance().GetHash(), "r1");
    rebuilt = owners.processor.BuildRulesJson(owners.managers);
    ASSERT_TRUE(dirs.HasRulesFile());
    EXPECT_NE(dirs.RulesFile().find(rebuilt), std::string::npos);
  }
  // In the file's order, the escaped hash, and the empty group left out.
  EXPECT_NE(rebuilt.find(R"("IpRanges":[["lo","127.0.0.0\/8"]],"ServerAuthorizationProperties":{)"
                         R"("ServerAuthPropertiesHash":"a\"1","AuthRule":[{"VHostName":"","AppName":"live",)"),
            std::string::npos)
      << rebuilt;
  EXPECT_NE(rebuilt.find(R"("UserAgentGroupSettings":{"hash":"u1","settings":[{"id":"g1","rules":["bot"]}]},)"
                         R"("RefererGroupSettings":{"hash":"r1","settings":[{"id":"r","rules":["evil"]}]})"),
            std::string::npos)
      << rebuilt;
  // Another server reading the file rebuilds the same text.
  UserAgentGroupManager::Instance().ApplySettings("", {});
  RefererGroupManager::Instance().ApplySettings("", {});
  HotlinkOwners fresh;
  EXPECT_TRUE(fresh.Apply(dirs.RulesFile(), false));
  EXPECT_EQ(fresh.processor.BuildRulesJson(fresh.managers), rebuilt);
}

TEST(HotlinkSections, WrongTypesKeepWhatIsInstalled) {
  Directories dirs;
  HotlinkOwners owners;
  EXPECT_TRUE(owners.Apply(Reply(kSections), true));
  EXPECT_TRUE(owners.Apply(Reply(R"("ServerAuthorizationProperties":"none","UserAgentGroupSettings":[1])"), true));
  EXPECT_NE(dirs.Log().find("invalid json object type=6\n"), std::string::npos);
  EXPECT_NE(dirs.Log().find("invalid json object type=5\n"), std::string::npos);
  EXPECT_EQ(owners.hotlink.GetHash(), "a\"1");
  EXPECT_EQ(owners.hotlink.GetRules().size(), 1u);
  EXPECT_EQ(UserAgentGroupManager::Instance().GetHash(), "u1");
}

// A forced reload gives every section the counter as its hash, so the
// sync request reports hashes the panel does not know and it sends all.
TEST(HotlinkSections, ForcedReloadTakesTheCounter) {
  Directories dirs;
  HotlinkOwners owners;
  EXPECT_TRUE(owners.Apply(Reply(kSections), false, true));
  const std::string counter = owners.hotlink.GetHash();
  EXPECT_NE(counter, "a\"1");
  EXPECT_FALSE(counter.empty());
  EXPECT_EQ(UserAgentGroupManager::Instance().GetHash(), counter);
  EXPECT_EQ(RefererGroupManager::Instance().GetHash(), counter);
}

}  // namespace

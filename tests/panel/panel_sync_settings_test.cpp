// The panel's endpoint list: what the "PanelSyncSettings" section makes of
// its elements, the default target's place, the cursor over list versions,
// and the rules-file member.
#include "panel/panel_sync_settings.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/json_file_reader.h"
#include "settings_test_support.h"

namespace {

SyncTarget Target(const std::string& domain, int32_t port, bool plain = false) {
  SyncTarget target;
  target.domain = domain;
  target.port = port;
  target.ssl_disabled = plain;
  return target;
}

std::string Describe(const std::vector<SyncTarget>& targets) {
  std::string out;
  for (const SyncTarget& target : targets) {
    out += target.domain + ":" + std::to_string(target.port) + (target.ssl_disabled ? "/plain" : "") + " ";
  }
  return out;
}

// Applies a section text; false when Apply refused it.
bool ApplyText(PanelSyncSettings& settings, const std::string& section) {
  JsonObjectPtr value = ParseJsonText(section);
  return settings.Apply(value.get(), section);
}

std::string Written(const PanelSyncSettings& settings, bool* wrote = nullptr) {
  std::ostringstream out;
  const bool any = settings.ToJson(out);
  if (wrote != nullptr) *wrote = any;
  return out.str();
}

class PanelSyncSettingsTest : public ::testing::Test {
 protected:
  paneltest::Directories dirs_;
};

TEST_F(PanelSyncSettingsTest, SectionElementsBecomeTargets) {
  const std::string api = kPanelApiHost;
  struct Case {
    const char* name;
    std::string section;
    std::string targets;  // after Apply, default target "d:9000/plain" last unless given
  };
  const Case cases[] = {
      {"two endpoints", R"({"hash":"5","SyncDomains":[{"domain":"a"},{"domain":"b","port":8443}]})",
       "a:443 b:8443 d:9000/plain "},
      {"dropped and defaulted",
       R"({"hash":"6","SyncDomains":[{"domain":"h","port":8443},{"port":0},{"domain":""},{}]})",
       "h:8443 " + api + ":443 d:9000/plain "},
      {"not an object element", R"({"hash":"7","SyncDomains":[1,"x",{"domain":"c","extra":true}]})",
       "c:443 d:9000/plain "},
      {"no list", R"({"hash":"8"})", "d:9000/plain "},
      // Received endpoints always use TLS, so the plain default stays apart.
      {"same host and port as the default", R"({"hash":"9","SyncDomains":[{"domain":"d","port":9000}]})",
       "d:9000 d:9000/plain "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelSyncSettings settings(Target("d", 9000, true));
    EXPECT_TRUE(ApplyText(settings, c.section));
    EXPECT_EQ(Describe(settings.GetTargets()), c.targets);
  }
  EXPECT_NE(dirs_.Log().find("invalid json object type=3\n"), std::string::npos) << dirs_.Log();
  EXPECT_NE(dirs_.Log().find("invalid json object type=6\n"), std::string::npos) << dirs_.Log();

  PanelSyncSettings settings(Target("d", 443));
  EXPECT_FALSE(ApplyText(settings, "[1]"));
  EXPECT_EQ(settings.GetHash(), "");
  // A given target equal to the default is not repeated.
  EXPECT_TRUE(ApplyText(settings, R"({"hash":"1","SyncDomains":[{"domain":"d"},{"domain":"e"}]})"));
  EXPECT_EQ(Describe(settings.GetTargets()), "d:443 e:443 ");
}

TEST_F(PanelSyncSettingsTest, CursorFollowsVersions) {
  PanelSyncSettings settings(Target("d", 443));
  SyncTargetCursor cursor;
  settings.FirstTarget(cursor);
  EXPECT_EQ(cursor.target, Target("d", 443));
  // The only target: the next one is itself.
  settings.NextTarget(cursor);
  EXPECT_EQ(cursor.target, Target("d", 443));
  EXPECT_EQ(cursor.index, 0u);

  settings.Set("h", {Target("a", 443), Target("b", 8443)});
  SyncTargetCursor stale = cursor;
  settings.RefreshTarget(cursor);
  EXPECT_EQ(cursor.target, Target("a", 443));
  settings.NextTarget(cursor);
  EXPECT_EQ(cursor.target, Target("b", 8443));
  settings.RefreshTarget(cursor);  // same version: stays
  EXPECT_EQ(cursor.target, Target("b", 8443));
  settings.NextTarget(cursor);
  EXPECT_EQ(cursor.target, Target("d", 443));
  settings.NextTarget(cursor);
  EXPECT_EQ(cursor.target, Target("a", 443));
  // A cursor of an older list restarts at the first target, not index + 1.
  settings.NextTarget(stale);
  EXPECT_EQ(stale.target, Target("a", 443));
  EXPECT_EQ(stale.index, 0u);
}

TEST_F(PanelSyncSettingsTest, RulesFileMember) {
  PanelSyncSettings settings(Target("d.example", 8080));
  bool wrote = true;
  EXPECT_EQ(Written(settings, &wrote), "");
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(ApplyText(settings, R"({"hash":"12","SyncDomains":[{"domain":"a"},{"domain":"b","port":8443}]})"));
  EXPECT_EQ(Written(settings, &wrote),
            R"("PanelSyncSettings":{"hash":"12","SyncDomains":[{"domain":"a"},{"domain":"b","port":8443},)"
            R"({"domain":"d.example","port":8080}]})");
  EXPECT_TRUE(wrote);

  // A quote or backslash from the panel stays inside its string, and what is
  // written reads back to the same list.
  EXPECT_TRUE(ApplyText(settings, R"({"hash":"q\"1","SyncDomains":[{"domain":"x\"y\\z","port":444}]})"));
  const std::string member = Written(settings);
  JsonObjectPtr parsed = ParseJsonText("{" + member + "}");
  ASSERT_TRUE(parsed) << member;
  PanelSyncSettings reread(Target("d.example", 8080));
  EXPECT_TRUE(reread.Apply(json_object_object_get(parsed.get(), "PanelSyncSettings"), member));
  EXPECT_EQ(Describe(reread.GetTargets()), Describe(settings.GetTargets()));
  EXPECT_EQ(reread.GetHash(), "q\"1");
}

}  // namespace

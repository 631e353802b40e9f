// The panel's own members of the settings reply: "LogDetails" switches the
// panel log buffer (a reply without it switches it off, one of the wrong
// type leaves it as it is) and "PanelSyncSettings" replaces the endpoint
// list and comes back in the rebuilt rules file.
#include <gtest/gtest.h>

#include <string>

#include "core/base/panel_log_buffer.h"
#include "panel/panel_sync_settings.h"
#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& members) {
  return R"({"SyncResponse":{"status":"success")" + (members.empty() ? "" : "," + members) + "}}";
}

TEST(PanelSections, LogDetailsSwitchTheBuffer) {
  Directories dirs;
  Owners owners;
  PanelLogBuffer& buffer = PanelLogBuffer::Instance();
  const std::string on =
      R"("LogDetails":{"LogLevel":"error","LogKind":"qorauth","LogInterval":5,"LogMaxLines":3,"Other":1})";
  struct Step {
    const char* name;
    std::string reply;
    bool disabled;
    int32_t interval;
  };
  const Step steps[] = {
      {"switched on", Reply(on), false, 15},
      {"absent", Reply(""), true, 0},
      {"on again", Reply(on), false, 15},
      // Seen although not an object: the settings stay.
      {"wrong type", Reply(R"("LogDetails":"all")"), false, 15},
      {"empty object", Reply(R"("LogDetails":{})"), true, 15},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(owners.Apply(step.reply, true));
    EXPECT_EQ(buffer.IsDisabled(), step.disabled);
    EXPECT_EQ(buffer.GetInterval(), step.interval);
  }
  EXPECT_NE(dirs.Log().find("invalid json object type=6\n"), std::string::npos) << dirs.Log();
  // Never a change: nothing of it reaches the rules file.
  EXPECT_FALSE(dirs.HasRulesFile());
}

TEST(PanelSections, EndpointListIsAppliedAndWrittenBack) {
  Directories dirs;
  Owners owners;
  const std::string before = owners.processor.BuildRulesJson(owners.managers);
  EXPECT_EQ(before.find("PanelSyncSettings"), std::string::npos);
  EXPECT_TRUE(owners.Apply(Reply(R"("PanelSyncSettings":[1])"), true));
  EXPECT_NE(dirs.Log().find("invalid json object type=5\n"), std::string::npos) << dirs.Log();
  EXPECT_EQ(PanelSyncSettings::Instance().GetHash(), "");

  EXPECT_TRUE(owners.Apply(
      Reply(R"("PanelSyncSettings":{"hash":"5","SyncDomains":[{"domain":"a"},{"domain":"b","port":8443}]})"), true));
  EXPECT_EQ(PanelSyncSettings::Instance().GetHash(), "5");
  const std::string& domain = PanelSyncSettings::Instance().GetDefaultTarget().domain;
  const std::string member = R"("PanelSyncSettings":{"hash":"5","SyncDomains":[{"domain":"a"},)"
                             R"({"domain":"b","port":8443},{"domain":")" + domain + R"("}]})";
  // Between the HTTP-origin applications and the closed captions, with its
  // commas.
  const std::string rules = dirs.RulesFile();
  EXPECT_NE(rules.find("," + member + ",\"Cea608SettingsHash\":"), std::string::npos) << rules;
  // The rules file read back at the next start gives the same list.
  Owners fresh;
  EXPECT_TRUE(fresh.Apply(rules.substr(rules.find('\n') + 1), false));
  EXPECT_NE(fresh.processor.BuildRulesJson(fresh.managers).find(member), std::string::npos);
}

}  // namespace

// The settings sections of the pay-per-view API and the external
// authorisation handler: read from a panel reply, applied by hash, written
// back into the rules file and read again from it.
#include <gtest/gtest.h>

#include <string>

#include "access/client_auth_manager.h"
#include "access/ppv_api_manager.h"
#include "settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Reply(const std::string& members) {
  return R"({"SyncResponse":{"status":"success",)" + members + "}}";
}

struct Fixture {
  Fixture() {
    owners.managers.ppv_api = &ppv;
    owners.managers.client_auth = &auth;
  }
  PPVApiManager ppv;
  ClientAuthManager auth{[]() -> IUrlRequestHandler* { return nullptr; }};
  Owners owners;
};

TEST(PpvAuthSections, PpvUrlWinsOverUrlInEitherOrder) {
  Directories dirs;
  const std::string orders[] = {
      R"("ApiAuthorizationProperties":{"hash":"1","URL":"http://old/","PPVURL":"http://new/ppv"})",
      R"("ApiAuthorizationProperties":{"hash":"1","PPVURL":"http://new/ppv","URL":"http://old/"})",
  };
  for (const std::string& section : orders) {
    Fixture fixture;
    EXPECT_TRUE(fixture.owners.Apply(Reply(section), true));
    EXPECT_EQ(fixture.ppv.GetUrl(), "http://new/ppv") << section;
  }
  Fixture only_url;
  only_url.owners.Apply(Reply(R"("ApiAuthorizationProperties":{"hash":"1","URL":"http://old/"})"), true);
  EXPECT_EQ(only_url.ppv.GetUrl(), "http://old/");
}

TEST(PpvAuthSections, SectionsRoundTripThroughTheRulesFile) {
  Directories dirs;
  Fixture fixture;
  EXPECT_TRUE(fixture.owners.Apply(
      Reply(R"("ApiAuthorizationProperties":{"hash":"p1","PPVURL":"http://a/ppv","PublishURL":"http://a/pub",)"
            R"("Token":"t\"k","MutualAuthorization":true,"JsonOutput":true,"ApiSyncInterval":5,)"
            R"("ReportClientIPs":70000,"ReportUserAgents":3,"Other":1},)"
            R"("AuthHandlerSettings":{"hash":"a1","auth_handler_url":"http://h/auth",)"
            R"("auth_handler_apps":["vod","live",null],"auth_handler_concurrency":2,"allow_by_default":true})"),
      true));
  const PpvApiSettings applied = fixture.ppv.GetSettings();
  EXPECT_EQ(applied.token, "t\"k");
  EXPECT_TRUE(applied.mutual_authorization);
  EXPECT_TRUE(applied.json_output);
  EXPECT_EQ(applied.api_sync_interval, 5);
  EXPECT_EQ(applied.report_client_ips, 0) << "beyond 16 bits: refused, not cut";
  EXPECT_TRUE(Contains(dirs.Log(), "E: settings section 'ApiAuthorizationProperties' key 'ReportClientIPs': 70000 "
                                   "is not a number from 0 to 65535, read as the default 0"));
  EXPECT_EQ(applied.report_user_agents, 3);
  bool allow = false;
  EXPECT_TRUE(fixture.auth.IsAuthRequired("/vod/x.mp4", &allow));
  EXPECT_TRUE(allow);
  EXPECT_FALSE(fixture.auth.IsAuthRequired("/other/x.mp4", &allow));

  ASSERT_TRUE(dirs.HasRulesFile());
  const std::string saved = dirs.RulesFile();
  EXPECT_TRUE(Contains(saved, R"("ApiAuthorizationProperties":{"hash":"p1","PPVURL":"http:\/\/a\/ppv",)"
                              R"("PublishURL":"http:\/\/a\/pub","Token":"t\"k","MutualAuthorization":true,)"
                              R"("JsonOutput":true,"ApiSyncInterval":5,"ReportClientIPs":0,"ReportUserAgents":3})"))
      << saved;
  EXPECT_TRUE(Contains(saved, R"("AuthHandlerSettings":{"hash":"a1","auth_handler_url":"http:\/\/h\/auth",)"
                              R"("auth_handler_apps":["live","vod"],"auth_handler_concurrency":2,)"
                              R"("allow_by_default":true})"))
      << saved;

  // The saved text sets up a fresh server the same way.
  Fixture reloaded;
  EXPECT_TRUE(reloaded.owners.Apply(saved, false));
  EXPECT_TRUE(reloaded.ppv.GetSettings() == applied);
  EXPECT_EQ(reloaded.ppv.GetHash(), "p1");
  EXPECT_EQ(reloaded.auth.GetHash(), "a1");
  EXPECT_TRUE(reloaded.auth.IsAuthRequired("/live/t/playlist.m3u8", nullptr));
}

TEST(PpvAuthSections, SameHashChangesNothingAndRemovedUrlStopsDenials) {
  Directories dirs;
  Fixture fixture;
  fixture.owners.Apply(Reply(R"("ApiAuthorizationProperties":{"hash":"1","PPVURL":"http://a/ppv","JsonOutput":true})"),
                       true);
  fixture.ppv.ProcessPPVApiResponse(R"({"DenyList":{"ID":["v1"]}})");
  EXPECT_TRUE(fixture.ppv.IsClientDenied("v1"));
  fixture.owners.Apply(Reply(R"("AuthHandlerSettings":{"hash":"a","auth_handler_url":"http://h/"})"), true);
  fixture.owners.Apply(Reply(R"("AuthHandlerSettings":{"hash":"a","auth_handler_url":""})"), true);
  EXPECT_TRUE(fixture.auth.IsAuthRequired("/live/t/x", nullptr));

  fixture.owners.Apply(Reply(R"("ApiAuthorizationProperties":{"hash":"2","JsonOutput":true})"), true);
  EXPECT_FALSE(fixture.ppv.IsClientDenied("v1"));
  // Nothing left to write: the member is left out.
  fixture.owners.Apply(Reply(R"("ApiAuthorizationProperties":{"hash":""})"), true);
  EXPECT_FALSE(Contains(dirs.RulesFile(), "ApiAuthorizationProperties")) << dirs.RulesFile();
}

TEST(PpvAuthSections, SectionsThatAreNoObjectsAreSkipped) {
  Directories dirs;
  Fixture fixture;
  fixture.owners.Apply(Reply(R"("ApiAuthorizationProperties":[1],"AuthHandlerSettings":"x")"), true);
  EXPECT_EQ(fixture.ppv.GetHash(), "");
  EXPECT_EQ(fixture.auth.GetHash(), "");
  EXPECT_TRUE(Contains(dirs.Log(), "invalid json object type=5\n")) << dirs.Log();
  EXPECT_TRUE(Contains(dirs.Log(), "invalid json object type=6\n")) << dirs.Log();
}

}  // namespace

// The "DvrSettings" section: entries with their units and clamps, the hash
// and full-report rules, and the member written back into the rules file
// and read again, a hash holding a quote included.
#include <gtest/gtest.h>

#include "panel/dvr_sections.h"
#include "settings_test_support.h"
#include "dvr/dvr_manager.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& dvr) { return R"({"SyncResponse":{"status":"success","DvrSettings":)" + dvr + "}}"; }

DvrManager::SettingsMap Installed() {
  DvrManager::SettingsMap settings;
  DvrManager::LiveStreamMap live;
  uint64_t version = 0;
  DvrManager::Instance().GetSettingsIfChanged(version, settings, live);
  return settings;
}

TEST(DvrSettingsSection, EntriesAndUnits) {
  Directories dirs;
  Owners owners;
  const std::string text = Reply(
      R"({"hash":"d1","settings":[{"app":"live","segment_duration":1},)"
      R"({"app":"live","stream":"cam","path":"/rec","thread_name":"x","max_size":10,"min_free_space_mb":2,)"
      R"("min_free_space_percents":150,"cleanup_older_than":2,"priority":-3,"read_only":true,"max_file_size":8},)"
      R"({"app":"live","stream":"neg","min_free_space_percents":-5},)"
      R"({"stream":"noapp"},7,null]})");
  owners.full_dvr_report = false;
  ASSERT_TRUE(owners.Apply(text, true));
  EXPECT_TRUE(owners.full_dvr_report);  // a new hash asks for a full report
  EXPECT_EQ(DvrManager::Instance().GetSettingsHash(), "d1");
  auto settings = Installed();
  ASSERT_EQ(settings.size(), 3u);
  const DvrStreamSettings& app = settings["live/"];
  EXPECT_EQ(app.segment_duration, 1);
  EXPECT_EQ(app.max_file_size, 67108864u);
  EXPECT_EQ(app.thread_name, "");
  const DvrStreamSettings& cam = settings["live/cam"];
  EXPECT_EQ(cam.path, "/rec");
  EXPECT_EQ(cam.thread_name, "x");
  EXPECT_EQ(cam.max_size, 10485760u);
  EXPECT_EQ(cam.min_free_space_mb, 2097152u);
  EXPECT_EQ(cam.min_free_space_percents, 0u) << "out of its range: the default";
  EXPECT_EQ(cam.cleanup_older_than, 7200u);
  EXPECT_EQ(cam.priority, -3);
  EXPECT_TRUE(cam.read_only);
  EXPECT_EQ(cam.max_file_size, 8388608u);
  EXPECT_EQ(cam.segment_duration, 6);
  EXPECT_EQ(settings["live/neg"].min_free_space_percents, 0u);
  EXPECT_NE(dirs.Log().find("invalid json object type=3"), std::string::npos);

  // The same hash changes nothing; "full_dvr_report" still asks for one.
  owners.full_dvr_report = false;
  ASSERT_TRUE(owners.Apply(Reply(R"({"hash":"d1","full_dvr_report":true,"settings":[]})"), true));
  EXPECT_TRUE(owners.full_dvr_report);
  EXPECT_EQ(Installed().size(), 3u);
  owners.full_dvr_report = false;
  ASSERT_TRUE(owners.Apply(Reply(R"({"hash":"d1","settings":[]})"), true));
  EXPECT_FALSE(owners.full_dvr_report);
  // A member of another type leaves the settings alone.
  ASSERT_TRUE(owners.Apply(Reply(R"([1])"), true));
  EXPECT_EQ(Installed().size(), 3u);
}

// The rules file carries the member; another server reading it installs
// the same settings under the same hash, even one that holds a quote.
TEST(DvrSettingsSection, RulesFileRoundTrip) {
  Directories dirs;
  const std::string hash = R"(q\"},\"DvrSettings\":{\"hash\":\"evil)";
  {
    Owners owners;
    ASSERT_TRUE(owners.Apply(Reply(R"({"hash":")" + hash +
                                   R"(","settings":[{"app":"live","stream":"cam","path":"/rec","max_size":3}]})"),
                             true));
  }
  const std::string file = dirs.RulesFile();
  ASSERT_NE(file.find("\"DvrSettings\":{"), std::string::npos) << file;
  const std::string expected_hash = "q\"},\"DvrSettings\":{\"hash\":\"evil";
  EXPECT_EQ(DvrManager::Instance().GetSettingsHash(), expected_hash);
  // Reading the file back: nothing new (same hash) until the owner forgets.
  ASSERT_TRUE(DvrManager::Instance().SetSettings("other", {}));
  Owners fresh;
  ASSERT_TRUE(fresh.Apply(file, false));
  EXPECT_EQ(DvrManager::Instance().GetSettingsHash(), expected_hash);
  auto settings = Installed();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings["live/cam"].path, "/rec");
  EXPECT_EQ(settings["live/cam"].max_size, 3u * 1048576);
}

}  // namespace

// The rules file the processor rebuilds after a panel reply: its exact
// bytes for a fixture, a round trip through fresh owners, forced reloads,
// a failed save, and a rebuilt text that does not parse.
#include <gtest/gtest.h>

#include <string>

#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::kFixtures;
using paneltest::Owners;

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

const std::string kHeader = "/* please do not modify this file, all changes will be overwritten by volmarek agent */";

TEST(RulesRebuild, GoldenFileAndRoundTrip) {
  Directories dirs;
  const std::string golden = test::ReadFile(kFixtures + "sync_response.golden");
  {
    Owners owners;
    EXPECT_TRUE(owners.Apply(test::ReadFile(kFixtures + "sync_response.json"), true));
    EXPECT_FALSE(owners.error);
    ASSERT_TRUE(dirs.HasRulesFile());
    const std::string file = dirs.RulesFile();
    EXPECT_EQ(file, kHeader + "\n" + golden);
    EXPECT_EQ(file.substr(0, file.find('\n')), kHeader);
    const std::string json = file.substr(file.find('\n') + 1);
    EXPECT_EQ(json.rfind("{\"SyncResponse\":{\"status\":\"success\",\"StreamCheckerMode\":", 0), 0u);
    EXPECT_TRUE(json.ends_with(R"("ServerSettings":{"MaxCacheSize":256,"MaxFileCacheSize":1024,"LogMode":"verbose"}}})"));
    EXPECT_EQ(owners.processor.BuildRulesJson(owners.managers), golden);
  }
  // The saved file, read back by another server, gives the same file.
  Owners fresh;
  SetLogLevel(kLogDebug);
  EXPECT_TRUE(fresh.Apply(dirs.RulesFile(), false));
  EXPECT_FALSE(fresh.error);
  EXPECT_EQ(fresh.processor.BuildRulesJson(fresh.managers), golden);
  EXPECT_EQ(GetLogLevel(), kLogVerbose);
  EXPECT_TRUE(fresh.stream_checker.IsEnabled());
  EXPECT_EQ(fresh.cache.GetDiskLimit(), 1024 * 1048576ull);
}

// Owners the server does not have write nothing and get no comma (the
// MPEG-TS streams and outputs are process-wide, always there).
TEST(RulesRebuild, AbsentOwnersWriteNothing) {
  Directories dirs;
  Owners owners;
  owners.managers = RulesManagers();
  EXPECT_EQ(owners.processor.BuildRulesJson(owners.managers),
            R"({"SyncResponse":{"status":"success","StreamsHash":"","Streams":[],)"
            R"("RtmpSettings":{"hash":"","interfaces":[],"login":"",)"
            R"("password":"","duration":6,"chunk_count":4,"dash_template":"TIME","protocols":[],"apps":[],"abr":[]},)"
            R"("RtspSettings":{"hash":"","interfaces":[]},)"
            R"("LivePullSettings":{"hash":"","streams":[]},"RtmpPublishSettings":{"hash":"","settings":[]},)"
            R"("RtspPublishSettings":{"hash":"","settings":[]},"Aliases":{"hash":"","settings":[]},)"
            R"("DataSlicesInfo":{"hash":"0","data_slices":[]},"UDPSenderSettings":{"hash":"","settings":[]},)"
            R"("PayPerPublishSettings":{"hash":"","url":"","auth_group_interval":0,"apps":[]},)"
            R"("VideoEncodersInfo":{"hash":"","encoders":[]},"AudioEncodersInfo":{"hash":"","encoders":[]},)"
            R"("StreamOverrideSettings":{"hash":"","settings":[]},"EncoderScenariosInfo":{"hash":"","settings":[]},)"
            R"("Cea608SettingsHash":"","Cea608Settings":"","ServerSettings":{"LogMode":"debug"}}})");
}

// Each forced call takes the next value of the process-wide counter as
// every section's hash, so an unchanged file is applied again.
TEST(RulesRebuild, ForcedReloadsTakeTheCounter) {
  Directories dirs;
  Owners owners;
  const std::string text = kHeader + "\n" + test::ReadFile(kFixtures + "sync_response.golden");
  EXPECT_TRUE(owners.Apply(text, false, true));
  EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), "1");
  EXPECT_EQ(owners.sessions.GetHttpOriginAppsHash(), "1");
  EXPECT_EQ(owners.closed_captions.GetHash(), "cc-1");
  Owners other;  // the counter is not the processor's own
  EXPECT_TRUE(other.Apply(text, false, true));
  EXPECT_EQ(other.live_streams.GetRtmpSettingsHash(), "2");
  EXPECT_TRUE(owners.Apply(text, false, true));
  EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), "3");
  // Not forced: the file's own hashes.
  EXPECT_TRUE(owners.Apply(text, false));
  EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), "rtmp-7");
  EXPECT_FALSE(dirs.HasRulesFile());
}

TEST(RulesRebuild, FailedSaveKeepsTheSettings) {
  test::TempDir scratch;
  const std::string missing = scratch.File("no/such/dir");
  Directories dirs({"--conf-dir=" + missing});
  Owners owners;
  EXPECT_TRUE(owners.Apply(test::ReadFile(kFixtures + "sync_response.json"), true));
  SetLogLevel(kLogDebug);
  EXPECT_TRUE(Contains(dirs.Log(), "E: failed to open rules file for writing: " + missing + "/rules.conf"))
      << dirs.Log();
  EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), "rtmp-7");
  EXPECT_TRUE(owners.stream_checker.IsEnabled());
}

TEST(RulesRebuild, TextThatDoesNotParseKeepsTheFile) {
  Directories dirs;
  test::WriteFile(dirs.File("rules.conf"), "old");
  EXPECT_FALSE(SettingsProcessor::SaveRulesText(R"({"SyncResponse":{"Aliases":{"a":"b"c"}}})"));
  EXPECT_FALSE(SettingsProcessor::SaveRulesText("[1]"));
  EXPECT_EQ(dirs.RulesFile(), "old");
  EXPECT_TRUE(Contains(dirs.Log(), "E: rebuilt rules do not parse, keeping the previous rules file"));
  EXPECT_TRUE(SettingsProcessor::SaveRulesText(R"({"SyncResponse":{}})"));
  EXPECT_EQ(dirs.RulesFile(), kHeader + "\n" + R"({"SyncResponse":{}})");
}

}  // namespace

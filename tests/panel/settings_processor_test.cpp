// The settings processor over fresh owners: the reply's status and frame,
// the flags handed back to the sync thread, the server-wide sections and
// what a call does to the rules file; the log never shows secrets.
#include <gtest/gtest.h>

#include <string>

#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

const char kRtmpSection[] =
    R"("RtmpSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":1935}],"protocols":["HLS"]})";

// Status and frame: what is applied, what is reported and what is logged.
TEST(SettingsProcessor, StatusAndFrameTable) {
  struct Case {
    std::string text;
    bool result;
    std::string logged;
    bool error;
    bool full_report;
    bool rtmp_applied;   // the RtmpSettings section in the text took effect
    bool checker_reset;  // the final steps ran (the stream checker, on before, is off)
  };
  const std::string rtmp = kRtmpSection;
  const Case cases[] = {
      {R"({"SyncResponse":{"status":"unknown",)" + rtmp + "}}", false,
       "E: this server is 'unknown' to the panel.", false, false, false, false},
      {R"({"SyncResponse":{"status":"failed",)" + rtmp + "}}", true,
       R"(D: sync status is not success ("failed"), discarding rules)", false, true, false, false},
      // Sections before the status are handled; the panel writes it first.
      {R"({"SyncResponse":{)" + rtmp + R"(,"status":"failed"}})", true, "discarding rules", false, true, true, false},
      {R"({"SyncResponse":{"status":"success",)" + rtmp, true, "E: error parsing json='{\"SyncResponse\"", true,
       false, false, false},
      {"[1]", true, "E: unexpected response json='[1]'", true, false, false, false},
      {"null", true, "E: unexpected response json='null'", true, false, false, false},
      {R"({"SyncResponse":5})", true, R"(E: unexpected response json='{"SyncResponse":5}')", true, false, false,
       false},
      // The other members run until the bad frame is met.
      {R"({"Other":1,"SyncResponse":[)" + rtmp.substr(0, 0) + "]}", true, "unexpected response", true, false, false,
       false},
      {R"({"SyncResponse":{"ServerSettings":[1],)" + rtmp + "}}", true, "E: invalid json object type=5\n{", false,
       false, true, true},
      // Outside "SyncResponse" nothing is a section.
      {"{" + rtmp + "}", true, "D: parsing json=", false, false, false, true},
      {"/* comment */\r\n{\"SyncResponse\":{\"status\":\"success\",\r\n" + rtmp + "}}\r\n", true, "parsing json",
       false, false, true, true},
      {R"({"SyncResponse":{"status":"success",)" + rtmp + "}}", true, "parsing json", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Directories dirs;
    Owners owners;
    owners.stream_checker.SetEnabled(true);
    owners.error = !c.error;
    EXPECT_EQ(owners.Apply(c.text, true), c.result);
    const std::string log = dirs.Log();
    EXPECT_TRUE(Contains(log, c.logged)) << log;
    EXPECT_EQ(owners.error, c.error);
    EXPECT_EQ(owners.full_report, c.full_report);
    EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), c.rtmp_applied ? "r1" : "");
    EXPECT_EQ(owners.stream_checker.IsEnabled(), !c.checker_reset);
    // Only a panel reply that reached the final steps and changed
    // something rewrites the file.
    EXPECT_EQ(dirs.HasRulesFile(), c.checker_reset);
    CloseLogFiles();
  }
}

TEST(SettingsProcessor, EmptyTextAppliesNothing) {
  Directories dirs;
  Owners owners;
  owners.stream_checker.SetEnabled(true);
  owners.error = true;
  EXPECT_TRUE(owners.Apply("", true));
  EXPECT_TRUE(owners.stream_checker.IsEnabled());
  EXPECT_TRUE(owners.error);  // untouched
  EXPECT_FALSE(dirs.HasRulesFile());
}

// With "--rules=" the fixed file stands for the panel: its replies are not
// even parsed; the file itself is still applied.
TEST(SettingsProcessor, FixedRulesFileIgnoresThePanel) {
  test::TempDir fixed;
  const std::string path = fixed.File("fixed.conf");
  const std::string text = R"({"SyncResponse":{"status":"success",)" + std::string(kRtmpSection) + "}}";
  test::WriteFile(path, text);
  Directories dirs({"--rules=" + path});
  Owners owners;
  owners.stream_checker.SetEnabled(true);
  EXPECT_TRUE(owners.Apply(text, true));
  EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), "");
  EXPECT_TRUE(owners.stream_checker.IsEnabled());
  EXPECT_FALSE(Contains(dirs.Log(), "parsing json"));

  EXPECT_TRUE(owners.Apply(text, false));
  EXPECT_EQ(owners.live_streams.GetRtmpSettingsHash(), "r1");
  EXPECT_EQ(test::ReadFile(path), text);
  EXPECT_FALSE(test::FileExists(dirs.File("rules.conf")));
}

TEST(SettingsProcessor, ServerSettings) {
  struct Case {
    std::string members;
    uint64_t ram;
    uint64_t disk;
    int level;
  };
  const uint64_t ram = 64 * 1048576ull;
  const uint64_t disk = 128 * 1048576ull;
  const Case cases[] = {
      {R"("MaxCacheSize":31)", ram, disk, kLogDebug},
      {R"("MaxCacheSize":-5)", ram, disk, kLogDebug},
      {R"("MaxCacheSize":32)", 33554432, disk, kLogDebug},
      {R"("MaxCacheSize":"40")", 40 * 1048576ull, disk, kLogDebug},
      {R"("MaxFileCacheSize":0)", ram, 0, kLogDebug},
      {R"("MaxFileCacheSize":-3)", ram, disk, kLogDebug},  // would wrap to a huge limit
      {R"("MaxFileCacheSize":2048)", ram, 2048 * 1048576ull, kLogDebug},
      {R"("LogMode":"trace")", ram, disk, kLogInfo},
      {R"("LogMode":"error")", ram, disk, kLogError},
      {R"("LogMode":"verbose","Other":1,"MaxCacheSize":100)", 100 * 1048576ull, disk, kLogVerbose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Directories dirs;
    Owners owners;
    EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success","ServerSettings":{)" + c.members + "}}}", true));
    EXPECT_EQ(owners.cache.GetRamLimit(), c.ram);
    EXPECT_EQ(owners.cache.GetDiskLimit(), c.disk);
    EXPECT_EQ(GetLogLevel(), c.level);
    // The section always counts as a change.
    EXPECT_TRUE(dirs.HasRulesFile());
    if (c.members == R"("MaxFileCacheSize":-3)") {
      EXPECT_TRUE(Contains(dirs.Log(), "E: settings section 'ServerSettings' key 'MaxFileCacheSize': -3 is not a "
                                       "number of at least 0, read as the default 128"));
    }
    CloseLogFiles();
  }
}

TEST(SettingsProcessor, HttpOriginAppsByHash) {
  Directories dirs;
  Owners owners;
  const auto reply = [](const std::string& hash, const std::string& apps) {
    return R"({"SyncResponse":{"status":"success","HttpOriginApps":{"hash":")" + hash + R"(","apps":[)" + apps +
           "]}}}";
  };
  EXPECT_TRUE(owners.Apply(reply("h1", R"({"name":"vod"},{"name":""},{"x":1},5,{"name":"cdn"})"), true));
  EXPECT_EQ(owners.sessions.GetHttpOriginAppsHash(), "h1");
  EXPECT_TRUE(owners.sessions.IsHttpOriginApp("/vod/a.mp4"));
  EXPECT_TRUE(owners.sessions.IsHttpOriginApp("/cdn/a.mp4"));
  EXPECT_TRUE(Contains(dirs.Log(), "invalid json object type=3\n"));  // the element 5
  ASSERT_TRUE(dirs.HasRulesFile());
  const std::string saved = dirs.RulesFile();
  EXPECT_TRUE(Contains(saved, R"("HttpOriginApps":{"hash":"h1","apps":[{"name":""},{"name":"cdn"},{"name":"vod"}]})"))
      << saved;

  // The current hash with another list changes nothing and writes nothing.
  std::remove(GetRulesFilePath().c_str());
  EXPECT_TRUE(owners.Apply(reply("h1", R"({"name":"live"})"), true));
  EXPECT_TRUE(owners.sessions.IsHttpOriginApp("/vod/a.mp4"));
  EXPECT_FALSE(owners.sessions.IsHttpOriginApp("/live/a.mp4"));
  EXPECT_FALSE(dirs.HasRulesFile());

  // A forced call takes its own hash.
  EXPECT_TRUE(owners.Apply(reply("h1", R"({"name":"live"})"), false, true));
  EXPECT_EQ(owners.sessions.GetHttpOriginAppsHash(), "1");
  EXPECT_TRUE(owners.sessions.IsHttpOriginApp("/live/a.mp4"));
}

TEST(SettingsProcessor, ClosedCaptionPair) {
  Directories dirs;
  Owners owners;
  // Without a hash the text is not taken.
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success","Cea608Settings":"1=eng"}})", true));
  EXPECT_EQ(owners.closed_captions.GetText(), "");
  EXPECT_FALSE(dirs.HasRulesFile());

  EXPECT_TRUE(owners.Apply(
      R"({"SyncResponse":{"status":"success","Cea608Settings":"live:1=eng","Cea608SettingsHash":"c1"}})", true));
  EXPECT_EQ(owners.closed_captions.GetHash(), "c1");
  EXPECT_EQ(owners.closed_captions.GetText(), "live:1=eng");
  EXPECT_TRUE(dirs.HasRulesFile());

  // The same hash: nothing changes, the file stays; forced calls keep the
  // panel's hash for closed captions.
  std::remove(GetRulesFilePath().c_str());
  EXPECT_TRUE(owners.Apply(
      R"({"SyncResponse":{"status":"success","Cea608Settings":"2=deu","Cea608SettingsHash":"c1"}})", true));
  EXPECT_EQ(owners.closed_captions.GetText(), "live:1=eng");
  EXPECT_FALSE(dirs.HasRulesFile());
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"Cea608SettingsHash":"c2"}})", false, true));
  EXPECT_EQ(owners.closed_captions.GetHash(), "c2");
  EXPECT_EQ(owners.closed_captions.GetText(), "");  // absent text
  // Wrong types are skipped with the error line.
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"Cea608SettingsHash":5}})", false));
  EXPECT_EQ(owners.closed_captions.GetHash(), "c2");
  EXPECT_TRUE(Contains(dirs.Log(), "invalid json object type=3\n"));
}

// Absent switches read as false: a bare success switches them off and the
// change is saved; a rules file read at start-up is never rewritten.
TEST(SettingsProcessor, SwitchesAndTheirRewrite) {
  Directories dirs;
  Owners owners;
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success","StreamCheckerMode":true,"UniqueVisitors":1}})",
                           false));
  EXPECT_TRUE(owners.stream_checker.IsEnabled());
  EXPECT_TRUE(owners.statistics.GetUniqueVisitors());
  EXPECT_FALSE(dirs.HasRulesFile());

  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success"}})", true));
  EXPECT_FALSE(owners.stream_checker.IsEnabled());
  EXPECT_FALSE(owners.statistics.GetUniqueVisitors());
  ASSERT_TRUE(dirs.HasRulesFile());
  EXPECT_TRUE(Contains(dirs.RulesFile(), R"("StreamCheckerMode":false,"UniqueVisitors":false,)"));

  // Nothing to change: the file is left alone.
  std::remove(GetRulesFilePath().c_str());
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success"}})", true));
  EXPECT_FALSE(dirs.HasRulesFile());
}

TEST(SettingsProcessor, FlagsForTheSyncThread) {
  Directories dirs;
  Owners owners;
  owners.active_users = 5;
  owners.full_report = true;
  EXPECT_TRUE(owners.Apply(
      R"({"SyncResponse":{"status":"success","Users":5,"LogRequested":1,"SendRepublishStats":"yes",)"
      R"("SendSrtStats":"","DvrTimelineRequested":["a","a",null],"Opaque":{"x":1}}})",
      true));
  EXPECT_FALSE(owners.full_report);  // the panel counted what we reported
  EXPECT_FALSE(owners.full_dvr_report);
  EXPECT_TRUE(owners.log_requested);
  EXPECT_TRUE(owners.send_republish_stats);
  EXPECT_FALSE(owners.send_srt_stats);
  EXPECT_EQ(owners.dvr_timeline_requests, (std::set<std::string>{"", "a"}));
  EXPECT_EQ(owners.opaque, "{ \"x\": 1 }");  // json-c's own text of the value
  EXPECT_FALSE(dirs.HasRulesFile());         // flags are no change

  for (const char* users : {R"("05")", "4", R"("x")"}) {
    owners.full_report = false;
    EXPECT_TRUE(owners.Apply(std::string(R"({"SyncResponse":{"Users":)") + users + "}}", true));
    EXPECT_TRUE(owners.full_report) << users;
  }
  // Without a count (the rules file at start-up) "Users" is ignored; an
  // array of timeline names that is not one gives nothing.
  owners.active_users.reset();
  owners.full_report = false;
  owners.dvr_timeline_requests.clear();
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"Users":4,"DvrTimelineRequested":"a"}})", true));
  EXPECT_FALSE(owners.full_report);
  EXPECT_TRUE(owners.dvr_timeline_requests.empty());
}

// Every whole-text log line masks passwords, secret keys and tokens; the
// rules file keeps them, since the server reads them back.
TEST(SettingsProcessor, SecretsNeverReachTheLog) {
  Directories dirs;
  Owners owners;
  const std::string rtmp =
      R"("RtmpSettings":{"hash":"r1","login":"me","password":"hunter\"2","apps":[{"app":"a","password":"pw2"}],)"
      R"("interfaces":[5],"protocols":["HLS"]},"ServerSettings":{"AwsSecretKey":"S3CRET","access_Token":"tok1"})";
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success",)" + rtmp + "}}", true));
  EXPECT_TRUE(owners.Apply(R"({"SyncResponse":{"status":"success",)" + rtmp, true));  // cut off
  const std::string log = dirs.Log();
  EXPECT_TRUE(Contains(log, "parsing json="));
  EXPECT_TRUE(Contains(log, "invalid json object type=3\n"));
  EXPECT_TRUE(Contains(log, "error parsing json="));
  EXPECT_TRUE(Contains(log, R"("password":"***")"));
  EXPECT_TRUE(Contains(log, R"("login":"me")"));
  for (const char* secret : {"hunter", "pw2", "S3CRET", "tok1"}) EXPECT_FALSE(Contains(log, secret)) << secret;
  EXPECT_TRUE(Contains(dirs.RulesFile(), R"("password":"hunter\"2")"));
}

}  // namespace

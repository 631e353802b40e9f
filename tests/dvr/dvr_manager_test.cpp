// The DVR registry: settings intake and paths, the live-stream observer,
// reconciliation with disk, archive creation, the status array and its
// limits, deletions, the settings member, and the status object of one
// archive.
#include "dvr/dvr_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <sstream>

#include "dvr_archive_fixture.h"
#include "support/main_log.h"

namespace {

using dvrtest::ArchiveTest;

DvrStreamSettings Entry(const std::string& app, const std::string& stream, const std::string& path = "") {
  DvrStreamSettings entry;
  entry.app = app;
  entry.stream = stream;
  entry.path = path;
  return entry;
}

RtmpStreamBufferPtr Ring(const std::string& app, const std::string& stream) {
  return std::make_shared<RtmpStreamBuffer>(app, stream, "", false, 1, LiveRingSettings());
}

class DvrManagerTest : public ArchiveTest {
 protected:
  DvrManagerTest() { manager_.SetDvrRoot(root_); }

  DvrManager::SettingsMap Settings() {
    DvrManager::SettingsMap settings;
    DvrManager::LiveStreamMap live;
    uint64_t version = 0;
    manager_.GetSettingsIfChanged(version, settings, live);
    return settings;
  }
  // One reconciliation with its loads, as the DVR main thread runs it.
  void Reconcile() {
    DvrManager::ArchiveList to_load;
    manager_.LoadArchives(to_load);
    manager_.ReloadArchives(to_load, nullptr);
  }
  // An archive on disk under dir with one period (init segments only).
  void Record(const std::string& dir, const std::string& stream) {
    DvrArchive archive("live", stream, dir, dvrtest::Settings(1));
    ASSERT_TRUE(archive.LoadArchive());
    ASSERT_TRUE(StoreInits(archive, 1700000000000));
  }

  std::string root_ = dir_.File("dvr");
  DvrManager manager_;
};

TEST_F(DvrManagerTest, SettingsIntakeByHash) {
  EXPECT_TRUE(manager_.SetSettings("h1", {Entry("live", "a", "/x"), Entry("", "b"), Entry("live", "a", "/y")}));
  auto settings = Settings();
  ASSERT_EQ(settings.size(), 1u);  // the empty app is ignored
  EXPECT_EQ(settings["live/a"].path, "/y");  // the later entry wins

  // Same hash: refused whatever the list holds.
  EXPECT_FALSE(manager_.SetSettings("h1", {Entry("live", "c")}));
  EXPECT_EQ(Settings().count("live/c"), 0u);
  EXPECT_EQ(manager_.GetSettingsHash(), "h1");

  uint64_t version = 0;
  DvrManager::SettingsMap copied;
  DvrManager::LiveStreamMap live;
  EXPECT_TRUE(manager_.GetSettingsIfChanged(version, copied, live));
  EXPECT_EQ(version, manager_.GetVersion());
  // Still reported while no reconciliation has consumed the change.
  EXPECT_TRUE(manager_.GetSettingsIfChanged(version, copied, live));
  Reconcile();
  copied.clear();
  EXPECT_FALSE(manager_.GetSettingsIfChanged(version, copied, live));
  EXPECT_TRUE(copied.empty());
}

TEST_F(DvrManagerTest, PathsAreResolvedUnderTheDvrRoot) {
  struct Case {
    std::string stream, path, expected;
  };
  const Case cases[] = {
      {"", "", root_ + "/live"},                // application entry
      {"cam", "", root_ + "/live/cam"},         // stream entry
      {"s1", "ab", "ab"},                       // two characters stay
      {"s2", "./rec", "./rec"},                 // dot: relative to the working directory
      {"s3", "c:/rec", "c:/rec"},               // drive letter
      {"s4", "rec/cam", root_ + "/rec/cam"},    // relative: under the root
      {"s5", "/abs/cam", "/abs/cam"},           // absolute
  };
  std::vector<DvrStreamSettings> list;
  for (const Case& c : cases) list.push_back(Entry("live", c.stream, c.path));
  ASSERT_TRUE(manager_.SetSettings("paths", list));
  auto settings = Settings();
  for (const Case& c : cases) EXPECT_EQ(settings["live/" + c.stream].path, c.expected) << c.stream << " " << c.path;
}

TEST_F(DvrManagerTest, LiveStreamObserver) {
  auto first = Ring("live", "cam");
  auto second = Ring("live", "cam");
  const uint64_t start = manager_.GetVersion();
  manager_.OnStreamAdded(first);
  manager_.OnStreamAdded(second);  // republished before the old ring went
  manager_.OnStreamRemoved(first);
  EXPECT_EQ(manager_.GetVersion(), start + 3);

  uint64_t version = 0;
  DvrManager::SettingsMap settings;
  DvrManager::LiveStreamMap live;
  ASSERT_TRUE(manager_.GetSettingsIfChanged(version, settings, live));
  ASSERT_EQ(live.count("live/cam"), 1u);
  EXPECT_EQ(live["live/cam"], second);  // the newer ring stays

  manager_.OnStreamRemoved(second);
  ASSERT_TRUE(manager_.GetSettingsIfChanged(version, settings, live));
  EXPECT_TRUE(live.empty());
}

TEST_F(DvrManagerTest, CreateArchiveFromStreamOrApplicationEntry) {
  ASSERT_TRUE(manager_.SetSettings("c", {Entry("live", ""), Entry("live", "own", dir_.File("own"))}));
  EXPECT_EQ(manager_.CreateArchive("other", "cam"), nullptr);
  EXPECT_FALSE(manager_.HasArchive("other", "cam"));

  auto by_app = manager_.CreateArchive("live", "cam");
  ASSERT_NE(by_app, nullptr);
  EXPECT_EQ(by_app->GetPath(), root_ + "/live/cam");
  EXPECT_TRUE(by_app->IsReady());
  auto own = manager_.CreateArchive("live", "own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetPath(), dir_.File("own"));
  EXPECT_TRUE(manager_.HasArchive("live/cam"));
  EXPECT_EQ(manager_.GetArchive("live/own"), own);

  manager_.DropArchives();
  EXPECT_FALSE(manager_.HasArchive("live/cam"));
}

TEST_F(DvrManagerTest, ReconciliationWithSettingsAndDisk) {
  test::MainLog log(kLogDebug);
  const std::string app_dir = dir_.File("apps");
  Record(app_dir + "/a", "a");
  Record(app_dir + "/b", "b");
  Record(dir_.File("elsewhere"), "c");

  // The application entry finds a and b; the stream entry for a names its
  // own directory, so the directory listing leaves a alone.
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "", app_dir), Entry("live", "a", app_dir + "/a"),
                                         Entry("live", "c", dir_.File("elsewhere"))}));
  Reconcile();
  EXPECT_TRUE(manager_.AreArchivesLoaded());
  EXPECT_TRUE(manager_.HasArchive("live/a"));
  EXPECT_TRUE(manager_.HasArchive("live/b"));
  EXPECT_TRUE(manager_.HasArchive("live/c"));
  EXPECT_NE(log.Text().find("dvr archive stream='live/a' is already created"), std::string::npos);
  auto c = manager_.GetArchive("live/c");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->IsReady());
  EXPECT_EQ(c->GetPeriodCount(), 1u);

  // d wants c's directory while c is still named: d is skipped.
  ASSERT_TRUE(manager_.SetSettings("2", {Entry("live", "c", dir_.File("elsewhere")),
                                         Entry("live", "d", dir_.File("elsewhere"))}));
  Reconcile();
  EXPECT_TRUE(manager_.HasArchive("live/c"));
  EXPECT_FALSE(manager_.HasArchive("live/d"));
  EXPECT_NE(log.Text().find("dvr archive stream='live/c' is already loaded from path='" + dir_.File("elsewhere")),
            std::string::npos);
  // a and b lost their entries.
  EXPECT_FALSE(manager_.HasArchive("live/a"));
  EXPECT_FALSE(manager_.HasArchive("live/b"));
  EXPECT_NE(log.Text().find("dropping dvr archive='live/a'"), std::string::npos);

  // Once c is no longer named, d takes the directory over with its content.
  ASSERT_TRUE(manager_.SetSettings("3", {Entry("live", "d", dir_.File("elsewhere"))}));
  Reconcile();
  EXPECT_FALSE(manager_.HasArchive("live/c"));
  auto d = manager_.GetArchive("live/d");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->IsReady());
  EXPECT_EQ(d->GetPeriodCount(), 1u);
}

TEST_F(DvrManagerTest, MissingDirectoryGivesNoArchives) {
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "", dir_.File("nowhere"))}));
  Reconcile();
  EXPECT_TRUE(manager_.AreArchivesLoaded());
  std::string out;
  manager_.WriteStreamsJson(out, false, false, {}, 0, 0, 0);
  EXPECT_EQ(out, "[]");
}

TEST_F(DvrManagerTest, InterruptedReloadLeavesArchivesNotReady) {
  Record(dir_.File("apps") + "/a", "a");
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "", dir_.File("apps"))}));
  DvrManager::ArchiveList to_load;
  manager_.LoadArchives(to_load);
  ASSERT_EQ(to_load.size(), 1u);
  manager_.ReloadArchives(to_load, [] { return true; });
  EXPECT_FALSE(manager_.AreArchivesLoaded());
  EXPECT_FALSE(to_load[0]->IsReady());
  std::string out = "x";
  manager_.WriteStreamsJson(out, false, false, {}, 0, 0, 0);
  EXPECT_EQ(out, "");  // still loading: nothing to report
  // A not-ready archive answers the deletions with 1 and lookups as missing.
  EXPECT_EQ(manager_.DeleteArchiveContent("live/a", 0, 0, 0), 1);
  std::string attributes, iframes;
  uint64_t bandwidth = 0;
  EXPECT_FALSE(manager_.GetVariantStreamInf("live/a", 0, attributes, iframes, bandwidth, ""));
}

TEST_F(DvrManagerTest, StatusArrayBeforeAndAfterLoading) {
  std::string out = "x";
  manager_.WriteStreamsJson(out, false, false, {}, 0, 0, 0);
  EXPECT_EQ(out, "");  // never reconciled
  manager_.WriteTimelineJson(out, {});
  EXPECT_EQ(out, "");

  Record(dir_.File("apps") + "/a", "a");
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "", dir_.File("apps")), Entry("live", "empty")}));
  Reconcile();
  ASSERT_NE(manager_.CreateArchive("live", "empty"), nullptr);  // no period: not reported
  manager_.WriteStreamsJson(out, true, true, {}, 0, 0, 0);
  json_object* array = json_tokener_parse(out.c_str());
  ASSERT_NE(array, nullptr) << out;
  ASSERT_EQ(json_object_array_length(array), 1u) << out;
  json_object* element = json_object_array_get_idx(array, 0);
  json_object* stream = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(element, "stream", &stream));
  EXPECT_STREQ(json_object_get_string(stream), "live/a");
  EXPECT_TRUE(json_object_object_get_ex(element, "space_available", nullptr));
  json_object_put(array);

  manager_.WriteStreamsJson(out, false, false, {"live/empty", "live/none"}, 0, 0, 0);
  EXPECT_EQ(out, "");  // asked-for keys with nothing reportable
  manager_.WriteTimelineJson(out, {"live/a"});
  EXPECT_EQ(out.front(), '[');
  EXPECT_NE(out.find("\"timeline\":["), std::string::npos) << out;
}

TEST_F(DvrManagerTest, DeleteArchiveContentKeyForms) {
  test::MainLog log(kLogDebug);
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "cam")}));
  ASSERT_NE(manager_.CreateArchive("live", "cam"), nullptr);
  struct Case {
    std::string key;
    int expected;
    const char* log;
  };
  const Case cases[] = {
      {"livecam", 0, "invalid dvr archive stream='livecam' to delete"},
      {"live/", 0, "invalid dvr archive stream='live/' to delete"},
      {"live/cam/x", 0, "invalid dvr archive stream='live/cam/x' to delete"},
      {"live/other", 0, "dvr archive stream='live/other' not found"},
      {" live/cam", 0, "dvr archive stream=' live/cam' not found"},  // looked up as passed
      {"live/cam", 2, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager_.DeleteArchiveContent(c.key, 0, 0, 0), c.expected) << c.key;
    if (c.log) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.log;
    }
  }
}

TEST_F(DvrManagerTest, QueuedDeletionEmptiesTheArchive) {
  Record(dir_.File("apps") + "/a", "a");
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "", dir_.File("apps"))}));
  Reconcile();
  auto archive = manager_.GetArchive("live/a");
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(archive->GetPeriodCount(), 1u);
  manager_.QueueArchiveDeletion("live/a");
  manager_.QueueArchiveDeletion("live/gone");  // dropped silently
  manager_.RunQueuedDeletions();
  EXPECT_EQ(archive->GetPeriodCount(), 0u);
  EXPECT_TRUE(manager_.HasArchive("live/a"));
  manager_.DeleteOutdatedContent();  // no rule set: nothing happens, nothing breaks
}

// 3000 reportable archives: the panel report stops at 2500, and a deletion
// through the management API makes the next panel report a full one, once.
TEST_F(DvrManagerTest, PanelReportLimitAndFullReport) {
  const std::string apps = dir_.File("many");
  constexpr int kArchives = 3000;
  {
    // One period each; init segments are enough for that.
    for (int i = 0; i < kArchives; ++i) Record(apps + "/s" + std::to_string(i), "s" + std::to_string(i));
  }
  ASSERT_TRUE(manager_.SetSettings("1", {Entry("live", "", apps)}));
  Reconcile();

  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  };
  std::string out;
  manager_.WriteStreamsJson(out, false, false, {}, 0, 0, 0);
  EXPECT_EQ(count(out, "\"stream\":"), size_t(kArchives));
  manager_.WriteStreamsJson(out, false, false, {}, 2500, 0, 0);
  EXPECT_EQ(count(out, "\"stream\":"), 2500u);

  // Far in the future: unchanged archives are reported by name only.
  const uint64_t later = 4000000000;
  manager_.WritePanelStreamsJson(out, later);
  EXPECT_EQ(count(out, "\"stream\":"), 2500u);
  EXPECT_EQ(count(out, "\"size\":"), 0u);

  EXPECT_EQ(manager_.DeleteArchiveContent("live/s1", 1000, 0, 0), 2);
  manager_.WritePanelStreamsJson(out, later);
  EXPECT_EQ(count(out, "\"size\":"), 2500u);  // full
  manager_.WritePanelStreamsJson(out, later);
  EXPECT_EQ(count(out, "\"size\":"), 0u);  // once
}

// The member parses back, a hash with quotes and backslashes included, and
// every value carries the panel's units.
TEST_F(DvrManagerTest, SettingsMemberRoundTrips) {
  DvrStreamSettings entry = Entry("live", "cam", "/rec/\"cam\"");
  entry.max_size = 3 * 1048576 + 5;
  entry.cleanup_older_than = 7200 + 59;
  entry.priority = -2;
  entry.jpg_thumbnails = true;
  const std::string hash = "h\"},\"DvrSettings\":{\"hash\":\"x\\";
  ASSERT_TRUE(manager_.SetSettings(hash, {entry, Entry("live", "")}));
  std::ostringstream out;
  manager_.WriteSettingsJson(out);
  EXPECT_EQ(out.str().find_first_of(" \n\t"), std::string::npos) << out.str();
  const std::string text = "{" + out.str() + "}";
  json_object* root = json_tokener_parse(text.c_str());
  ASSERT_NE(root, nullptr) << text;
  EXPECT_EQ(json_object_object_length(root), 1);
  json_object* section = json_object_object_get(root, "DvrSettings");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(json_object_get_string(json_object_object_get(section, "hash")), hash);
  json_object* list = json_object_object_get(section, "settings");
  ASSERT_EQ(json_object_array_length(list), 2u);
  // Key order: "live/" before "live/cam".
  json_object* app = json_object_array_get_idx(list, 0);
  EXPECT_EQ(json_object_object_length(app), 25);
  EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(app, "path"))), root_ + "/live");
  EXPECT_EQ(json_object_get_int(json_object_object_get(app, "max_file_size")), 64);
  EXPECT_EQ(json_object_get_int(json_object_object_get(app, "segment_duration")), 6);
  json_object* cam = json_object_array_get_idx(list, 1);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(cam, "path")), "/rec/\"cam\"");
  EXPECT_EQ(json_object_get_int(json_object_object_get(cam, "max_size")), 3);
  EXPECT_EQ(json_object_get_int(json_object_object_get(cam, "cleanup_older_than")), 2);
  EXPECT_EQ(json_object_get_int(json_object_object_get(cam, "priority")), -2);
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(cam, "jpg_thumbnails")));
  json_object_put(root);

  std::ostringstream plain;
  DvrManager other;
  ASSERT_TRUE(other.SetSettings("d1", {}));
  other.WriteSettingsJson(plain);
  EXPECT_EQ(plain.str(), "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[]}");
}

// The status object of one archive.
TEST_F(ArchiveTest, TimelineJson) {
  auto archive = Open(dvrtest::Settings(1));
  ASSERT_TRUE(StoreInits(*archive, 1700000000000));
  ASSERT_TRUE(StoreVideo(*archive, 1700000000000, 0, 6000, 0));
  ASSERT_TRUE(StoreVideo(*archive, 1700000006000, 6000, 6000, 1));
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, 1700000100000));
  ASSERT_TRUE(StoreVideo(*archive, 1700000100000, 0, 6000, 0));

  const std::string full = archive->GetTimelineJson(false, true, 0, 0);
  json_object* root = json_tokener_parse(full.c_str());
  ASSERT_NE(root, nullptr) << full;
  EXPECT_STREQ(json_object_get_string(json_object_object_get(root, "stream")), "app/stream");
  EXPECT_EQ(json_object_get_int(json_object_object_get(root, "periods")), 2);
  EXPECT_EQ(json_object_get_int(json_object_object_get(root, "duration")), 18);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(root, "resolution")), "160x90");
  EXPECT_TRUE(json_object_object_get_ex(root, "vcodec", nullptr));
  EXPECT_TRUE(json_object_object_get_ex(root, "acodec", nullptr));
  EXPECT_TRUE(json_object_object_get_ex(root, "bandwidth", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(root, "space_available", nullptr));
  json_object* timeline = json_object_object_get(root, "timeline");
  ASSERT_EQ(json_object_array_length(timeline), 2u) << full;
  json_object_put(root);
  // Keys in their order, compact.
  const char* order[] = {"\"stream\"", "\"size\"", "\"duration\"", "\"periods\"", "\"path\"",
                         "\"vcodec\"", "\"resolution\"", "\"acodec\"", "\"bandwidth\"", "\"timeline\""};
  size_t last = 0;
  for (const char* key : order) {
    const size_t at = full.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  EXPECT_EQ(full.find(' '), std::string::npos);

  const std::string newest = archive->GetTimelineJson(false, true, 0, 1);
  EXPECT_EQ(newest.find("1700000000"), std::string::npos) << newest;
  EXPECT_NE(newest.find("\"start\":1700000100"), std::string::npos) << newest;
  // Unchanged since: the name only.
  EXPECT_EQ(archive->GetTimelineJson(true, true, now_ + 10, 0), "{\"stream\":\"app\\/stream\"}");
}

}  // namespace

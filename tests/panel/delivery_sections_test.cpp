// The ingest, delivery and re-publishing sections of the settings reply as
// the processor applies them: cameras and streams without their hash,
// pulls, the RTSP/Icecast/RTMP listen interfaces, the live settings, the
// re-publish and HLS push rules, the Icecast header values of each stream
// and "ManagedTasks"; then one reply carrying all of them written to the
// rules file and read back into fresh owners.
#include <json-c/json.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "icecast/icecast_http_live_manager.h"
#include "icecast/icecast_manager.h"
#include "live/hls_publish_manager.h"
#include "live/live_publish_manager.h"
#include "live/live_pull_manager.h"
#include "panel/mpegts_sections.h"
#include "panel/settings_test_support.h"
#include "rtsp/rtsp_manager.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& members) {
  return R"({"SyncResponse":{"status":"success",)" + members + "}}";
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::vector<UDPCameraInfo> InstalledCameras(const Mpeg2TsCameraManager& cameras) {
  std::vector<UDPCameraInfo> list;
  std::string hash = "-never-";
  cameras.GetCamerasByProtocol(list, hash, ~0, 0, 1);
  return list;
}

RtmpInterfaceList Interfaces(const ServerInterfacesManager& owner) {
  RtmpInterfaceList list;
  std::string hash;
  owner.GetInterfacesIfChanged("-never-", list, hash);
  return list;
}

// The HLS push rule of that id.
HlsPublishRouteConfig HlsRule(const std::string& id) {
  for (const auto& [key, rule] : HlsPublishManager::Instance().GetRules()) {
    if (rule.id == id) return rule;
  }
  ADD_FAILURE() << "no HLS push rule " << id;
  return {};
}

// Every process-wide owner of these sections back to its start, so a
// second apply in the same process meets fresh owners.
void ResetProcessOwners() {
  RtspManager::Instance().SetInterfaces("", {});
  IcecastManager::Instance().SetInterfaces("", {});
  GetRtmpPublishManager().Reset();
  GetRtspPublishManager().Reset();
  HlsPublishManager::Instance().Reset();
  LivePullManager::Instance().Reset();
  IcecastHttpLiveManager::Instance().ResetStreamSettings();
}

TEST(IngestSections, CameraStreamAndPullEdges) {
  Directories dirs;
  Owners owners;
  // Cameras without a hash of their own are read and dropped.
  ASSERT_TRUE(owners.Apply(Reply(R"("CamerasHash":"","Cameras":[{"id":"c1","protocol":"udp","ip":"127.0.0.1",)"
                                 R"("port":5000}],"StreamsHash":"","Streams":[{"id":"s"}])"),
                           true));
  EXPECT_TRUE(InstalledCameras(owners.cameras).empty());
  EXPECT_EQ(owners.cameras.GetCamerasHash(), "");
  EXPECT_EQ(owners.mpegts_streams.GetStreamsHash(), "");
  EXPECT_FALSE(dirs.HasRulesFile());

  ASSERT_TRUE(owners.Apply(
      Reply(R"("CamerasHash":"c","Cameras":[{"id":"c1","protocol":"SRT","parameters":[{"name":"latency","value":""},)"
            R"({"name":"passphrase","value":"0123456789"}],"fallback_urls":["u1",{"url":"u2","protocol":"hls"},)"
            R"({"protocol":"hls"},5]}],)"
            R"("StreamsHash":"s","Streams":[{"id":"s1","app":"live","stream":"a","video":{"pid":256}}],)"
            R"("LivePullSettings":{"hash":"l","streams":[{"id":"r","protocol":"rtmp","url":"rtmp://h/a"},)"
            R"({"id":"p","protocol":"RTSP","url":"a","urls":["b","c"],"RtspSettings":{"mode":"TCP"}},)"
            R"({"id":"q","protocol":"RTMP","url":"x","RtspSettings":3}]})"),
      true));
  const std::vector<UDPCameraInfo> cameras = InstalledCameras(owners.cameras);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].protocol, 1) << "protocol texts are compared in lower case";
  EXPECT_EQ(cameras[0].parameters.count("latency"), 0u);
  EXPECT_EQ(cameras[0].parameters.at("passphrase"), "0123456789");
  ASSERT_EQ(cameras[0].fallback_urls.size(), 2u);
  EXPECT_EQ(cameras[0].fallback_urls[0].url, "u1");
  EXPECT_EQ(cameras[0].fallback_urls[0].protocol, 0);
  EXPECT_EQ(cameras[0].fallback_urls[1].url, "u2");
  EXPECT_EQ(cameras[0].fallback_urls[1].protocol, 4);

  auto stream = owners.mpegts_streams.FindStream("s1");
  ASSERT_NE(stream, nullptr);
  const Mpeg2tsStreamSettings& entry = stream->GetSettings();
  EXPECT_EQ(entry.video_cam, "");
  EXPECT_EQ(entry.video_pid, 0);
  EXPECT_EQ(entry.video_index, -1);

  // The rtmp entry (protocol 0) is dropped; the pull keeps url and urls in
  // key order; a non-object "RtspSettings" is logged, its entry kept.
  std::ostringstream pulls;
  LivePullManager::Instance().ToJson(pulls);
  EXPECT_EQ(pulls.str().find(R"("id":"r")"), std::string::npos) << pulls.str();
  EXPECT_NE(pulls.str().find(R"("id":"p","protocol":"RTSP","urls":["a","b","c"])"), std::string::npos);
  EXPECT_NE(pulls.str().find(R"("mode":"TCP")"), std::string::npos);
  EXPECT_NE(pulls.str().find(R"("id":"q")"), std::string::npos);
  EXPECT_NE(dirs.Log().find("invalid json object type=3\n"), std::string::npos);
}

// "LivePullSettings" has no hash guard: the same hash with other entries
// replaces them.
TEST(IngestSections, PullsFollowEverySection) {
  Directories dirs;
  Owners owners;
  for (const char* id : {"first", "second"}) {
    ASSERT_TRUE(owners.Apply(Reply(std::string(R"("LivePullSettings":{"hash":"same","streams":[{"id":")") + id +
                                   R"(","protocol":"RTMP","url":"rtmp://h/a"}]})"),
                             true));
    std::ostringstream pulls;
    LivePullManager::Instance().ToJson(pulls);
    EXPECT_NE(pulls.str().find(std::string("\"id\":\"") + id + "\""), std::string::npos) << pulls.str();
  }
}

TEST(DeliverySections, InterfaceEdges) {
  Directories dirs;
  Owners owners;
  const std::string list =
      R"([{"ip":"127.0.0.1","port":65535},{"ip":"","port":1935},{"ip":"*","port":1935,"ssl":true},)"
      R"({"ip":"h","port":0},{"ip":"h","port":-1},{"ip":"h"},7])";
  ASSERT_TRUE(owners.Apply(Reply(R"("RtmpSettings":{"hash":"m","interfaces":)" + list + "},"
                                 R"("RtspSettings":{"hash":"r","interfaces":)" + list + "},"
                                 R"("IcecastSettings":{"hash":"i","interfaces":)" + list + "}"),
                           true));
  const RtmpInterfaceList rtmp = owners.Interfaces();
  ASSERT_EQ(rtmp.size(), 1u);
  EXPECT_EQ(rtmp[0], (RtmpInterface{"*", 1935, true}));
  // "ssl" belongs to RTMP alone.
  for (const ServerInterfacesManager* owner : {&RtspManager::Instance(), &IcecastManager::Instance()}) {
    SCOPED_TRACE(owner->GetSectionName());
    const RtmpInterfaceList taken = Interfaces(*owner);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (RtmpInterface{"*", 1935, false}));
  }
  EXPECT_EQ(IcecastManager::Instance().GetHash(), "i");
  EXPECT_EQ(Count(dirs.Log(), "invalid json object type=3\n"), 3u) << "the number element, once per section";
  EXPECT_NE(dirs.RulesFile().find(R"("RtspSettings":{"hash":"r","interfaces":[{"ip":"*","port":1935}]},)"
                                  R"("IcecastSettings":{"hash":"i","interfaces":[{"ip":"*","port":1935}]},)"
                                  R"("LivePullSettings")"),
            std::string::npos)
      << dirs.RulesFile();

  // The same hash with other contents changes nothing, unless forced.
  ASSERT_TRUE(owners.Apply(Reply(R"("IcecastSettings":{"hash":"i","interfaces":[]})"), false));
  EXPECT_EQ(Interfaces(IcecastManager::Instance()).size(), 1u);
  ASSERT_TRUE(owners.Apply(Reply(R"("IcecastSettings":{"hash":"i","interfaces":[]})"), false, true));
  EXPECT_TRUE(Interfaces(IcecastManager::Instance()).empty());
  EXPECT_NE(IcecastManager::Instance().GetHash(), "i");

  // Not an object: logged, the owner keeps what it has.
  const std::string kept = IcecastManager::Instance().GetHash();
  ASSERT_TRUE(owners.Apply(Reply(R"("IcecastSettings":[{"ip":"*","port":80}])"), false));
  EXPECT_EQ(IcecastManager::Instance().GetHash(), kept);
  EXPECT_NE(dirs.Log().find("invalid json object type=5\n"), std::string::npos);
}

TEST(DeliverySections, RtmpSettingsEdges) {
  Directories dirs;
  Owners owners;
  struct Case {
    const char* members;  // of the "RtmpSettings" object, after its hash
    uint64_t chunk_count;
    uint32_t dash_template;
    uint32_t protocols;
  };
  const Case cases[] = {
      {R"("chunk_count":0)", 4, kDashTemplateTime, 0},
      {R"("chunk_count":2000)", 4, kDashTemplateTime, 0},
      {R"("chunk_count":1024)", 1024, kDashTemplateTime, 0},
      {R"("dash_template":"number")", 4, kDashTemplateTime, 0},
      {R"("dash_template":"NUMBER")", 4, kDashTemplateNumber, 0},
      {R"("protocols":["HLS","DASH","FOO"])", 4, kDashTemplateTime, 0x101},
  };
  int hash = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    ASSERT_TRUE(owners.Apply(
        Reply(R"("RtmpSettings":{"hash":"h)" + std::to_string(++hash) + "\"," + c.members + "}"), false));
    LiveStreamSettings settings;
    owners.live_streams.GetAppSettings("", settings);
    EXPECT_EQ(settings.chunk_count, c.chunk_count);
    EXPECT_EQ(settings.dash_template, c.dash_template);
    EXPECT_EQ(settings.protocols, c.protocols);
  }

  // A key that is not an object still switches interleaving on (with its
  // default values) and is logged.
  ASSERT_TRUE(owners.Apply(Reply(R"("RtmpSettings":{"hash":"i","InterleavedCompensation":5})"), false));
  LiveStreamSettings settings;
  owners.live_streams.GetAppSettings("", settings);
  EXPECT_TRUE(settings.interleaving.enabled);
  EXPECT_EQ(settings.interleaving, InterleavedCompensation{.enabled = true});
  EXPECT_NE(dirs.Log().find("invalid json object type=3\n"), std::string::npos);

  // An unchanged hash leaves everything, even with other contents.
  ASSERT_TRUE(owners.Apply(Reply(R"("RtmpSettings":{"hash":"i","protocols":["RTMP"]})"), false));
  EXPECT_EQ(owners.Protocols(""), 0u);
  ASSERT_TRUE(owners.Apply(Reply(R"("RtmpSettings":{"hash":"i","protocols":["RTMP"]})"), false, true));
  EXPECT_EQ(owners.Protocols(""), 0x20u);

  // A variant without "stream" and a group without "app" are dropped.
  ASSERT_TRUE(owners.Apply(Reply(R"("RtmpSettings":{"hash":"a","abr":[)"
                                 R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"hi"},{"app":"live"}]},)"
                                 R"({"stream":"x","streams":[{"app":"live","stream":"lo"}]}]})"),
                           false));
  const auto groups = owners.live_streams.GetAbrSettings().GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  const AbrGroup& group = groups.begin()->second;
  EXPECT_EQ(group.app, "live");
  ASSERT_EQ(group.streams.size(), 1u);
  EXPECT_EQ(group.streams.begin()->first, "live/hi");
}

TEST(RepublishSections, RuleFilteringAndHash) {
  Directories dirs;
  Owners owners;
  const std::string rule = R"({"id":"a","src_app":"live","dest_addr":"127.0.0.1","dest_port":1935})";
  ASSERT_TRUE(owners.Apply(
      Reply(R"("RtmpPublishSettings":{"hash":"p","settings":[)" + rule + "," + rule + R"(,null,)"
            R"({"id":"b","src_app":"live","dest_addr":"127.0.0.1","dest_port":65535}]},)"
            R"("HlsPublishSettings":{"hash":"h","settings":[{"id":"h1","app":"live","stream":"s","url":"http://x/p"},)"
            R"({"id":"h2","app":"live","stream":"s"},null,{"id":"h3","rid":"r","app":"live","stream":"t","url":"u"},)"
            R"({"id":"h3","rid":"later","app":"live","stream":"t","url":"u"}]})"),
      true));
  std::ostringstream rtmp;
  GetRtmpPublishManager().ToJson(rtmp);
  EXPECT_EQ(Count(rtmp.str(), R"("id":)"), 1u) << rtmp.str();
  EXPECT_EQ(GetRtmpPublishManager().GetHash(), "p");
  auto rules = HlsPublishManager::Instance().GetRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.begin()->first, "h1/live/s/http://x/p");
  EXPECT_EQ(HlsRule("h1").url, "http://x/p");
  EXPECT_EQ(HlsRule("h3").rid, "r") << "of two rules with one identity the first stays";
  EXPECT_EQ(HlsPublishManager::Instance().GetHash(), "h");
  EXPECT_NE(dirs.RulesFile().find(R"("RtspPublishSettings":{"hash":"","settings":[]},"HlsPublishSettings":{"hash":"h",)"
                                  R"("settings":[{"id":"h1","rid":"","app":"live","stream":"s","url":"http:\/\/x\/p"},)"),
            std::string::npos)
      << dirs.RulesFile();

  // The same hash with other rules: nothing, unless forced.
  const std::string empty_hls = R"("HlsPublishSettings":{"hash":"h","settings":[]})";
  ASSERT_TRUE(owners.Apply(Reply(empty_hls), false));
  EXPECT_EQ(HlsPublishManager::Instance().GetRules().size(), 2u);
  ASSERT_TRUE(owners.Apply(Reply(empty_hls), false, true));
  EXPECT_TRUE(HlsPublishManager::Instance().GetRules().empty());
  // An empty list with a new hash empties the rules.
  ASSERT_TRUE(owners.Apply(Reply(R"("RtmpPublishSettings":{"hash":"q","settings":[]})"), false));
  std::ostringstream emptied;
  GetRtmpPublishManager().ToJson(emptied);
  EXPECT_EQ(emptied.str(), R"("RtmpPublishSettings":{"hash":"q","settings":[]})");
}

std::string IcecastSection(const std::string& hash, const std::string& settings) {
  return R"("IcecastStreamSettings":{"hash":")" + hash + R"(","settings":)" + settings + "}";
}

TEST(IcecastStreamSettings, ParamReading) {
  Directories dirs;
  Owners owners;
  const std::string settings =
      R"([{"stream_name":"live/a","params":[{"name":"icy-pub","value":"1"},{"name":"icy-private","value":"x"},)"
      R"({"name":"icy-name","value":""},{"name":"ICY-GENRE","value":"jazz"},{"name":"icy-br","value":"128"},)"
      R"({"name":"icy-url","value":"http://a"},{"name":"","value":"v"},null,5]},)"
      R"({"stream_name":"live/b","params":[{"name":"icy-genre","value":"rock"},{"name":"icy-name","value":"B"}]},)"
      R"({"stream_name":"live/b","params":[{"name":"icy-description","value":"later"},{"name":"icy-pub","value":"7z"}]},)"
      R"({"params":[{"name":"icy-name","value":"nameless"}]},null,"x"])";
  ASSERT_TRUE(owners.Apply(Reply(IcecastSection("s1", settings)), true));
  IcecastHttpLiveManager& icecast = IcecastHttpLiveManager::Instance();
  EXPECT_EQ(icecast.GetStreamSettingsHash(), "s1");
  const auto streams = icecast.GetPanelStreamSettings();
  ASSERT_EQ(streams.size(), 2u);
  const IcecastStreamInfo& a = streams.at("live/a");
  EXPECT_EQ(a.public_flag, 1);
  EXPECT_EQ(a.private_flag, 0) << "text without a leading number reads as 0";
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(a.genre, "") << "upper-case names are ignored";
  EXPECT_EQ(a.bitrate, "128");
  EXPECT_EQ(a.url, "http://a");
  const IcecastStreamInfo& b = streams.at("live/b");
  EXPECT_EQ(b.genre, "") << "the later element replaces the earlier whole";
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.description, "later");
  EXPECT_EQ(b.public_flag, 7);
  EXPECT_EQ(b.private_flag, -1);
  EXPECT_EQ(Count(dirs.Log(), "invalid json object type=3\n"), 1u);
  EXPECT_EQ(Count(dirs.Log(), "invalid json object type=6\n"), 1u);
  EXPECT_EQ(Count(dirs.Log(), "invalid json object type=0\n"), 0u) << "nulls are skipped quietly";
  EXPECT_NE(dirs.RulesFile().find(
                R"("IcecastStreamSettings":{"hash":"s1","settings":[{"stream_name":"live\/a","params":[)"
                R"({"name":"icy-br","value":"128"},{"name":"icy-private","value":"0"},{"name":"icy-pub","value":"1"},)"
                R"({"name":"icy-url","value":"http:\/\/a"}]},{"stream_name":"live\/b","params":[)"
                R"({"name":"icy-description","value":"later"},{"name":"icy-pub","value":"7"}]}]},)"),
            std::string::npos)
      << dirs.RulesFile();
}

TEST(IcecastStreamSettings, HashGuardAndForcedReload) {
  Directories dirs;
  Owners owners;
  IcecastHttpLiveManager& icecast = IcecastHttpLiveManager::Instance();
  const std::string one = R"([{"stream_name":"live/a","params":[{"name":"icy-name","value":"One"}]}])";
  const std::string two = R"([{"stream_name":"live/a","params":[{"name":"icy-name","value":"Two"}]}])";
  ASSERT_TRUE(owners.Apply(Reply(IcecastSection("h", one)), true));
  test::WriteFile(dirs.File("rules.conf"), "kept");
  // Unchanged hash: no call and no change, so the file stays.
  ASSERT_TRUE(owners.Apply(Reply(IcecastSection("h", two)), true));
  EXPECT_EQ(icecast.GetPanelStreamSettings().at("live/a").name, "One");
  EXPECT_EQ(dirs.RulesFile(), "kept");
  ASSERT_TRUE(owners.Apply(Reply(IcecastSection("h", two)), false, true));
  EXPECT_EQ(icecast.GetPanelStreamSettings().at("live/a").name, "Two");
  EXPECT_NE(icecast.GetStreamSettingsHash(), "h");

  // Not an object, or "settings" not an array.
  const std::string before = icecast.GetStreamSettingsHash();
  ASSERT_TRUE(owners.Apply(Reply(R"("IcecastStreamSettings":[1])"), false));
  EXPECT_EQ(icecast.GetStreamSettingsHash(), before);
  EXPECT_NE(dirs.Log().find("invalid json object type=5\n"), std::string::npos);
  ASSERT_TRUE(owners.Apply(Reply(R"("IcecastStreamSettings":{"hash":"n","settings":"x"})"), false));
  EXPECT_EQ(icecast.GetStreamSettingsHash(), "n");
  EXPECT_TRUE(icecast.GetPanelStreamSettings().empty());
}

// Each value becomes a header line of every listener's response: control
// bytes are dropped (one log line per section) and the stream's own
// description gives way to the panel's values where those were given.
TEST(IcecastStreamSettings, ValuesCannotAddHeaderLines) {
  Directories dirs;
  Owners owners;
  IcecastHttpLiveManager& icecast = IcecastHttpLiveManager::Instance();
  IcecastStreamInfo own;
  own.bitrate = "56";
  own.name = "a";
  own.public_flag = 1;
  own.metadata_interval = 8192;
  icecast.SetStreamInfo("live", "a", own, "");
  ASSERT_TRUE(owners.Apply(
      Reply(IcecastSection("c", R"([{"stream_name":"live/a","params":[)"
                                R"({"name":"icy-name","value":"Evil\r\nSet-Cookie: x=1"},)"
                                R"({"name":"icy-genre","value":"\u0001jazz\t\u007f"},{"name":"icy-private","value":"1"}]},)"
                                R"({"stream_name":"live/b","params":[{"name":"icy-url","value":"\nhttp://b"}]}])")),
      true));
  EXPECT_EQ(Count(dirs.Log(), "control bytes dropped"), 1u) << dirs.Log();
  IcecastStreamInfo seen;
  ASSERT_EQ(icecast.GetStreamSettings("live/a", seen), 1);
  EXPECT_EQ(seen.name, "EvilSet-Cookie: x=1");
  EXPECT_EQ(seen.genre, "jazz");
  EXPECT_EQ(seen.private_flag, 1);
  EXPECT_EQ(seen.public_flag, 1) << "not given by the panel: the stream's own";
  EXPECT_EQ(seen.bitrate, "56");
  EXPECT_EQ(seen.metadata_interval, 8192u);
  // A stream without an Icecast output of its own is not announced.
  EXPECT_EQ(icecast.GetStreamSettings("live/b", seen), 0);
  // Straight calls to the setter are cleaned as well.
  IcecastStreamInfo direct;
  direct.description = "x\r\ny";
  icecast.SetStreamSettings("d", {{"live/a", direct}});
  ASSERT_EQ(icecast.GetStreamSettings("live/a", seen), 1);
  EXPECT_EQ(seen.description, "xy");
  EXPECT_EQ(seen.name, "a");
}

TEST(ManagedTasks, RecognisedAndLeftAlone) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Directories dirs;
    std::istringstream conf(std::string("enable_tasks = ") + (enabled ? "true" : "false") + "\n");
    ASSERT_EQ(LoadConfigFile(conf, GetConfig()), 0);
    ASSERT_EQ(GetConfig().GetEnableTasks(), enabled);
    Owners owners;
    const size_t before = dirs.Log().size();
    ASSERT_TRUE(owners.Apply(Reply(R"("ManagedTasks":[{"id":"t","cmd":"x"}],"TasksHash":"1")"), true));
    ASSERT_TRUE(owners.Apply(Reply(R"("ManagedTasks":"x")"), true));
    // Only the debug lines of the replies themselves.
    const std::string added = dirs.Log().substr(before);
    EXPECT_EQ(Count(added, "\n"), Count(added, "parsing json=")) << added;
    EXPECT_FALSE(dirs.HasRulesFile());
    EXPECT_EQ(owners.processor.BuildRulesJson(owners.managers).find("ManagedTasks"), std::string::npos);
  }
}

// One reply with every section of this group, "quotes" in an id, a URL and
// an Icecast name: the rebuilt file keeps the members in order, parses, and
// read back into fresh owners rebuilds the same bytes.
TEST(DeliverySections, EveryMemberRoundTrips) {
  Directories dirs;
  const std::string reply = Reply(
      R"("CamerasHash":"c","Cameras":[{"id":"c\"1","protocol":"udp","ip":"127.0.0.1","port":5000}],)"
      R"("StreamsHash":"s","Streams":[{"id":"s1","app":"live","stream":"a","video":{"cam":"c\"1","pid":256}}],)"
      R"("RtspSettings":{"hash":"r","interfaces":[{"ip":"127.0.0.1","port":8554}]},)"
      R"("IcecastSettings":{"hash":"i","interfaces":[{"ip":"*","port":8000}]},)"
      R"("RtmpSettings":{"hash":"m","interfaces":[{"ip":"127.0.0.1","port":1935}],"protocols":["HLS","RTMP"]},)"
      R"("RtmpPublishSettings":{"hash":"p","settings":[{"id":"p\"1","src_app":"live","dest_addr":"127.0.0.1",)"
      R"("dest_port":1936,"dest_app":"a\\b"}]},)"
      R"("RtspPublishSettings":{"hash":"q","settings":[{"id":"q1","src_app":"live","dest_addr":"h","dest_port":554}]},)"
      R"("HlsPublishSettings":{"hash":"h","settings":[{"id":"h\"1","app":"live","stream":"s",)"
      R"("url":"http://x/p?a=\"b\""}]},)"
      R"("LivePullSettings":{"hash":"l","streams":[{"id":"l1","protocol":"RTSP","url":"rtsp://h/\"a\"",)"
      R"("urls":["rtsp://b"],"RtspSettings":{"mode":"HTTP","http_proxy":"p:3128"}}]},)"
      R"("ManagedTasks":[],)"
      R"("IcecastStreamSettings":{"hash":"n","settings":[{"stream_name":"live/\"a\"","params":[)"
      R"({"name":"icy-name","value":"Radio \"One\" \\ x"},{"name":"icy-pub","value":"1"}]}]})");
  std::string first;
  {
    Owners owners;
    ASSERT_TRUE(owners.Apply(reply, true));
    ASSERT_FALSE(owners.error);
    ASSERT_TRUE(dirs.HasRulesFile());
    const std::string file = dirs.RulesFile();
    first = file.substr(file.find('\n') + 1);
    EXPECT_EQ(first, owners.processor.BuildRulesJson(owners.managers));
  }
  json_object* parsed = json_tokener_parse(first.c_str());
  ASSERT_NE(parsed, nullptr) << first;
  json_object_put(parsed);
  const char* order[] = {"\"CamerasHash\":",         "\"StreamsHash\":",         "\"RtmpSettings\":",
                         "\"RtspSettings\":",        "\"IcecastSettings\":",     "\"LivePullSettings\":",
                         "\"RtmpPublishSettings\":", "\"RtspPublishSettings\":", "\"HlsPublishSettings\":",
                         "\"IcecastStreamSettings\":", "\"Cea608SettingsHash\":"};
  size_t last = 0;
  for (const char* key : order) {
    const size_t at = first.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << first;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(first.find(R"("stream_name":"live\/\"a\"","params":[{"name":"icy-name","value":"Radio \"One\" \\ x"})"),
            std::string::npos)
      << first;

  ResetProcessOwners();
  Owners fresh;
  ASSERT_TRUE(fresh.Apply(first, false));
  ASSERT_FALSE(fresh.error);
  EXPECT_EQ(fresh.processor.BuildRulesJson(fresh.managers), first);
  EXPECT_EQ(HlsRule("h\"1").url, "http://x/p?a=\"b\"");
}

}  // namespace

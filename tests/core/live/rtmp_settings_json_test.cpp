// The "RtmpSettings" section: a fixture through the reader and the writer,
// compared with a golden text; what the reader accepts and refuses; the
// hash rule; the management API form.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/base/json_file_reader.h"
#include "core/base/json_values.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

const std::string kFixtures = std::string(TARVEX_SOURCE_DIR) + "/tests/core/live/fixtures/";

// A parsed JSON text, released with the holder.
class Json {
 public:
  explicit Json(const std::string& text) : root_(ParseJsonText(text)) {}
  json_object* get() const { return root_.get(); }
  json_object* Member(const char* key) const { return Utils::JsonMember(root_.get(), key); }

 private:
  JsonObjectPtr root_;
};

std::string Write(const LiveStreamManager& registry, RtmpSettingsForm form = RtmpSettingsForm::kRulesFile) {
  std::ostringstream out;
  registry.WriteRtmpSettingsJson(out, form);
  return out.str();
}

bool JsonToolAccepts(const std::string& text) {
  test::TempDir dir;
  const std::string path = dir.File("settings.json");
  test::WriteFile(path, text);
  return test::Run("/bin/sh", {"-c", "python3 -m json.tool '" + path + "' > /dev/null"}).exit_code == 0;
}

TEST(RtmpSettingsJson, FixtureThroughReaderAndWriter) {
  test::MainLog log;
  const std::string text = test::ReadFile(kFixtures + "rtmp_settings.json");
  Json section(text);
  ASSERT_NE(section.get(), nullptr);
  LiveStreamManager registry;
  ASSERT_TRUE(ApplyRtmpSettings(registry, section.get(), "", text));
  EXPECT_EQ(registry.GetRtmpSettingsHash(), "abc123");

  LiveStreamSettings global;
  registry.GetAppSettings("nowhere", global);
  EXPECT_EQ(global.protocols, LiveProtocolFlags::kHls | LiveProtocolFlags::kDash);
  EXPECT_EQ(global.chunk_count, 4u);  // 2000 is out of range
  EXPECT_EQ(global.dash_template, kDashTemplateTime);  // "number" is not "NUMBER"
  EXPECT_EQ(global.chunk_duration, 10u);
  EXPECT_TRUE(global.interleaving.enabled);
  LiveStreamSettings live;
  registry.GetAppSettings("live", live);
  EXPECT_EQ(live.protocols, LiveProtocolFlags::kHds | LiveProtocolFlags::kSmooth);
  EXPECT_EQ(live.chunk_duration, 6u);  // not the global 10
  EXPECT_EQ(live.chunk_count, 4u);     // 0 is out of range
  LiveStreamSettings news;
  registry.GetAppSettings("news", news);
  EXPECT_EQ(news.chunk_duration, 6u);  // 0 would divide by zero in the packager
  EXPECT_EQ(news.interleaving.max_queue_items, 100u);
  LiveStreamSettings late;
  registry.GetAppSettings("late", late);
  EXPECT_EQ(late.chunk_duration, 8u);  // the later element of the app wins

  const std::string logged = log.Text();
  EXPECT_NE(logged.find("invalid json object type=3\n{"), std::string::npos);  // the interface 5
  EXPECT_NE(logged.find("invalid json object type=6\n{"), std::string::npos);  // the app "bad"

  const std::string written = Write(registry);
  EXPECT_EQ(written, test::ReadFile(kFixtures + "rtmp_settings.golden"));
  EXPECT_TRUE(JsonToolAccepts("{" + written + "}"));

  // Read back (as rules.conf is at the next start) and written again.
  Json reread("{" + written + "}");
  LiveStreamManager second;
  ASSERT_TRUE(ApplyRtmpSettings(second, reread.Member("RtmpSettings"), "", written));
  EXPECT_EQ(Write(second), written);
  std::string login;
  std::string password;
  ASSERT_TRUE(second.GetPublishCredentials("any", login, password));
  EXPECT_EQ(password, "p\"a\\ss");
}

TEST(RtmpSettingsJson, EmptyRegistryWritesEmptyLists) {
  LiveStreamManager registry;
  EXPECT_EQ(Write(registry),
            "\"RtmpSettings\":{\"hash\":\"\",\"interfaces\":[],\"login\":\"\",\"password\":\"\",\"duration\":6,"
            "\"chunk_count\":4,\"dash_template\":\"TIME\",\"protocols\":[],\"apps\":[],\"abr\":[]}");
}

TEST(RtmpSettingsJson, TheHashDecides) {
  LiveStreamManager registry;
  Json first(R"({"hash":"h1","duration":7})");
  EXPECT_TRUE(ApplyRtmpSettings(registry, first.get(), "", "t"));
  // Same hash, other content: nothing applied.
  Json same(R"({"hash":"h1","duration":9,"login":"x","password":"y"})");
  EXPECT_FALSE(ApplyRtmpSettings(registry, same.get(), "", "t"));
  LiveStreamSettings settings;
  registry.GetAppSettings("live", settings);
  EXPECT_EQ(settings.chunk_duration, 7u);
  // The caller's hash wins over the section's.
  EXPECT_FALSE(ApplyRtmpSettings(registry, same.get(), "h1", "t"));
  EXPECT_TRUE(ApplyRtmpSettings(registry, same.get(), "outer", "t"));
  EXPECT_EQ(registry.GetRtmpSettingsHash(), "outer");
  registry.GetAppSettings("live", settings);
  EXPECT_EQ(settings.chunk_duration, 9u);
  // A section without a hash against a registry that has none yet.
  LiveStreamManager fresh;
  Json unhashed(R"({"duration":7})");
  EXPECT_FALSE(ApplyRtmpSettings(fresh, unhashed.get(), "", "t"));
}

TEST(RtmpSettingsJson, SectionThatIsNotAnObject) {
  test::MainLog log;
  LiveStreamManager registry;
  Json array(R"([1,2])");
  EXPECT_FALSE(ApplyRtmpSettings(registry, array.get(), "h", "the reply"));
  EXPECT_FALSE(ApplyRtmpSettings(registry, nullptr, "h", "the reply"));
  EXPECT_EQ(registry.GetRtmpSettingsHash(), "");
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("invalid json object type=5\nthe reply"), std::string::npos);
  EXPECT_NE(logged.find("invalid json object type=0\nthe reply"), std::string::npos);
}

TEST(RtmpSettingsJson, ValueReadingRules) {
  test::MainLog log;
  struct Case {
    const char* json;
    uint32_t duration;
    uint64_t chunk_count;
    uint32_t protocols;
    uint32_t dash_template;
    bool icecast;
    InterleavedCompensation interleaving;
  };
  const InterleavedCompensation off;
  const InterleavedCompensation on{true, 1000, 2500, 100};
  const Case cases[] = {
      {R"({"duration":"12"})", 12, 4, 0, 1, false, off},
      // What is no whole number keeps the default (and is named).
      {R"({"duration":true})", 6, 4, 0, 1, false, off},
      {R"({"duration":2.9})", 6, 4, 0, 1, false, off},
      {R"({"duration":4.0})", 4, 4, 0, 1, false, off},
      {R"({"duration":-1})", 6, 4, 0, 1, false, off},
      {R"({"duration":"x"})", 6, 4, 0, 1, false, off},
      {R"({"chunk_count":1})", 6, 1, 0, 1, false, off},
      {R"({"chunk_count":1025})", 6, 4, 0, 1, false, off},
      {R"({"protocols":["HLS","DASH","FOO"]})", 6, 4, 0x101, 1, false, off},
      {R"({"protocols":"HLS"})", 6, 4, 0, 1, false, off},
      {R"({"dash_template":"NUMBER"})", 6, 4, 0, 0, false, off},
      {R"({"dash_template":"TIME"})", 6, 4, 0, 1, false, off},
      {R"({"generate_icecast_metadata":"yes"})", 6, 4, 0, 1, true, off},
      {R"({"generate_icecast_metadata":0})", 6, 4, 0, 1, false, off},
      {R"({"InterleavedCompensation":5})", 6, 4, 0, 1, false, on},
      {R"({"InterleavedCompensation":null})", 6, 4, 0, 1, false, on},
      {R"({"InterleavedCompensation":{"max_delay_ms":4000,"max_queue_items":3}})", 6, 4, 0, 1, false,
       {true, 1000, 4000, 3}},
  };
  for (const Case& c : cases) {
    Json section(c.json);
    RtmpSettingsSection read;
    ASSERT_TRUE(ReadRtmpSettingsSection(section.get(), "t", read)) << c.json;
    EXPECT_EQ(read.global.chunk_duration, c.duration) << c.json;
    EXPECT_EQ(read.global.chunk_count, c.chunk_count) << c.json;
    EXPECT_EQ(read.global.protocols, c.protocols) << c.json;
    EXPECT_EQ(read.global.dash_template, c.dash_template) << c.json;
    EXPECT_EQ(read.global.icecast_metadata, c.icecast) << c.json;
    EXPECT_EQ(read.global.interleaving, c.interleaving) << c.json;
  }
  EXPECT_NE(log.Text().find("invalid json object type=3\nt"), std::string::npos);
  EXPECT_NE(log.Text().find("invalid json object type=0\nt"), std::string::npos);
}

TEST(RtmpSettingsJson, ManagementApiMasksPasswords) {
  LiveStreamManager registry;
  Json section(R"({"hash":"h","login":"u","password":"secret","apps":[{"app":"a","login":"l","password":"p"},)"
               R"({"app":"b","login":"l"}]})");
  ASSERT_TRUE(ApplyRtmpSettings(registry, section.get(), "", "t"));
  const std::string api = Write(registry, RtmpSettingsForm::kManagementApi);
  EXPECT_EQ(api.find("secret"), std::string::npos);
  EXPECT_NE(api.find(R"("login":"u","password":"********")"), std::string::npos);
  EXPECT_NE(api.find(R"("app":"a","login":"l","password":"********")"), std::string::npos);
  EXPECT_NE(api.find(R"("app":"b","login":"l","password":"")"), std::string::npos);
  EXPECT_NE(Write(registry).find(R"("password":"secret")"), std::string::npos);
}

TEST(RtmpSettingsJson, NamesAreEscaped) {
  LiveStreamManager registry;
  Json section(R"({"hash":"h\"1","interfaces":[{"ip":"a\"b","port":1}],"apps":[{"app":"x\\y\n"}]})");
  ASSERT_TRUE(ApplyRtmpSettings(registry, section.get(), "", "t"));
  const std::string written = Write(registry);
  EXPECT_TRUE(JsonToolAccepts("{" + written + "}")) << written;
  Json reread("{" + written + "}");
  LiveStreamManager second;
  ASSERT_TRUE(ApplyRtmpSettings(second, reread.Member("RtmpSettings"), "", written));
  EXPECT_EQ(second.GetRtmpSettingsHash(), "h\"1");
  RtmpInterfaceList interfaces;
  std::string hash;
  ASSERT_TRUE(second.GetInterfacesIfChanged("", interfaces, hash));
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].ip, "a\"b");
  EXPECT_EQ(Write(second), written);
}

// docs/scaling.md sizes caches by the list window the defaults give.
TEST(RtmpSettingsDocs, ScalingGuideNamesTheDefaultListWindow) {
  const LiveStreamSettings defaults;
  const std::string window = std::to_string(defaults.chunk_count) + " x " + std::to_string(defaults.chunk_duration) +
                             " s = " + std::to_string(defaults.chunk_count * defaults.chunk_duration) +
                             " s with the defaults";
  const std::string guide = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/scaling.md");
  EXPECT_NE(guide.find(window), std::string::npos) << window;
}

}  // namespace

namespace {

// The "interfaces" of the RTMP, RTSP and Icecast sections: each "ip" read
// as every listen address is, one entry per address bound; a word that is
// none kept for its listener to refuse, and named with its path.
TEST(ListenInterfacesJson, AddressesAsWritten) {
  const struct {
    const char* list;
    const char* read;  // ip:port[s] entries, blank-separated
    bool named;        // a line names an element's ip
  } cases[] = {
      {R"([{"ip":"127.0.0.1","port":1935}])", "127.0.0.1:1935", false},
      {R"([{"ip":"[::1]","port":1935,"ssl":true}])", "::1:1935s", false},
      {R"([{"ip":"localhost","port":1935}])", "127.0.0.1:1935 ::1:1935", false},
      // A repeat, and an address a wildcard of the same port takes, are
      // left out; another port keeps its own.
      {R"([{"ip":"127.0.0.1","port":1935},{"ip":"0.0.0.0","port":1935},{"ip":"127.0.0.1","port":1936},)"
       R"({"ip":"127.0.0.1","port":1936}])",
       "0.0.0.0:1935 127.0.0.1:1936", false},
      {R"([{"ip":"::1","port":1935},{"ip":"::","port":1935},{"ip":"127.0.0.1","port":1935}])",
       ":::1935 127.0.0.1:1935", false},
      {R"([{"ip":"127.0.0.1 127.0.0.2","port":1935}])", "127.0.0.1 127.0.0.2:1935", true},
      {R"([{"ip":"tv.example","port":1935}])", "tv.example:1935", true},
      {R"([{"ip":"","port":1935},{"ip":"127.0.0.1","port":65535}])", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    test::MainLog log;
    const std::string text = std::string(R"({"RtmpSettings":{"interfaces":)") + c.list + "}}";
    Json root(text);
    json_object* section = root.Member("RtmpSettings");
    Utils::JsonSectionScope scope("RtmpSettings", section);
    RtmpInterfaceList interfaces;
    ReadListenInterfaces(Utils::JsonMember(section, "interfaces"), text, true, interfaces);
    std::string read;
    for (const RtmpInterface& entry : interfaces) {
      read += (read.empty() ? "" : " ") + entry.ip + ":" + std::to_string(entry.port) + (entry.ssl ? "s" : "");
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(log.Text().find("key 'interfaces[0].ip'") != std::string::npos, c.named) << log.Text();
  }
}

}  // namespace

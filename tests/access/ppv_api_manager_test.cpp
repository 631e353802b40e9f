// The pay-per-view state: the report in both formats (grouping, escaping,
// signature), the answers and their deny lists, mutual authorisation, and
// the settings with their section.
#include "access/ppv_api_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/digest.h"
#include "core/base/string_utils.h"
#include "core/client/url_request.h"
#include "live/pub_unpub_notifications_manager.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

constexpr char kPuzzle[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

PpvViewer Viewer(const std::string& host, const std::string& path, const std::string& id, const std::string& ip,
                 uint64_t session, int64_t delta, uint32_t bytes) {
  PpvViewer viewer;
  viewer.host = host;
  viewer.path = path;
  viewer.session_type = 1;
  viewer.ppv_id = id;
  viewer.ip = ip;
  viewer.session_id = session;
  viewer.delta_ms = delta;
  viewer.bytes_sent = bytes;
  return viewer;
}

PpvApiSettings Settings(bool json, bool mutual = false, const std::string& url = "http://127.0.0.1:1/ppv") {
  PpvApiSettings settings;
  settings.ppv_url = url;
  settings.token = "tok";
  settings.json_output = json;
  settings.mutual_authorization = mutual;
  return settings;
}

// Two viewers of one stream on host b (given out of order), one of another
// application on host a.
std::vector<PpvViewer> Fixture() {
  PpvViewer second = Viewer("b:80", "/live/t/chunk_2.ts", "v2", "10.0.0.2", 22, 1500, 300);
  second.other_ips = {"10.0.0.9"};
  second.user_agents = {"Lecteur \xc3\xa9t\xc3\xa9"};
  return {second, Viewer("b:80", "/live/t/playlist.m3u8", "v1", "10.0.0.1", 21, 1000, 200),
          Viewer("a:80", "/live/t/playlist.m3u8", "v3", "10.0.0.3", 23, -5, 0)};
}

TEST(PPVApiManagerReport, JsonGroupsByHostApplicationAndStream) {
  PPVApiManager manager;
  manager.ApplySettings("1", Settings(true));
  bool is_json = false;
  const std::string report = manager.BuildSyncRequest(Fixture(), "u1", kPuzzle, is_json);
  EXPECT_TRUE(is_json);
  // Base64 may hold slashes, written \/ in JSON.
  const std::string signature = Utils::JsonEscape(Utils::Md5Base64(std::string("u1") + kPuzzle + "tok"));
  EXPECT_EQ(report,
            "{\"ID\":\"u1\",\"Signature\":\"" + signature + "\",\"Puzzle\":\"" + kPuzzle +
                "\",\"PayPerViewInfo\":{\"VHost\":["
                "{\"name\":\"a:80\",\"Application\":[{\"name\":\"live\",\"Instance\":[{\"name\":\"_definst_\","
                "\"Stream\":[{\"name\":\"t\",\"Player\":[{\"id\":\"v3\",\"ip\":\"10.0.0.3\",\"sessionid\":\"23\","
                "\"delta\":-5,\"bytes_sent\":0}]}]}]}]},"
                "{\"name\":\"b:80\",\"Application\":[{\"name\":\"live\",\"Instance\":[{\"name\":\"_definst_\","
                "\"Stream\":[{\"name\":\"t\",\"Player\":["
                "{\"id\":\"v2\",\"ip\":\"10.0.0.2\",\"sessionid\":\"22\",\"delta\":1500,\"bytes_sent\":300,"
                "\"ips\":[\"10.0.0.9\"],\"user_agents\":[\"Lecteur ..t..\"]},"
                "{\"id\":\"v1\",\"ip\":\"10.0.0.1\",\"sessionid\":\"21\",\"delta\":1000,\"bytes_sent\":200}"
                "]}]}]}]}]}}");
}

TEST(PPVApiManagerReport, XmlGroupsTheSameWayAndKeepsUtf8) {
  PPVApiManager manager;
  manager.ApplySettings("1", Settings(false));
  bool is_json = true;
  const std::string report = manager.BuildSyncRequest(Fixture(), "u1", kPuzzle, is_json);
  EXPECT_FALSE(is_json);
  const std::string signature = Utils::Md5Base64(std::string("u1") + kPuzzle + "tok");
  EXPECT_EQ(report,
            "<ApiSyncRequest><ID>u1</ID><Signature>" + signature + "</Signature><Puzzle>" + kPuzzle +
                "</Puzzle><PayPerViewInfo>"
                "<VHost><name>a:80</name><Application><name>live</name><Instance><name>_definst_</name>"
                "<Stream><name>t</name><Player><id>v3</id><ip>10.0.0.3</ip><sessionid>23</sessionid>"
                "<delta>-5</delta><bytes_sent>0</bytes_sent></Player></Stream></Instance></Application></VHost>"
                "<VHost><name>b:80</name><Application><name>live</name><Instance><name>_definst_</name>"
                "<Stream><name>t</name><Player><id>v2</id><ip>10.0.0.2</ip><sessionid>22</sessionid>"
                "<delta>1500</delta><bytes_sent>300</bytes_sent><ips><ip>10.0.0.9</ip></ips><user_agents>"
                "<user_agent>Lecteur \xc3\xa9t\xc3\xa9</user_agent></user_agents></Player><Player><id>v1</id>"
                "<ip>10.0.0.1</ip><sessionid>21</sessionid><delta>1000</delta><bytes_sent>200</bytes_sent>"
                "</Player></Stream></Instance></Application></VHost></PayPerViewInfo></ApiSyncRequest>");
}

TEST(PPVApiManagerReport, EmptyAndUnsplittableReports) {
  PPVApiManager manager;
  bool is_json = false;
  manager.ApplySettings("1", Settings(true));
  const std::string json = manager.BuildSyncRequest({}, "u1", kPuzzle, is_json);
  EXPECT_NE(json.find(",\"PayPerViewInfo\":{}}"), std::string::npos) << json;
  EXPECT_EQ(manager.BuildSyncRequest({Viewer("h", "/", "v", "1.2.3.4", 1, 0, 0)}, "u1", kPuzzle, is_json), "");
  manager.ApplySettings("2", Settings(false));
  const std::string xml = manager.BuildSyncRequest({}, "u1", kPuzzle, is_json);
  EXPECT_NE(xml.find("<PayPerViewInfo></PayPerViewInfo></ApiSyncRequest>"), std::string::npos) << xml;
}

// Viewer-controlled names cannot add members or elements to the report.
TEST(PPVApiManagerReport, ViewerTextIsEscapedInBothFormats) {
  const std::vector<PpvViewer> viewers = {Viewer("h\",\"x\":\"<a>&", "/live/t/playlist.m3u8", "i\"d<", "1.2.3.4", 1,
                                                 0, 0)};
  PPVApiManager manager;
  bool is_json = false;
  manager.ApplySettings("1", Settings(true));
  const std::string json = manager.BuildSyncRequest(viewers, "u\"1", kPuzzle, is_json);
  EXPECT_NE(json.find("{\"name\":\"h\\\",\\\"x\\\":\\\"<a>&\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"ID\":\"u\\\"1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\":\"i\\\"d<\""), std::string::npos) << json;
  manager.ApplySettings("2", Settings(false));
  const std::string xml = manager.BuildSyncRequest(viewers, "u1", kPuzzle, is_json);
  EXPECT_NE(xml.find("<name>h&quot;,&quot;x&quot;:&quot;&lt;a&gt;&amp;</name>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<id>i&quot;d&lt;</id>"), std::string::npos) << xml;
}

struct AnswerCase {
  const char* name;
  bool json;
  bool mutual;
  std::string answer;
  std::set<std::string> denied;
  const char* logged;  // empty: nothing expected
};

TEST(PPVApiManagerAnswer, DenyListsOfJsonAndXmlAnswers) {
  const std::string solution = Utils::Md5Base64(std::string(kPuzzle) + "tok");
  test::TempDir dir;
  const std::string entity_file = dir.File("entity");
  const std::vector<AnswerCase> cases = {
      {"json list", true, false, "{\"DenyList\":{\"ID\":[\"a\",\"b\",null]}}", {"a", "b"}, ""},
      {"json no list", true, false, "{\"Other\":1}", {}, ""},
      {"json unparsable", true, false, "nope", {}, "failed to parse PPV API response='nope'"},
      {"json list not object", true, false, "{\"DenyList\":[\"a\"]}", {},
       "invalid PPV API response='{\"DenyList\":[\"a\"]}'"},
      {"json ids not array", true, false, "{\"DenyList\":{\"ID\":\"a\"}}", {}, "invalid PPV API response="},
      {"json root not object", true, false, "[1]", {}, "invalid PPV API response='[1]'"},
      {"json solution", true, true, "{\"Solution\":\"" + solution + "\",\"DenyList\":{\"ID\":[\"a\"]}}", {"a"}, ""},
      {"json wrong solution", true, true, "{\"Solution\":\"x\",\"DenyList\":{\"ID\":[\"a\"]}}", {},
       "deny list rejected since solution != BASE64(MD5(PUZZLE+TOKEN)), solution=***, puzzle="},
      {"json no solution", true, true, "{\"DenyList\":{\"ID\":[\"a\"]}}", {},
       "deny list rejected since solution != BASE64(MD5(PUZZLE+TOKEN)), solution=***, puzzle="},
      {"xml list", false, false, "<ApiSyncResponse><DenyList><ID>v1</ID><ID>v2</ID></DenyList></ApiSyncResponse>",
       {"v1", "v2"}, ""},
      {"xml wrong root", false, false, "<Other><DenyList><ID>v1</ID></DenyList></Other>", {}, ""},
      {"xml unparsable", false, false, "<ApiSyncResponse><DenyList>", {}, ""},
      {"xml solution", false, true,
       "<ApiSyncResponse><Solution>" + solution + "</Solution><DenyList><ID>v1</ID></DenyList></ApiSyncResponse>",
       {"v1"}, ""},
      {"xml wrong solution", false, true,
       "<ApiSyncResponse><Solution>y</Solution><DenyList><ID>v1</ID></DenyList></ApiSyncResponse>", {},
       "solution=***, puzzle="},
      // Entities are neither loaded nor substituted.
      {"xml entities", false, false,
       "<!DOCTYPE ApiSyncResponse [<!ENTITY ext SYSTEM \"file://" + entity_file +
           "\"><!ENTITY inner \"v8\">]><ApiSyncResponse><DenyList><ID>&ext;</ID><ID>&inner;</ID><ID>v1</ID>"
           "</DenyList></ApiSyncResponse>",
       {"v1"}, ""},
  };
  test::WriteFile(entity_file, "v9");
  test::MainLog log;
  for (const AnswerCase& c : cases) {
    const size_t logged_before = log.Text().size();
    PPVApiManager manager;
    manager.ApplySettings("1", Settings(c.json, c.mutual));
    bool is_json = false;
    manager.BuildSyncRequest({}, "u1", kPuzzle, is_json);  // sets the puzzle
    manager.ProcessPPVApiResponse("{\"DenyList\":{\"ID\":[\"stale\"]}}");
    manager.ProcessPPVApiResponse(c.answer);
    EXPECT_EQ(manager.GetDenyList(), c.denied) << c.name;
    for (const std::string& id : c.denied) EXPECT_TRUE(manager.IsClientDenied(id)) << c.name;
    EXPECT_FALSE(manager.IsClientDenied("stale")) << c.name;
    const std::string text = log.Text().substr(logged_before);
    if (*c.logged != '\0') {
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << "\n" << text;
    }
    // The shared token never reaches the log.
    EXPECT_EQ(text.find("tok"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(PPVApiManagerSettings, DenialsNeedAUrlAndTheIntervalIsBounded) {
  PPVApiManager manager;
  EXPECT_EQ(manager.GetSyncInterval(), 30);
  manager.ApplySettings("1", Settings(true));
  manager.ProcessPPVApiResponse("{\"DenyList\":{\"ID\":[\"v1\"]}}");
  EXPECT_TRUE(manager.IsClientDenied("v1"));
  EXPECT_FALSE(manager.IsClientDenied("v2"));

  const std::pair<int32_t, int32_t> intervals[] = {{0, 1}, {-5, 1}, {1, 1}, {45, 45}};
  for (const auto& [configured, used] : intervals) {
    PpvApiSettings settings = Settings(true);
    settings.api_sync_interval = configured;
    manager.ApplySettings(std::to_string(configured), settings);
    EXPECT_EQ(manager.GetSyncInterval(), used) << configured;
  }
  // Without a URL nobody is denied at once, whatever the list holds.
  manager.ApplySettings("off", Settings(true, false, ""));
  EXPECT_FALSE(manager.IsClientDenied("v1"));
  EXPECT_EQ(manager.GetSyncInterval(), 30);
}

TEST(PPVApiManagerSettings, SectionIsWrittenEscapedAndOnlyWhenSomethingIsSet) {
  PPVApiManager manager;
  std::ostringstream empty;
  EXPECT_FALSE(manager.ToJson(empty));
  EXPECT_EQ(empty.str(), "");

  PpvApiSettings settings;
  settings.ppv_url = "http://a/ppv";
  settings.publish_url = "http://a/pub\"";
  settings.token = "t\"k";
  settings.mutual_authorization = true;
  settings.json_output = true;
  settings.api_sync_interval = -3;
  settings.report_client_ips = 2;
  settings.report_user_agents = 65535;
  EXPECT_TRUE(manager.ApplySettings("h1", settings));
  EXPECT_FALSE(manager.ApplySettings("h1", settings));
  EXPECT_EQ(manager.GetHash(), "h1");
  std::ostringstream out;
  EXPECT_TRUE(manager.ToJson(out));
  EXPECT_EQ(out.str(),
            "\"ApiAuthorizationProperties\":{\"hash\":\"h1\",\"PPVURL\":\"http:\\/\\/a\\/ppv\","
            "\"PublishURL\":\"http:\\/\\/a\\/pub\\\"\",\"Token\":\"t\\\"k\",\"MutualAuthorization\":true,"
            "\"JsonOutput\":true,\"ApiSyncInterval\":-3,\"ReportClientIPs\":2,\"ReportUserAgents\":65535}");

  PpvApiSettings only_publish;
  only_publish.publish_url = "http://p/";
  EXPECT_TRUE(manager.ApplySettings("", only_publish));
  std::ostringstream publish;
  EXPECT_TRUE(manager.ToJson(publish));
  EXPECT_EQ(publish.str(),
            "\"ApiAuthorizationProperties\":{\"PublishURL\":\"http:\\/\\/p\\/\",\"Token\":\"\","
            "\"MutualAuthorization\":false,\"JsonOutput\":false,\"ApiSyncInterval\":30,\"ReportClientIPs\":0,"
            "\"ReportUserAgents\":0}");
}

TEST(PPVApiManagerSettings, PublishSettingsReachTheNotifier) {
  PubUnpubNotificationsManager notifier([]() -> IUrlRequestHandler* { return nullptr; });
  PPVApiManager manager;
  manager.SetNotificationsManager(&notifier);
  PpvApiSettings settings;
  settings.publish_url = "http://127.0.0.1:1/pub";
  settings.mutual_authorization = true;
  EXPECT_TRUE(manager.ApplySettings("1", settings));
  EXPECT_TRUE(notifier.IsEnabled());
  EXPECT_TRUE(notifier.IsMutualAuthorization());
  EXPECT_TRUE(manager.ApplySettings("2", PpvApiSettings{}));
  EXPECT_FALSE(notifier.IsEnabled());
}

}  // namespace

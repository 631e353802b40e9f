// Pay-per-view with the real server: ffmpeg publishes live/t over RTMP,
// viewers come with signed links carrying the id v1, and ppv_stub.py plays
// the billing API (records each report, answers with a deny list).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "auth_service_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class PpvProgramTest : public test::AuthServiceProgramTest {
 protected:
  void SetUp() override {
    AuthServiceProgramTest::SetUp();
    stub_.Answer(200, "{}");
  }

  // ppv: the members of "ApiAuthorizationProperties" after its hash.
  void Start(const std::string& ppv) {
    StartServerAndPublish(R"(["HLS","MPEG2TS","RTMP"])",
                          R"(,"ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"a1","AuthRule":[)"
                          R"({"AppName":"live","QorAuth":{"Password":"pw","Protocols":["HLS","MPEGTS"]}}]},)"
                          "\"ApiAuthorizationProperties\":{\"hash\":\"1\"" + ppv + "}");
  }

  // "?qorAuthSign=..." signed for the id v1.
  std::string Link() {
    const test::RunResult run =
        test::Run("/usr/bin/python3",
                  {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/hotlink_link.py", "v1", "pw", "0", "20",
                   "", "&id=v1"},
                  30s);
    EXPECT_EQ(run.exit_code, 0);
    std::string query = run.output;
    while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) query.pop_back();
    return "?" + query;
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Status(const std::string& path) {
    const std::string output =
        test::Run("/usr/bin/curl", {"-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", Url(path)}, 40s).output;
    return std::atoi(output.c_str());
  }
  // Follows the playlist (and a variant playlist) down to its first chunk
  // and reads it.
  void FetchMedia(const std::string& path) {
    std::string current = path;
    for (int level = 0; level < 3; ++level) {
      const std::string body = test::Run("/usr/bin/curl", {"-s", "-m", "20", Url(current)}, 40s).output;
      std::string uri;
      size_t start = 0;
      while (start < body.size() && uri.empty()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') uri = line;
        start = end + 1;
      }
      if (uri.empty()) return;
      if (uri[0] != '/') uri = current.substr(0, current.rfind('/', current.find('?')) + 1) + uri;
      if (uri.find(".m3u8") == std::string::npos) {
        test::Run("/usr/bin/curl", {"-s", "-m", "20", "-o", "/dev/null", Url(uri)}, 40s);
        return;
      }
      current = uri;
    }
  }
  // The latest report that names the id v1.
  std::string ReportWithViewer() {
    std::string found;
    test::WaitFor([&] {
      for (const test::StubRequest& request : stub_.Requests()) {
        if (request.path == "/ppv" && request.body.find("\"id\":\"v1\"") != std::string::npos) found = request.body;
      }
      return !found.empty();
    }, 30s);
    return found;
  }

};

TEST_F(PpvProgramTest, ReportDenyListAndOpenByDefault) {
  Start(",\"PPVURL\":\"" + stub_.Url("/ppv") + "\",\"Token\":\"Pp4T0ken\",\"JsonOutput\":true,\"ApiSyncInterval\":1");
  const std::string link = Link();
  ASSERT_TRUE(test::WaitFor([&] { return Status("/live/t/playlist.m3u8" + link) == 200; }, 40s)) << MainLog();
  // Media bytes make the viewer count.
  FetchMedia("/live/t/playlist.m3u8" + link);

  // The writer escapes '/' as JSON allows; a base64 signature often holds one.
  std::string report = ReportWithViewer();
  for (size_t at = report.find("\\/"); at != std::string::npos; at = report.find("\\/", at)) report.erase(at, 1);
  const std::regex shape(
      "\\{\"ID\":\"u1\",\"Signature\":\"([A-Za-z0-9+/=]{24})\",\"Puzzle\":\"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
      "[0-9a-f]{4}-[0-9a-f]{12})\",\"PayPerViewInfo\":\\{\"VHost\":\\[\\{\"name\":\"127\\.0\\.0\\.1(:" +
      std::to_string(port_) +
      ")?\",\"Application\":\\[\\{\"name\":\"live\",\"Instance\":\\[\\{\"name\":\"_definst_\",\"Stream\":\\[\\{"
      "\"name\":\"t\",\"Player\":\\[\\{\"id\":\"v1\",\"ip\":\"127\\.0\\.0\\.1\",\"sessionid\":\"[1-9][0-9]*\","
      "\"delta\":[0-9]+,\"bytes_sent\":[0-9]+\\}\\]\\}\\]\\}\\]\\}\\]\\}\\]\\}\\}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(report, match, shape))
      << report << "\nlast report: " << (stub_.Requests().empty() ? "" : stub_.Requests().back().body) << "\n"
      << MainLog();
  const test::RunResult digest = test::Run(
      "/bin/sh", {"-c", "printf '%s' 'u1" + match[2].str() + "Pp4T0ken' | openssl md5 -binary | base64"}, 30s);
  EXPECT_EQ(match[1].str() + "\n", digest.output);

  // A long MPEG-TS answer of v1 runs until v1 is denied.
  const std::string ts_out = dir_.File("ts.out");
  test::ChildProcess reader("/usr/bin/curl", {"-s", "-m", "60", "-o", ts_out, Url("/live/t/mpeg.2ts" + link)});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(ts_out) && std::filesystem::file_size(ts_out) > 0; }, 30s))
      << MainLog();

  stub_.Answer(200, R"({"DenyList":{"ID":["v1"]}})");
  const auto denied_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::WaitFor([&] { return Status("/live/t/playlist.m3u8" + link) == 403; }, 20s)) << MainLog();
  EXPECT_TRUE(Logged("client_id v1 is in a deny list"));
  EXPECT_EQ(reader.Wait(20s), 0) << MainLog();
  // Within the 3-s check period plus a report interval and a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - denied_at, 15s);
  EXPECT_TRUE(Logged("disconnecting denied client ip='127.0.0.1' ppv_id='v1'")) << MainLog();

  // The API gone: nobody is denied.
  stub_.Stop();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("PPV Api sync failed cannot open socket to api handler"); }, 20s));
  EXPECT_TRUE(test::WaitFor([&] { return Status("/live/t/playlist.m3u8" + link) == 200; }, 20s)) << MainLog();
  // Neither the viewer's sign nor the API's token and signatures reach a
  // log.
  std::vector<std::string> secrets = SignForms(link);
  secrets.insert(secrets.end(), {"Pp4T0ken", match[1].str()});
  EXPECT_EQ(SecretsInLogs(secrets), "");
}

TEST_F(PpvProgramTest, XmlReportsAndPublishNotifications) {
  Start(",\"URL\":\"http://127.0.0.1:1/old\",\"PPVURL\":\"" + stub_.Url("/ppv") +
        "\",\"PublishURL\":\"" + stub_.Url("/pub") + "\",\"Token\":\"tok\",\"JsonOutput\":false,"
        "\"ApiSyncInterval\":1");
  // The publish of live/t was announced to the notification URL.
  EXPECT_TRUE(test::WaitFor([&] {
    for (const test::StubRequest& request : stub_.Requests()) {
      if (request.path == "/pub") return true;
    }
    return false;
  }, 30s)) << MainLog();
  stub_.Answer(200, "<ApiSyncResponse><DenyList><ID>v1</ID></DenyList></ApiSyncResponse>");
  const std::string link = Link();
  EXPECT_TRUE(test::WaitFor([&] { return Status("/live/t/playlist.m3u8" + link) == 403; }, 40s)) << MainLog();
  EXPECT_TRUE(Logged("client_id v1 is in a deny list"));
  bool xml = false;
  for (const test::StubRequest& request : stub_.Requests()) {
    if (request.path == "/ppv" && request.body.rfind("<ApiSyncRequest><ID>u1</ID><Signature>", 0) == 0) xml = true;
  }
  EXPECT_TRUE(xml);
}

}  // namespace

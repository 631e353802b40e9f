// The real server with an "Aliases" section in its rules file: an HTTP
// playlist and an RTMP play reach the live application under its literal
// and pattern aliases and under no other name; the re-publish routes of the
// management API add, show and delete a rule; a panel re-publish rule keeps
// its push through a reload that still holds it and stops once removed; a
// "UDPSenderSettings" target carries the stream to ffprobe; and a stream
// recorded by the "DvrSettings" section loses its archive to a
// "deleteDvrArchive" user action applied by a reload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class OutputSectionsProgramTest : public test::LiveHttpTest {
 protected:
  // The rules file: RTMP settings, aliases and the extra members given.
  void WriteRules(const std::string& extra) {
    test::WriteFile(dir_.File("rules.json"),
                    R"({"SyncResponse":{"status":"success",)"
                    R"("RtmpSettings":{"hash":"t1","interfaces":[{"ip":"127.0.0.1","port":)" +
                        std::to_string(rtmp_plain_) +
                        R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"]},)"
                        R"("Aliases":{"hash":"a1","settings":[{"app":"live","protocols":["RTMP"],"mappings":[)"
                        R"({"app":"live2","type":"string"},{"app":"^cam.*","type":"regexp"},{"app":"(","type":"regexp"}]}]})" +
                        extra + "}}\n");
  }
  void StartWithAliases(const std::string& extra = "") {
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_ || manage_ == rtmp_plain_ || manage_ == rtmp_tls_);
    const std::string rules = dir_.File("rules.json");
    WriteRules(extra);
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\nmanagement_port = " +
                                                std::to_string(manage_) +
                                                "\nmanagement_listen_interfaces = 127.0.0.1\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    // The API's thread starts after the HTTP listener.
    const std::string api = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(api); }, 30s)) << MainLog();
  }
  std::string Rtmp(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/" + app + "/t";
  }
  // method, path, body → status code and body.
  std::string Manage(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-s", "-m", "10", "-X", method, "-w", "|%{http_code}"};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back("http://127.0.0.1:" + std::to_string(manage_) + path);
    return test::Run("/usr/bin/curl", args, 20s).output;
  }

  int manage_ = 0;
};

TEST_F(OutputSectionsProgramTest, PlaysUnderAliasesOnly) {
  StartWithAliases();
  EXPECT_TRUE(Logged("alias [(] is wrong regex pattern")) << MainLog();
  Publish("live", 50, {}, "", "t");
  ASSERT_EQ(WaitFor200("/live/t/playlist.m3u8").status, 200) << MainLog();
  // The entry lists RTMP only; the flags are not consulted.
  EXPECT_EQ(Get("/live2/t/playlist.m3u8").status, 200);
  EXPECT_EQ(Get("/Live2/t/playlist.m3u8").status, 404);
  EXPECT_EQ(Get("/mycam/t/playlist.m3u8").status, 404);

  auto probe = [&](const std::string& app) {
    return test::Run("/usr/bin/ffprobe", {"-v", "error", "-rw_timeout", "8000000", "-show_entries",
                                          "stream=codec_name", "-of", "csv=p=0", Rtmp(app)},
                     40s);
  };
  const test::RunResult camera = probe("camera1");
  EXPECT_NE(camera.output.find("h264"), std::string::npos) << camera.output << MainLog();
  const test::RunResult mycam = probe("mycam");
  EXPECT_EQ(mycam.output.find("h264"), std::string::npos) << mycam.output;
}

TEST_F(OutputSectionsProgramTest, RepublishRoutes) {
  StartWithAliases();
  EXPECT_EQ(Manage("GET", "/manage/rtmp/republish"), R"({"status": "Ok","rules":[]}|200)");
  const std::string added = Manage(
      "POST", "/manage/rtmp/republish",
      R"({"id":"x","src_app":"live","src_stream":"t","dest_addr":"127.0.0.1","dest_port":)" +
          std::to_string(rtmp_plain_) + R"(,"dest_app":"copy","dest_stream":"t"})");
  EXPECT_EQ(added.rfind(R"({"status": "Ok","rule":{"id":"1",)", 0), 0u) << added;
  EXPECT_EQ(Manage("GET", "/manage/rtmp/republish/1").rfind(R"({"status": "Ok","rule":{"id":"1",)", 0), 0u);
  // The rule pushes live/t back into this server as copy/t.
  Publish("live", 50, {}, "", "t");
  EXPECT_EQ(WaitFor200("/copy/t/playlist.m3u8", 60s).status, 200) << MainLog();
  EXPECT_EQ(Manage("GET", "/manage/rtmp/republish/stats").rfind(R"({"status": "Ok","stats":[)", 0), 0u);
  EXPECT_EQ(Manage("DELETE", "/manage/rtmp/republish/1"), R"({"status": "Ok"}|200)");
  EXPECT_EQ(Manage("DELETE", "/manage/rtmp/republish/1"), R"({"status": "NotFound"}|200)");
  // The example of docs/management-api.md as written (no "id": the API
  // numbers its rules).
  const std::string docs = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/management-api.md");
  const size_t heading = docs.find("### `POST /manage/rtmp/republish`");
  ASSERT_NE(heading, std::string::npos);
  const size_t example = docs.find("```json\n", heading) + 8;
  const std::string body = docs.substr(example, docs.find('\n', example) - example);
  EXPECT_EQ(body.find("\"id\""), std::string::npos) << body;
  EXPECT_EQ(Manage("POST", "/manage/rtmp/republish", body).rfind(R"({"status": "Ok","rule":{"id":"2",)", 0), 0u)
      << body << MainLog();
  EXPECT_EQ(Manage("DELETE", "/manage/rtmp/republish/2"), R"({"status": "Ok"}|200)");
  // Every refusal names what is wrong, in the answer and in the log.
  EXPECT_EQ(Manage("POST", "/manage/rtmp/republish", R"({"src_app":"live","dest_port":1935})"),
            R"({"status": "InvalidParams","message":"dest_addr is empty"}|200)");
  EXPECT_TRUE(Logged("W: management request refused: /manage/rtmp/republish: dest_addr is empty\n")) << MainLog();
  EXPECT_EQ(Manage("POST", "/manage/rtmp/republish",
                   R"({"id":"x","src_app":"live","dest_addr":"127.0.0.1","dest_port":65535})"),
            R"({"status": "InvalidParams","message":"dest_port 65535 is not a port from 1 to 65534"}|200)");
  EXPECT_EQ(Manage("POST", "/manage/rtmp/republish",
                   R"({"id":"x","src_app":"live","dest_addr":"127.0.0.1","dest_port":99999999999})"),
            R"({"status": "InvalidParams","message":"dest_port 99999999999 is not a port from 1 to 65534"}|200)");
  EXPECT_EQ(Manage("GET", "/manage/rtmp/republishx").substr(Manage("GET", "/manage/rtmp/republishx").size() - 4),
            "|404");
}

// The panel's rule pushes live/t back into this server as copy/t.
TEST_F(OutputSectionsProgramTest, PanelRepublishRuleSurvivesReloadAndStopsWhenRemoved) {
  auto section = [&](const std::string& hash, bool with_rule) {
    return R"(,"RtmpPublishSettings":{"hash":")" + hash + R"(","settings":[)" +
           (with_rule ? R"({"id":"r1","rid":"x1","src_app":"live","src_stream":"t","dest_addr":"127.0.0.1",)"
                        R"("dest_port":)" + std::to_string(rtmp_plain_) + R"(,"dest_app":"copy","dest_stream":"t"})"
                      : std::string()) +
           "]}";
  };
  StartWithAliases(section("p1", true));
  test::ChildProcess& publisher = Publish("live", 50, {}, "", "t");
  ASSERT_EQ(WaitFor200("/copy/t/playlist.m3u8", 60s).status, 200) << MainLog();
  const std::string started = "start publishing stream='live/t'";
  ASSERT_EQ(test::CountOccurrences(MainLog(), started), 1u) << MainLog();
  // The first connection counts as the first try.
  const std::string connected = R"("rid":"x1","src_app":"live","src_stream":"t","retry_count":1,"state":"connected")";
  std::string stats;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        stats = Manage("GET", "/manage/rtmp/republish/stats");
        return stats.find(connected) != std::string::npos;
      },
      10s))
      << stats;

  // A new hash with the same rule: the running push goes on with its
  // status, no new connection, the copy stays registered.
  WriteRules(section("p2", true));
  EXPECT_EQ(Manage("POST", "/manage/reload_config").rfind(R"({"status": "Ok","applied": [)", 0), 0u);
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(test::CountOccurrences(MainLog(), started), 1u) << MainLog();
  EXPECT_FALSE(Logged("unregisterStream name='copy/t'")) << MainLog();
  EXPECT_EQ(Get("/copy/t/playlist.m3u8").status, 200);
  stats = Manage("GET", "/manage/rtmp/republish/stats");
  EXPECT_NE(stats.find(connected), std::string::npos) << stats;

  // Without the rule the push stops and the copy goes away.
  WriteRules(section("p3", false));
  EXPECT_EQ(Manage("POST", "/manage/reload_config").rfind(R"({"status": "Ok","applied": [)", 0), 0u);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='copy/t'"); }, 20s)) << MainLog();
  EXPECT_EQ(Manage("GET", "/manage/rtmp/republish/stats"), R"({"status": "Ok","stats":[]}|200)");
  EXPECT_EQ(test::CountOccurrences(MainLog(), started), 1u) << MainLog();
  publisher.Signal(SIGKILL);
  publisher.Wait(10s);
}

TEST_F(OutputSectionsProgramTest, UdpSenderTargetReadByFfprobe) {
  const int out = test::FreeTcpPort();
  StartWithAliases(R"(,"UDPSenderSettings":{"hash":"u1","settings":[{"id":"o1","ip":"127.0.0.1","port":)" +
                   std::to_string(out) +
                   R"(,"src":[{"app":"live","stream":"t","pmt_pid":4096,"v_pid":256,"a_pid":257,)"
                   R"("program_number":1}]}]})");
  Publish("live", 50, {}, "", "t");
  // The output opens at the settings pass after the publish.
  test::RunResult probe;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        probe = test::Run("/usr/bin/ffprobe",
                          {"-v", "error", "-show_streams",
                           "udp://127.0.0.1:" + std::to_string(out) + "?timeout=5000000"},
                          30s);
        return probe.output.find("codec_name=h264") != std::string::npos &&
               probe.output.find("codec_name=aac") != std::string::npos;
      },
      60s))
      << probe.output << MainLog();
}

// The recorded duration of live/t in a dvr_status reply (whose writer
// escapes "/"); -1 when absent.
int64_t RecordedSeconds(const std::string& status) {
  const size_t stream = status.find(R"("live\/t")");
  if (stream == std::string::npos) return -1;
  const size_t at = status.find("\"duration\":", stream);
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + 11);
}

TEST_F(OutputSectionsProgramTest, UserActionDeletesTheArchive) {
  const std::string dvr = R"(,"DvrSettings":{"hash":"1","settings":[{"app":"live","stream":"t","path":")" +
                          dir_.File("dvr") + R"("}]})";
  StartWithAliases(dvr);
  test::ChildProcess& publisher = Publish("live", 50, {}, "", "t");
  std::string status;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        status = Manage("GET", "/manage/dvr_status");
        return RecordedSeconds(status) >= 6;
      },
      60s))
      << status << MainLog();
  publisher.Signal(SIGKILL);
  publisher.Wait(10s);
  WriteRules(dvr + R"(,"UserActions":[{"id":"1","action":"deleteDvrArchive","stream":"live/t"},)"
                   R"({"id":"2","action":"somethingElse"}])");
  EXPECT_EQ(Manage("POST", "/manage/reload_config").rfind(R"({"status": "Ok","applied": [)", 0), 0u);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unknown user action='somethingElse'"); }, 10s)) << MainLog();
  // The archive is emptied by the DVR main thread within a few seconds.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        status = Manage("GET", "/manage/dvr_status");
        return RecordedSeconds(status) <= 0;
      },
      20s))
      << status << MainLog();
}

}  // namespace

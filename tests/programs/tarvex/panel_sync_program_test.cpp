// The real server with panel_uuid set, talking to the python3 HTTPS panel
// stub (tests/core/client/http_stub.py, certificate of a test CA that
// SSL_CERT_FILE makes trusted in the server's environment): the first sync
// request, replies applied or refused, unverifiable certificates, the
// switches that keep the threads quiet, the log upload, and statistics kept
// for recovery under the data slices the panel sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/net/net_fixture.h"
#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string Escape(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string Answer(const std::string& body) {
  return R"([{"read":1},{"send":)" + Escape(Ok(body)) + R"(},{"close":1}])";
}

class PanelStub {
 public:
  PanelStub(const std::string& dir, const std::vector<std::string>& connections, const std::string& cert_prefix)
      : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::string script = "{\"connections\": [";
    for (size_t i = 0; i < connections.size(); ++i) script += (i ? "," : "") + connections[i];
    test::WriteFile(dir_ + "/script.json", script + "]}");
    process_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/core/client/http_stub.py", "--port-file",
                                 dir_ + "/port", "--record-dir", dir_, "--script", dir_ + "/script.json", "--cert",
                                 cert_prefix + ".crt", "--key", cert_prefix + ".key"},
        dir_ + "/stub.out");
    if (test::WaitFor([&] { return test::FileExists(dir_ + "/port"); })) port_ = std::stoi(test::ReadFile(dir_ + "/port"));
  }
  int port() const { return port_; }
  std::string Requests(int connection) const {
    const std::string path = dir_ + "/conn" + std::to_string(connection) + ".req";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }
  int Connections() const {
    const std::string path = dir_ + "/connections";
    return test::FileExists(path) ? std::stoi(test::ReadFile(path)) : 0;
  }

 private:
  std::string dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int port_ = 0;
};

std::string Body(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class PanelSyncProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("ca"), "Tarvex Test CA", ""));
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("srv"), "localhost", "DNS:localhost,IP:127.0.0.1", dir_.File("ca")));
    // Inherited by the server.
    setenv("SSL_CERT_FILE", dir_.File("ca.crt").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    unsetenv("TARVEX_DISABLE_SYNC");
  }

  void WriteConf(int panel_port, const std::string& extra = std::string(), const std::string& uuid = "u1") {
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                (uuid.empty() ? "" : "\npanel_uuid = " + uuid) +
                                                "\npanel_password = p1\npanel_domain = localhost\npanel_port = " +
                                                std::to_string(panel_port) + "\n" + extra);
  }
  std::unique_ptr<test::ChildProcess> Start() {
    return std::make_unique<test::ChildProcess>(test::TarvexBinary(),
                                                std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_});
  }
  void Stop(test::ChildProcess& server) {
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(20s), 0) << MainLog();
  }
  std::string Md5(const std::string& path) const { return test::Run("/usr/bin/md5sum", {path}).output; }
  // The text is one JSON document for python3's json module.
  bool PythonParses(const std::string& text) {
    const std::string path = dir_.File("check.json");
    test::WriteFile(path, text);
    return test::Run("/usr/bin/python3", {"-m", "json.tool", path}).exit_code == 0;
  }
  std::string Token() {
    return test::Run("/bin/sh", {"-c", "printf u1p1 | openssl md5 -binary | base64"}).output.substr(0, 24);
  }
  // A rules file the server starts with.
  void WriteRules() {
    test::WriteFile(conf_ + "/rules.conf",
                    "/* rules */\n{\"SyncResponse\":{\"status\":\"success\",\"ServerSettings\":{\"LogMode\":\"debug\"}}}");
  }
};

TEST_F(PanelSyncProgramTest, FirstCycleRequestAndAppliedReply) {
  const int rtmp = test::FreeTcpPort();
  const std::string reply =
      R"({"SyncResponse":{"status":"success","ServerSettings":{"LogMode":"debug"},)"
      R"("RtmpSettings":{"hash":"7","interfaces":[{"ip":"127.0.0.1","port":)" +
      std::to_string(rtmp) + "}]}}}";
  PanelStub panel(dir_.File("panel"), {Answer(reply)}, dir_.File("srv"));
  ASSERT_NE(panel.port(), 0);
  // The RTMP listener looks for new interfaces at every tick of its
  // inactivity check (each 2 s with 1).
  WriteConf(panel.port(), "rtmp_publisher_inactivity_check_interval = 1\n");
  auto server = Start();
  // Written once the reply changed something.
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(conf_ + "/rules.conf"); }, 20s)) << MainLog();

  const std::string request = panel.Requests(0);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /service/v7/zuvo_sync HTTP/1.0");
  for (const char* header :
       {"\r\nHost: localhost\r\n", "\r\nUser-Agent: ", "\r\nAccept: application/json\r\n",
        "\r\nContent-Type: application/json\r\n", "\r\nAccept-Encoding: identity\r\n", "\r\nContent-Length: "}) {
    EXPECT_NE(request.find(header), std::string::npos) << header;
  }
  const std::string body = Body(request);
  EXPECT_TRUE(PythonParses(body)) << body;
  const std::string token = Token();
  ASSERT_EQ(token.size(), 24u);
  EXPECT_EQ(body.rfind(R"({"SyncRequest":{"ID":"u1","Token":")" + token + R"(","ServerSettings":{)", 0), 0u) << body;
  EXPECT_NE(body.find(R"("Ports":[)" + std::to_string(port_) + R"(],"SSLPorts":[]},"ServerInfo": {)"),
            std::string::npos)
      << body;
  size_t at = body.find("\"ServerInfo\": {");
  for (const char* key : {"\"RoutesHash\":0,", "\"LivePullHash\":0,", "\"TasksHash\": \"\"",
                          "\"IcecastStreamSettingsHash\": \"\",", "\"PanelSyncSettingsHash\":\"\"", "\"Fullreport\":",
                          "\"Statistics\":"}) {
    const size_t next = body.find(key, at);
    EXPECT_NE(next, std::string::npos) << key << " in " << body;
    if (next != std::string::npos) at = next;
  }

  if (std::filesystem::exists(std::string(TARVEX_SOURCE_DIR) + "/src/rtmp/rtmp_camera_thread.h")) {
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::string listening = test::Run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(rtmp)}).output;
          return listening.find("127.0.0.1:" + std::to_string(rtmp)) != std::string::npos;
        },
        5s))
        << MainLog();
  }
  Stop(*server);
  // Info until the reply, debug lines after it.
  const std::string log = MainLog();
  EXPECT_NE(log.find(" D: "), std::string::npos) << log;
  EXPECT_EQ(log.find("sync status=0"), std::string::npos) << log;
  const std::string rules = test::ReadFile(conf_ + "/rules.conf");
  EXPECT_EQ(rules.rfind("/*", 0), 0u) << rules;
  EXPECT_TRUE(PythonParses(rules.substr(rules.find('\n') + 1))) << rules;
  EXPECT_NE(rules.find(R"("RtmpSettings":{"hash":"7")"), std::string::npos) << rules;
  struct stat info {};
  ASSERT_EQ(stat((conf_ + "/rules.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(conf_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "rules.conf" || name == "tarvex.conf") << name;
  }
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(PanelSyncProgramTest, RepliesThatChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> connections;  // empty: nothing listens
    std::vector<std::string> logged;
    int connections_after;  // -1: not checked
  };
  const std::vector<Case> cases = {
      {"not json", {Answer("{not json")}, {"error parsing json='{not json'"}, 1},
      {"unknown", {Answer(R"({"SyncResponse":{"status":"unknown"}})")},
       {"this server is 'unknown' to the panel.", "volmarekSyncThread stopped"}, 1},
      {"nothing listens", {}, {"sync request retry=0"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(log_);
    std::filesystem::create_directories(log_);
    WriteRules();
    const std::string md5 = Md5(conf_ + "/rules.conf");
    std::unique_ptr<PanelStub> panel;
    int panel_port = test::FreeTcpPort();
    if (!c.connections.empty()) {
      panel = std::make_unique<PanelStub>(dir_.File(std::string("panel-") + c.name), c.connections, dir_.File("srv"));
      ASSERT_NE(panel->port(), 0);
      panel_port = panel->port();
    }
    WriteConf(panel_port, "logging = debug\n");
    auto server = Start();
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(test::WaitFor([&] { return Logged(line); }, 20s)) << line << "\n" << MainLog();
    }
    // The rules file was applied at start.
    EXPECT_TRUE(Logged("parsing json=")) << MainLog();
    if (c.connections_after >= 0) {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(panel->Connections(), c.connections_after);
    }
    Stop(*server);
    EXPECT_EQ(Md5(conf_ + "/rules.conf"), md5);
  }
}

TEST_F(PanelSyncProgramTest, QuietWithoutUuidOrWhenDisabled) {
  PanelStub panel(dir_.File("panel"), {Answer(R"({"SyncResponse":{"status":"success"}})")}, dir_.File("srv"));
  ASSERT_NE(panel.port(), 0);
  // The threads' own lines are below the default level.
  WriteConf(panel.port(), "logging = verbose\n", "");
  auto server = Start();
  ASSERT_TRUE(test::WaitFor([&] { return Logged("LoggerThread stopped") && Logged("volmarekSyncThread stopped"); },
                            20s))
      << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "panel_uuid is empty, stopping thread"), 2u) << MainLog();
  Stop(*server);

  std::filesystem::remove_all(log_);
  std::filesystem::create_directories(log_);
  WriteConf(panel.port(), "logging = verbose\n");
  setenv("TARVEX_DISABLE_SYNC", "1", 1);
  server = Start();
  unsetenv("TARVEX_DISABLE_SYNC");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("volmarekSyncThread stopped"); }, 20s)) << MainLog();
  std::this_thread::sleep_for(1s);
  Stop(*server);
  EXPECT_EQ(panel.Connections(), 0);
}

TEST_F(PanelSyncProgramTest, CertificateForAnotherHostSendsNothing) {
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "other.example", "DNS:other.example", dir_.File("ca")));
  PanelStub panel(dir_.File("panel"), {Answer(R"({"SyncResponse":{"status":"success"}})")}, dir_.File("other"));
  ASSERT_NE(panel.port(), 0);
  WriteConf(panel.port(), "logging = debug\n");
  auto server = Start();
  ASSERT_TRUE(test::WaitFor([&] { return Logged("sync request retry=0"); }, 20s)) << MainLog();
  Stop(*server);
  EXPECT_EQ(MainLog().find("sync status=0"), std::string::npos);
  EXPECT_TRUE(Logged("certificate verification failed")) << MainLog();
  EXPECT_EQ(panel.Requests(0), "");
}

TEST_F(PanelSyncProgramTest, LogUploadWhenTheReplyAsksForIt) {
  const std::string ask = R"({"SyncResponse":{"status":"success","LogRequested":true}})";
  PanelStub panel(dir_.File("panel"), {Answer(ask), Answer("{}")}, dir_.File("srv"));
  ASSERT_NE(panel.port(), 0);
  WriteConf(panel.port(), "logging = debug\n");
  auto server = Start();
  ASSERT_TRUE(test::WaitFor([&] { return panel.Connections() >= 2 && !panel.Requests(1).empty(); }, 20s))
      << MainLog();
  Stop(*server);

  const std::string request = panel.Requests(1);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /service/tarvex_logger_gate HTTP/1.0");
  const std::string marker = "boundary=";
  const size_t at = request.find(marker);
  ASSERT_NE(at, std::string::npos) << request;
  const std::string boundary = request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
  EXPECT_EQ(boundary.size(), 30u);
  const std::string body = Body(request);
  const std::string disposition = "Content-Disposition: form-data; name=";
  for (const std::string& part :
       {disposition + "\"volmarek_id\"\r\n\r\nu1\r\n", disposition + "\"volmarek_token\"\r\n\r\n" + Token() + "\r\n",
        disposition + "\"text\"\r\n\r\nLog file is attached.\r\n",
        disposition + "\"log_file\"; filename=\"tarvex.log.gz\"\r\nContent-Type: application/octet-stream\r\n\r\n"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
  const std::string file_start = "application/octet-stream\r\n\r\n";
  const size_t from = body.find(file_start) + file_start.size();
  const size_t to = body.rfind("\r\n--" + boundary + "--\r\n\r\n");
  ASSERT_NE(to, std::string::npos);
  test::WriteFile(dir_.File("upload.gz"), body.substr(from, to - from));
  // The gzip header: no name, modification time 0.
  EXPECT_EQ(body.substr(from, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  const std::string unpacked = test::Run("/bin/gzip", {"-dc", dir_.File("upload.gz")}).output;
  const std::string log = MainLog();
  const size_t second_line = log.find('\n') + 1;
  ASSERT_FALSE(unpacked.empty());
  EXPECT_EQ(unpacked, log.substr(second_line, unpacked.size()));
}

TEST_F(PanelSyncProgramTest, LogUploadOfAOneLineLogCarriesNoFile) {
  const std::string ask = R"({"SyncResponse":{"status":"success","LogRequested":true}})";
  PanelStub panel(dir_.File("panel"), {Answer(ask), Answer("{}")}, dir_.File("srv"));
  ASSERT_NE(panel.port(), 0);
  // Errors only: the log holds the start line alone when the upload reads it.
  WriteConf(panel.port(), "logging = none\n");
  auto server = Start();
  ASSERT_TRUE(test::WaitFor([&] { return panel.Connections() >= 2 && !panel.Requests(1).empty(); }, 20s))
      << MainLog();
  Stop(*server);
  const std::string body = Body(panel.Requests(1));
  EXPECT_NE(body.find("\r\n\r\nFailed to open log file or log file is empty.\r\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("log_file"), std::string::npos);
}

// The panel sends data slices, then refuses a report ("unknown"): the
// statistics of a played stream are kept for the daily recovery under the
// slice whose rule takes its application, and under no other.
TEST_F(PanelSyncProgramTest, StatisticsKeptForRecoveryCarryTheDataSliceId) {
  int rtmp = 0;
  do rtmp = test::FreeTcpPort();
  while (rtmp == port_);
  const std::string reply =
      R"({"SyncResponse":{"status":"success","ServerSettings":{"LogMode":"debug"},)"
      R"("RtmpSettings":{"hash":"7","interfaces":[{"ip":"127.0.0.1","port":)" +
      std::to_string(rtmp) +
      R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"]},)"
      R"("DataSlicesInfo":{"hash":"d1","data_slices":[{"id":"s\"1","rules":[{"incl":true,"app":"^live$"}]},)"
      R"({"id":"vod-only","rules":[{"incl":true,"app":"^vod$"}]}]}}})";
  PanelStub panel(dir_.File("panel"), {Answer(reply), Answer(R"({"SyncResponse":{"status":"unknown"}})")},
                  dir_.File("srv"));
  ASSERT_NE(panel.port(), 0);
  WriteConf(panel.port(), "rtmp_publisher_inactivity_check_interval = 1\n");
  auto server = Start();
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string listening = test::Run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(rtmp)}).output;
        return listening.find("127.0.0.1:" + std::to_string(rtmp)) != std::string::npos;
      },
      20s))
      << MainLog();
  test::ChildProcess publisher(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-t", "70"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/t"}),
      dir_.File("ffmpeg.out"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/t'"); }, 20s)) << MainLog();
  // An RTMP player counts for the stream from its start.
  test::ChildProcess player("/usr/bin/ffmpeg",
                            std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error",
                                                     "-rw_timeout", "8000000", "-i",
                                                     "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/t", "-t",
                                                     "65", "-f", "null", "-"},
                            dir_.File("player.out"));
  // Kept at the second cycle, about 30 s after the first.
  const std::string recovered = cache_ + "/recovered_stats.json";
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::FileExists(recovered) && test::ReadFile(recovered).find("\"id\":") != std::string::npos; },
      75s))
      << MainLog();
  const std::string kept = test::FileExists(recovered) ? test::ReadFile(recovered) : std::string();
  EXPECT_NE(kept.find(R"("id":"s\"1")"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("vod-only"), std::string::npos) << kept;
  EXPECT_TRUE(PythonParses(kept)) << kept;
  EXPECT_TRUE(Logged("this server is 'unknown' to the panel.")) << MainLog();
  for (test::ChildProcess* process : {&player, &publisher}) {
    process->Signal(SIGKILL);
    process->Wait(10s);
  }
  Stop(*server);
}

}  // namespace

// Re-publishing and pulling between two real servers: A pushes what ffmpeg
// publishes to it on to B, whose RTMP settings ask for credentials, with
// the Adobe and the "rtmpauth" schemas, a wrong password (retried about
// every two seconds), and over RTMPS with a test CA's certificate; and A
// pulls on demand from B for its RTMP and HLS players.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// One server process with directories, ports and rules of its own.
struct Instance {
  Instance() {
    for (const char* name : {"conf", "log", "cache"}) std::filesystem::create_directories(dir.File(name));
    http = test::FreeTcpPort();
    do plain = test::FreeTcpPort();
    while (plain == http);
    do tls = test::FreeTcpPort();
    while (tls == http || tls == plain);
  }
  ~Instance() { Stop(); }
  std::string Log() const { return test::ReadFile(dir.File("log") + "/tarvex.log"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // members: extra sections of the rules file; cert: key and certificate
  // paths without their extensions; env: NAME=value for the process.
  void Start(const std::string& rtmp_extra, const std::string& members, const std::string& cert,
             const std::string& env = std::string()) {
    const std::string rules = dir.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                           "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(plain) +
                               "},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(tls) +
                               ",\"ssl\":true}],\"protocols\":[\"HLS\",\"RTMP\"]" + rtmp_extra + "}" + members +
                               "}}\n");
    test::WriteFile(dir.File("conf") + "/tarvex.conf",
                    "port = " + std::to_string(http) + "\ncache_path = " + dir.File("cache") +
                        "\nlogging = debug\nmax_cache_size = 64\nssl_certificate = " + cert +
                        ".crt\nssl_certificate_key = " + cert + ".key\n" + extra_conf);
    std::vector<std::string> args;
    if (!env.empty()) args.push_back(env);
    args.insert(args.end(), {test::TarvexBinary(), "--conf-dir=" + dir.File("conf"), "--log-dir=" + dir.File("log"),
                             "--rules=" + rules});
    // A restarted instance appends to the same log: wait for this start's
    // own listening line of the plain RTMP port.
    const std::string listening = "listening '127.0.0.1:" + std::to_string(plain) + "' (rtmp)";
    const size_t before = test::CountOccurrences(Log(), listening);
    process = std::make_unique<test::ChildProcess>("/usr/bin/env", args);
    ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(Log(), listening) > before; }, 30s)) << Log();
  }
  void Stop() {
    if (!process) return;
    process->Signal(SIGTERM);
    EXPECT_EQ(process->Wait(20s), 0) << Log();
    process.reset();
  }

  test::TempDir dir;
  // More lines of tarvex.conf.
  std::string extra_conf;
  int http = 0, plain = 0, tls = 0;
  std::unique_ptr<test::ChildProcess> process;
};

class RepublishProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test CA, a certificate for 127.0.0.1 and one for another name.
    ca_ = certs_.File("ca");
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tarvex Test CA", "-keyout",
             ca_ + ".key", "-out", ca_ + ".crt"});
    Issue("ip", "subjectAltName=IP:127.0.0.1");
    Issue("other", "subjectAltName=DNS:other.invalid");
  }
  void Openssl(const std::vector<std::string>& args) {
    ASSERT_EQ(test::Run("/usr/bin/openssl", args, 60s).exit_code, 0);
  }
  void Issue(const std::string& name, const std::string& san) {
    const std::string base = certs_.File(name);
    test::WriteFile(base + ".ext", san + "\n");
    Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", base + ".key", "-out",
             base + ".csr"});
    Openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_ + ".crt", "-CAkey", ca_ + ".key", "-CAcreateserial",
             "-days", "2", "-extfile", base + ".ext", "-out", base + ".crt"});
  }
  // A rule from A's live app to B's relay app.
  std::string Rule(int port, const std::string& schema, const std::string& password, bool ssl) {
    return ",\"RtmpPublishSettings\":{\"hash\":\"p1\",\"settings\":[{\"id\":\"r1\",\"src_app\":\"live\","
           "\"dest_addr\":\"127.0.0.1\",\"dest_port\":" +
           std::to_string(port) + ",\"dest_app\":\"relay\",\"dest_login\":\"u\",\"dest_password\":\"" + password +
           "\",\"auth_schema\":\"" + schema + "\",\"ssl\":" + (ssl ? "true" : "false") + "}]}";
  }
  std::unique_ptr<test::ChildProcess> Publish(const Instance& a, int seconds) { return PublishTo(a.plain, seconds); }
  std::unique_ptr<test::ChildProcess> PublishTo(int port, int seconds) {
    return std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2",
                                   "-metadata", "title=T", "-t", std::to_string(seconds)},
                                  {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/t"}));
  }
  static bool ProbeShowsBoth(const std::string& url, std::chrono::seconds within, bool sized = true) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      const test::RunResult run = test::Run(
          "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url},
          8s);
      if (run.exit_code == 0 && run.output.find(sized ? "h264,640,360" : "h264") != std::string::npos &&
          run.output.find("aac") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  // Pushes from A to B under rule; true when B's relay/t plays.
  void ExpectPush(const std::string& schema, bool ssl) {
    Instance b;
    b.Start(",\"login\":\"u\",\"password\":\"p\"", "", certs_.File("ip"));
    Instance a;
    a.Start("", Rule(ssl ? b.tls : b.plain, schema, "p", ssl), certs_.File("ip"), "SSL_CERT_FILE=" + ca_ + ".crt");
    auto source = Publish(a, 30);
    EXPECT_TRUE(ProbeShowsBoth("rtmp://127.0.0.1:" + std::to_string(b.plain) + "/relay/t", 20s))
        << a.Log() << "\n----\n"
        << b.Log();
    EXPECT_TRUE(a.Logged("start publishing stream='live/t' to '" + std::string(ssl ? "rtmps" : "rtmp") +
                         "://127.0.0.1:" + std::to_string(ssl ? b.tls : b.plain) + "/relay/t' (127.0.0.1)"))
        << a.Log();
    // The close after the Adobe challenge is expected, and the password is
    // never written to a log.
    EXPECT_FALSE(a.Logged("connection closed for s=")) << a.Log();
    EXPECT_FALSE(a.Logged("\"dest_password\":\"p\"")) << a.Log();
    // Adobe: the first connection is refused with the challenge, the second one answers it.
    if (schema == "RTMP") {
      EXPECT_GE(test::CountOccurrences(b.Log(), "accepted s="), 3u) << b.Log();
    }
    source->Signal(SIGTERM);
    source->Wait(10s);
  }

  test::TempDir certs_;
  std::string ca_;
};

TEST_F(RepublishProgramTest, AdobeSchemaPublishesToAServerAskingForCredentials) { ExpectPush("RTMP", false); }

TEST_F(RepublishProgramTest, TarvexSchemaPublishes) { ExpectPush("TARVEX", false); }

TEST_F(RepublishProgramTest, RtmpsWithACertificateForTheAddress) { ExpectPush("TARVEX", true); }

TEST_F(RepublishProgramTest, RtmpsWithACertificateForAnotherNamePublishesNothing) {
  Instance b;
  b.Start(",\"login\":\"u\",\"password\":\"p\"", "", certs_.File("other"));
  Instance a;
  a.Start("", Rule(b.tls, "TARVEX", "p", true), certs_.File("ip"), "SSL_CERT_FILE=" + ca_ + ".crt");
  auto source = Publish(a, 15);
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(a.Logged("start publishing")) << a.Log();
  EXPECT_FALSE(b.Logged("registerStream name='relay/t'")) << b.Log();
  source->Signal(SIGTERM);
  source->Wait(10s);
}

TEST_F(RepublishProgramTest, WrongPasswordIsRetriedEveryFewSeconds) {
  Instance b;
  b.Start(",\"login\":\"u\",\"password\":\"p\"", "", certs_.File("ip"));
  Instance a;
  a.Start("", Rule(b.plain, "TARVEX", "wrong", false), certs_.File("ip"));
  auto source = Publish(a, 20);
  std::this_thread::sleep_for(12s);
  const std::string log = b.Log();
  EXPECT_FALSE(b.Logged("registerStream name='relay/t'")) << log;
  // Seconds of the day of B's accepted connections: only A connects to it.
  std::vector<int> seconds;
  const std::regex accepted(R"((\d\d):(\d\d):(\d\d) [^\n]*accepted s=\d+ \(127\.0\.0\.1:\d+\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), accepted); it != std::sregex_iterator(); ++it) {
    seconds.push_back(std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]));
  }
  ASSERT_GE(seconds.size(), 3u) << log;
  for (size_t i = 1; i < seconds.size(); ++i) EXPECT_LE(seconds[i] - seconds[i - 1], 4) << i << "\n" << log;
  EXPECT_FALSE(a.Logged("wrong")) << a.Log();
  source->Signal(SIGTERM);
  source->Wait(10s);
}

std::string PullSection(int port, const std::string& app, const std::string& stream, const std::string& path) {
  return ",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[{\"id\":\"p1\",\"protocol\":\"RTMP\","
         "\"url\":\"rtmp://127.0.0.1:" +
         std::to_string(port) + path + "\",\"app\":\"" + app + "\",\"stream\":\"" + stream +
         "\",\"idle_time\":5}]}";
}

// Established connections to 127.0.0.1:port.
size_t ConnectionsTo(int port) {
  const test::RunResult run =
      test::Run("/bin/ss", {"-Htn", "state", "established", "dst", "127.0.0.1:" + std::to_string(port)});
  return test::CountOccurrences(run.output, "127.0.0.1:" + std::to_string(port));
}

TEST_F(RepublishProgramTest, OnDemandPullServesRtmpAndHlsPlayersAndStopsWhenIdle) {
  Instance b;
  b.Start("", "", certs_.File("ip"));
  auto source = PublishTo(b.plain, 60);
  Instance a;
  a.Start("", PullSection(b.plain, "pulled", "t", "/live/t"), certs_.File("ip"));
  const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(a.plain) + "/pulled/t";
  ASSERT_TRUE(ProbeShowsBoth(rtmp, 20s)) << a.Log();
  EXPECT_TRUE(ProbeShowsBoth("http://127.0.0.1:" + std::to_string(a.http) + "/pulled/t/playlist.m3u8", 20s, false))
      << a.Log();

  // The source goes away and comes back: a retried player gets the stream
  // again. A player stays on A meanwhile, so the pull is still wanted when
  // its connection drops.
  const std::string player = "type=8 client='127.0.0.1' host='127.0.0.1' url='/pulled/t'";
  const size_t players = test::CountOccurrences(a.Log(), player);
  auto holder = std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg", std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-i",
                                                  rtmp, "-t", "40", "-f", "null", "-"});
  // The holder must be playing before the source goes: a player that
  // arrives during the outage does not keep the pull.
  ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(a.Log(), player) > players; }, 20s)) << a.Log();
  std::this_thread::sleep_for(1s);
  const std::string play = "type=8 client='127.0.0.1' host='127.0.0.1' url='/live/t'";
  const size_t plays = test::CountOccurrences(b.Log(), play);
  source->Signal(SIGTERM);
  source->Wait(10s);
  b.Stop();
  EXPECT_TRUE(test::WaitFor([&] { return a.Logged("inactive rtmp socket removed ["); }, 10s)) << a.Log();
  EXPECT_TRUE(a.Logged("url=rtmp://127.0.0.1:" + std::to_string(b.plain) + "/live/t")) << a.Log();
  b.Start("", "", certs_.File("ip"));
  source = PublishTo(b.plain, 60);
  // A player served from what A still held proves nothing: B must see A's
  // pull come back.
  EXPECT_TRUE(test::WaitFor([&] { return test::CountOccurrences(b.Log(), play) > plays; }, 30s)) << a.Log();
  EXPECT_TRUE(ProbeShowsBoth(rtmp, 25s)) << a.Log();
  holder->Signal(SIGTERM);
  holder->Wait(10s);

  // Without players the pull ends after its idle time; the source
  // publisher's own connection to B stays.
  const std::string stopped = "on-demand pull of pulled/t stopped: idle";
  const size_t stops = test::CountOccurrences(a.Log(), stopped);
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::CountOccurrences(a.Log(), stopped) > stops && ConnectionsTo(b.plain) == 1; }, 30s))
      << a.Log();
  EXPECT_TRUE(a.Logged("unregisterStream name='pulled/t'")) << a.Log();
  source->Signal(SIGTERM);
  source->Wait(10s);
}

// An HLS player parked until the first chunk of a pulled stream keeps the
// pull alive even when the chunk takes longer than the idle time.
TEST_F(RepublishProgramTest, HlsPlayerWaitingForTheFirstChunkKeepsThePull) {
  Instance b;
  b.Start("", "", certs_.File("ip"));
  auto source = PublishTo(b.plain, 40);
  Instance a;
  // Chunks of about 6 s against an idle time of 5 s.
  a.Start("", PullSection(b.plain, "pulled", "t", "/live/t"), certs_.File("ip"));
  EXPECT_TRUE(ProbeShowsBoth("http://127.0.0.1:" + std::to_string(a.http) + "/pulled/t/playlist.m3u8", 30s, false))
      << a.Log();
  EXPECT_FALSE(a.Logged("on-demand pull of pulled/t stopped: idle")) << a.Log();
  EXPECT_EQ(test::CountOccurrences(a.Log(), "on-demand pull of pulled/t started"), 1u) << a.Log();
  source->Signal(SIGTERM);
  source->Wait(10s);
}

// A name that may not enter a URL makes no pull and no connection.
TEST_F(RepublishProgramTest, AppWidePullRefusesUnsafeNames) {
  Instance a;
  const int nowhere = test::FreeTcpPort();
  a.Start("", ",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[{\"id\":\"p1\",\"protocol\":\"RTMP\","
              "\"url\":\"rtmp://127.0.0.1:" + std::to_string(nowhere) + "/live\",\"app\":\"pulled\","
              "\"multi_streams\":true}]}",
          certs_.File("ip"));
  const test::RunResult run =
      test::Run("/usr/bin/python3", {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtmp_play_client.py",
                                     "notfound", std::to_string(a.plain), "../x", "pulled"},
                30s);
  EXPECT_EQ(run.output.find("FAIL"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("OK not found description"), std::string::npos) << run.output;
  EXPECT_FALSE(a.Logged("on-demand pull of")) << a.Log();
  EXPECT_FALSE(a.Logged("connecting to s=")) << a.Log();
}

// Two re-publisher threads run under their numbered names; the job goes to one of them.
TEST_F(RepublishProgramTest, TwoPublisherThreads) {
  Instance b;
  b.Start("", "", certs_.File("ip"));
  Instance a;
  a.extra_conf = "rtmp_publisher_threads = 2\n";
  a.Start("", Rule(b.plain, "NONE", "", false), certs_.File("ip"));
  auto source = Publish(a, 20);
  EXPECT_TRUE(ProbeShowsBoth("rtmp://127.0.0.1:" + std::to_string(b.plain) + "/relay/t", 20s)) << a.Log();
  const std::string log = a.Log();
  EXPECT_NE(log.find("[rtmppublisher1] D: RtmpPublisherThread started"), std::string::npos) << log;
  EXPECT_NE(log.find("[rtmppublisher2] D: RtmpPublisherThread started"), std::string::npos) << log;
  EXPECT_EQ(test::CountOccurrences(log, "start publishing stream='live/t'"), 1u) << log;
  source->Signal(SIGTERM);
  source->Wait(10s);
}

}  // namespace

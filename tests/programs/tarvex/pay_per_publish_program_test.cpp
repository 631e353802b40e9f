// Pay-per-publish in the real server: ffmpeg publishing over RTMP with
// signatures made by a python3 script, the management API's publish control
// with curl, and the authorisation service as a python3 HTTP(S) stub
// (tests/programs/tarvex/publish_auth_stub.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/net_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/";

// The authorisation service; its answers follow the mode file.
class AuthStub {
 public:
  AuthStub(const std::string& dir, const std::string& cert_prefix = std::string()) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {kScripts + "publish_auth_stub.py", "--dir", dir_, "--port-file", dir_ + "/port"};
    if (!cert_prefix.empty()) args.insert(args.end(), {"--cert", cert_prefix + ".crt", "--key", cert_prefix + ".key"});
    process_ = std::make_unique<test::ChildProcess>("/usr/bin/python3", args, dir_ + "/stub.out");
    if (test::WaitFor([&] { return test::FileExists(dir_ + "/port"); })) port_ = std::stoi(test::ReadFile(dir_ + "/port"));
  }
  int port() const { return port_; }
  void SetMode(const std::string& mode) const { test::WriteFile(dir_ + "/mode", mode + "\n"); }
  void Release() const { test::WriteFile(dir_ + "/release", "1"); }
  std::string Requests() const {
    const std::string path = dir_ + "/requests.log";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }

 private:
  std::string dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int port_ = 0;
};

class PayPerPublishProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    do rtmp_ = test::FreeTcpPort();
    while (rtmp_ == port_);
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_ || manage_ == rtmp_);
  }
  void TearDown() override {
    for (pid_t group : groups_) kill(-group, SIGKILL);
    for (auto& publisher : publishers_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  // The rules file with RTMP on 127.0.0.1 and the given pay-per-publish
  // section.
  void WriteRules(const std::string& pay_per_publish) {
    rules_ = dir_.File("rules.json");
    test::WriteFile(rules_, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                            "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_) +
                                "}],\"duration\":2,\"chunk_count\":5,\"protocols\":[\"HLS\",\"RTMP\"]},"
                                "\"PayPerPublishSettings\":" + pay_per_publish + "}}\n");
  }
  static std::string Section(const std::string& url, int interval = 0, bool allow_by_default = false) {
    return "{\"hash\":\"1\",\"url\":\"" + url + "\",\"auth_group_interval\":" + std::to_string(interval) +
           ",\"apps\":[{\"app\":\"live\",\"password\":\"secret\",\"allow_by_default\":" +
           (allow_by_default ? "true" : "false") + "}]}";
  }
  void Start(const std::string& pay_per_publish) {
    WriteRules(pay_per_publish);
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 64\nmanagement_port = " +
                                                std::to_string(manage_) +
                                                "\nmanagement_listen_interfaces = 127.0.0.1\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules_});
    const std::string manage_line = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
    // Publishers, refused ones too, dial once the RTMP listener is up.
    ASSERT_TRUE(test::WaitFor(
        [&] { return Logged(ListeningLine()) && Logged(manage_line) && Logged(RtmpListeningLine(rtmp_)); }, 30s))
        << MainLog();
  }
  // New settings through the rules file and a forced reload.
  void Reload(const std::string& pay_per_publish) {
    WriteRules(pay_per_publish);
    const test::RunResult reload = Curl({"-X", "POST", Url("/manage/reload_config")});
    ASSERT_NE(reload.output.find("\"status\": \"Ok\""), std::string::npos) << reload.output << MainLog();
  }

  static std::string Sign(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {kScripts + "publish_sign.py"};
    all.insert(all.end(), args.begin(), args.end());
    const test::RunResult sign = test::Run("/usr/bin/python3", all, 30s);
    EXPECT_EQ(sign.exit_code, 0);
    return sign.output;
  }
  // What of a publishsign value no log may show: the value as sent,
  // percent-decoded, and the signature inside it (texts of 8 characters
  // or more: a malformed test value's short member could match anything).
  static std::vector<std::string> SignSecrets(const std::vector<std::string>& values) {
    std::vector<std::string> secrets;
    for (const std::string& value : values) {
      const test::RunResult run = test::Run(
          "/usr/bin/python3",
          {"-c",
           "import base64, sys, urllib.parse\n"
           "value = sys.argv[1].strip()\n"
           "text = urllib.parse.unquote(value)\n"
           "print(value)\nprint(text)\n"
           "try:\n"
           "    members = base64.b64decode(text + '=' * (-len(text) % 4)).decode('latin-1')\n"
           "except Exception:\n"
           "    members = ''\n"
           "for member in members.split('&'):\n"
           "    name, _, sign = member.partition('=')\n"
           "    if name == 'sign':\n"
           "        print(sign)\n",
           value},
          30s);
      std::istringstream lines(run.output);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.size() >= 8) secrets.push_back(line);
      }
    }
    return secrets;
  }
  std::string RtmpUrl(const std::string& stream, const std::string& sign) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/" + stream +
           (sign.empty() ? std::string() : "?publishsign=" + sign);
  }
  static std::vector<std::string> PublishArgs(const std::string& url, int seconds) {
    return test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f",
                                      "lavfi", "-i", "testsrc2=s=640x360:r=25", "-c:v", "libx264", "-preset",
                                      "veryfast", "-g", "50", "-t", std::to_string(seconds)},
                                     {"-f", "flv", url});
  }
  test::RunResult Publish(const std::string& url, int seconds = 2) {
    std::vector<std::string> args = {"-c", "exec /usr/bin/ffmpeg \"$@\" 2>&1", "ffmpeg"};
    const std::vector<std::string> publish = PublishArgs(url, seconds);
    args.insert(args.end(), publish.begin(), publish.end());
    return test::Run("/bin/sh", args, 90s);
  }
  test::ChildProcess& StartPublisher(const std::string& url, int seconds = 60) {
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg", PublishArgs(url, seconds),
        dir_.File("publisher" + std::to_string(publishers_.size()) + ".out")));
    return *publishers_.back();
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(manage_) + path; }
  test::RunResult Curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", "-D", "-", "--max-time", "20"});
    return test::Run("/usr/bin/curl", args, 30s);
  }
  static std::string Body(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }
  std::string Status() const { return Body(Curl({Url("/manage/publish_control/status")}).output); }
  test::RunResult Deny(const std::string& body) const {
    return Curl({"-X", "POST", "--data-binary", body, Url("/manage/publish_control/deny")});
  }
  size_t Count(const std::string& text) const { return test::CountOccurrences(MainLog(), text); }

  int rtmp_ = 0, manage_ = 0;
  std::string rules_;
  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
  std::vector<pid_t> groups_;  // process groups of srt-live-transmit pipelines
};

const char kRegistered[] = "LiveStreamManager::registerStream name='live/t'";
const char kRefused[] = "publish auth failed, url=live/t";

TEST_F(PayPerPublishProgramTest, SignaturesDecideAndPublishControlThrowsOut) {
  Start(Section(""));
  struct Case {
    const char* name;
    std::vector<std::string> sign_args;  // none: no publishsign at all
    const char* logged;
  };
  const std::string long_members = "id=cam1&sign=" + std::string(600, 'x');
  const Case cases[] = {
      {"no publishsign", {}, nullptr},
      {"wrong password", {"--password", "nope"}, "invalid(signature match) publishsign=[id=cam1&sign=***], for "
                                                   "[/live/t][127.0.0.1]"},
      {"made for another stream", {"--path", "/live/cam2"}, "invalid(signature match) publishsign=[id=cam1&sign=***]"},
      {"for another address", {"--ip", "10.0.0.1"},
       "invalid(ip) publishsign=[id=cam1&sign=***&ip=10.0.0.1], for [/live/t][127.0.0.1]"},
      {"one member", {"--members", "id=cam1"}, "invalid publishsign=[id=cam1], for [/live/t][127.0.0.1]"},
      {"four members", {"--members", "id=cam1&sign=abc&ip=127.0.0.1&x=1"}, "invalid publishsign=[id=cam1&sign=***&"},
      {"too long", {"--members", long_members}, "publishsign length > 512 for [/live/t][127.0.0.1]"},
  };
  size_t refusals = 0;
  std::vector<std::string> signs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sign = c.sign_args.empty() ? std::string() : Sign(c.sign_args);
    signs.push_back(sign);
    const test::RunResult refused = Publish(RtmpUrl("t", sign));
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    // ffmpeg shows why, from the refusal's status.
    EXPECT_NE(refused.output.find("Server error: the publish sign was refused"), std::string::npos) << refused.output;
    ++refusals;
    EXPECT_TRUE(test::WaitFor([&] { return Count(kRefused) == refusals; }, 10s)) << MainLog();
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << MainLog();
    }
  }
  EXPECT_FALSE(Logged(kRegistered)) << MainLog();
  // The credential itself never reaches the log.
  EXPECT_FALSE(Logged(Sign({"--password", "nope"}))) << MainLog();

  test::ChildProcess& publisher = StartPublisher(RtmpUrl("t", Sign()));
  ASSERT_TRUE(test::WaitFor([&] { return Logged(kRegistered); }, 30s)) << MainLog();
  EXPECT_EQ(Status(), R"({"PublishControlStatus":[{"key":0,"id":"cam1","ip":"127.0.0.1","stream":"\/live\/t"}]})");

  const std::string success = R"({"PublishControlDenyResponse":{"status":"success"}})";
  const test::RunResult nobody = Deny("{\"PublishControlDenyRequest\":[]}");
  EXPECT_EQ(Body(nobody.output), success);
  const test::RunResult unknown = Deny("{\"PublishControlDenyRequest\":[\"9\"]}");
  EXPECT_EQ(Body(unknown.output), success);
  EXPECT_EQ(Deny("{\"Other\":[1]}").output.rfind("HTTP/1.1 404", 0), 0u);
  // Not JSON at all: the request is malformed.
  EXPECT_EQ(Deny("nope").output.rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_FALSE(Logged("LiveStreamManager::unregisterStream name='live/t'"));

  const test::RunResult denied = Deny("{\"PublishControlDenyRequest\":[\"0\"]}");
  EXPECT_EQ(Body(denied.output), success);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("LiveStreamManager::unregisterStream name='live/t'"); }, 10s))
      << MainLog();
  EXPECT_NE(publisher.Wait(20s), 0);
  EXPECT_TRUE(test::WaitFor([&] { return Status() == R"({"PublishControlStatus":[]})"; }, 10s)) << Status();
  signs.push_back(Sign());
  EXPECT_EQ(SecretsInLogs(SignSecrets(signs)), "");
}

TEST_F(PayPerPublishProgramTest, ServiceAnswersAndFallbacks) {
  AuthStub stub(dir_.File("stub"));
  ASSERT_GT(stub.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/auth";
  stub.SetMode("hold");
  Start(Section(url));

  // Held: nothing is registered until the service answers.
  test::ChildProcess& held = StartPublisher(RtmpUrl("t", Sign()));
  ASSERT_TRUE(test::WaitFor([&] { return !stub.Requests().empty(); }, 30s)) << MainLog();
  EXPECT_EQ(stub.Requests(),
            R"(/auth {"PublishAuthRequest":[{"seq":0,"id":"cam1","ip":"127.0.0.1","stream":"\/live\/t"}]})"
            "\n");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Logged(kRegistered));
  stub.Release();
  ASSERT_TRUE(test::WaitFor([&] { return Logged(kRegistered); }, 30s)) << MainLog();
  held.Signal(SIGKILL);
  held.Wait(10s);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/t'"); }, 20s)) << MainLog();

  struct Case {
    const char* name;
    const char* mode;
    std::string url;
    bool allow_by_default;
    bool admitted;
    const char* logged;
  };
  const std::string down = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/auth";
  const std::string capitals = "HTTP://127.0.0.1:" + std::to_string(stub.port()) + "/auth";
  const Case cases[] = {
      {"seq as text", "seq_text", url, false, true, nullptr},
      {"denied", "denied", url, true, false, nullptr},
      {"extra top-level status", "extra_status", url, false, false, "wrong response. json='"},
      {"missing answer, refused by default", "missing", url, false, false, "error parsing json='"},
      {"missing answer, admitted by default", "missing", url, true, true, nullptr},
      {"not json", "nope", url, true, true, "error parsing json='nope'"},
      {"HTTP 500", "http500", url, false, false, "status = 3"},
      {"HTTP 500, admitted by default", "http500", url, true, true, nullptr},
      {"service down", "success", down, true, true, nullptr},
      {"scheme in capitals", "success", capitals, false, false,
       "invalid url. add requests considered as failed(allow_by_default considered) url=HTTP://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub.SetMode(c.mode);
    Reload(Section(c.url, 0, c.allow_by_default));
    const size_t registered = Count(kRegistered);
    const size_t refused = Count(kRefused);
    const test::RunResult result = Publish(RtmpUrl("t", Sign()));
    if (c.admitted) {
      EXPECT_EQ(result.exit_code, 0) << result.output << MainLog();
      EXPECT_TRUE(test::WaitFor([&] { return Count(kRegistered) == registered + 1; }, 10s)) << MainLog();
    } else {
      EXPECT_NE(result.exit_code, 0) << result.output;
      // Refused after the wait for the service: the encoder still hears why.
      EXPECT_NE(result.output.find("Server error: the publish sign was refused"), std::string::npos)
          << result.output;
      EXPECT_TRUE(test::WaitFor([&] { return Count(kRefused) == refused + 1; }, 10s)) << MainLog();
      EXPECT_EQ(Count(kRegistered), registered);
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << MainLog();
    }
  }

  // Publishers arriving within the interval go out in one request. The
  // interval is wide: on a loaded machine the second ffmpeg can reach the
  // server seconds after the first.
  stub.SetMode("success");
  Reload(Section(url, 6));
  const size_t before = test::CountOccurrences(stub.Requests(), "\n");
  StartPublisher(RtmpUrl("t", Sign()), 4);
  StartPublisher(RtmpUrl("t2", Sign({"--path", "/live/t2"})), 4);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/t2'"); }, 30s)) << MainLog();
  const std::string requests = stub.Requests();
  EXPECT_EQ(test::CountOccurrences(requests, "\n"), before + 1) << requests;
  const std::string last = requests.substr(requests.rfind("/auth {"));
  EXPECT_EQ(test::CountOccurrences(last, "\"seq\":"), 2u) << last;
  EXPECT_NE(last.find("\\/live\\/t\""), std::string::npos) << last;
  EXPECT_NE(last.find("\\/live\\/t2\""), std::string::npos) << last;
}

TEST_F(PayPerPublishProgramTest, HttpsServiceWithTheTestCa) {
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("ca"), "Tarvex Test CA", ""));
  ASSERT_TRUE(
      nettest::MakeCertificate(dir_.File("srv"), "localhost", "DNS:localhost,IP:127.0.0.1", dir_.File("ca")));
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "elsewhere.test", "DNS:elsewhere.test", dir_.File("ca")));
  // The server inherits the trusted CAs from its environment.
  setenv("SSL_CERT_FILE", dir_.File("ca.crt").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  AuthStub trusted(dir_.File("trusted"), dir_.File("srv"));
  AuthStub wrong_name(dir_.File("wrong"), dir_.File("other"));
  ASSERT_GT(trusted.port(), 0);
  ASSERT_GT(wrong_name.port(), 0);
  Start(Section("https://localhost:" + std::to_string(trusted.port()) + "/auth"));
  const test::RunResult admitted = Publish(RtmpUrl("t", Sign()));
  EXPECT_EQ(admitted.exit_code, 0) << admitted.output << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged(kRegistered); }, 10s)) << MainLog();

  Reload(Section("https://localhost:" + std::to_string(wrong_name.port()) + "/auth"));
  const test::RunResult refused = Publish(RtmpUrl("t", Sign()));
  EXPECT_NE(refused.exit_code, 0) << refused.output;
  EXPECT_TRUE(test::WaitFor([&] { return Logged(kRefused); }, 10s)) << MainLog();
  EXPECT_TRUE(wrong_name.Requests().empty());
}

// RTSP and SRT publishers of a listed application: admitted with a valid
// signature, refused with a wrong one.
TEST_F(PayPerPublishProgramTest, RtspAndSrtPublishersAreChecked) {
  int rtsp = 0, srt = 0;
  do rtsp = test::FreeTcpPort();
  while (rtsp == port_ || rtsp == rtmp_ || rtsp == manage_);
  do srt = test::FreeTcpPort();
  while (srt == port_ || srt == rtmp_ || srt == manage_ || srt == rtsp);
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(
      rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
             "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_) +
                 "}],\"duration\":2,\"chunk_count\":5,\"protocols\":[\"HLS\",\"RTMP\",\"RTSP\",\"MPEG2TS\"]},"
                 "\"RtspSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                 std::to_string(rtsp) +
                 "}]},\"CamerasHash\":\"c1\",\"Cameras\":[{\"id\":\"f1\",\"protocol\":\"srt\",\"receive_mode\":"
                 "\"listen\",\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(srt) +
                 ",\"parameters\":[{\"name\":\"tarvex-srt-password-path\",\"value\":\"none\"}]}],"
                 "\"StreamsHash\":\"s1\",\"Streams\":[],\"PayPerPublishSettings\":" + Section("") + "}}\n");
  test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                              "\nlogging = debug\nmax_cache_size = 64\n");
  server_ = std::make_unique<test::ChildProcess>(
      test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
  // The RTSP publishers dial once the RTSP thread listens: the HTTP line
  // comes before it.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return Logged(ListeningLine()) && Logged("[rtmppublisher1]") &&
               Logged(RtspListeningLine(rtsp));
      },
      30s))
      << MainLog();

  const std::string rtsp_url = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/live/r?publishsign=";
  auto rtsp_publish = [&](const std::string& sign) {
    std::vector<std::string> args = {"-c", "exec /usr/bin/ffmpeg \"$@\" 2>&1", "ffmpeg"};
    for (const std::string& word : test::PreEncodedPublisher(
             {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
              "testsrc2=s=320x240:r=25", "-c:v", "libx264", "-g", "50", "-t", "2"},
             {"-f", "rtsp", "-rtsp_transport", "tcp", rtsp_url + sign}))
      args.push_back(word);
    return test::Run("/bin/sh", args, 60s);
  };
  const test::RunResult wrong = rtsp_publish(Sign({"--path", "/live/r", "--password", "nope"}));
  EXPECT_NE(wrong.exit_code, 0) << wrong.output;
  EXPECT_TRUE(Logged("invalid(signature match) publishsign=[id=cam1&sign=***], for [/live/r][127.0.0.1]"))
      << MainLog();
  EXPECT_FALSE(Logged("registerStream name='live/r'"));
  const test::RunResult good = rtsp_publish(Sign({"--path", "/live/r"}));
  EXPECT_EQ(good.exit_code, 0) << good.output << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/r'"); }, 10s)) << MainLog();

  const std::string srt_url = "srt://127.0.0.1:" + std::to_string(srt) + "?streamid=live/s?publishsign=";
  auto transmit = [&](const std::string& sign) {
    const std::string command =
        "exec /usr/bin/ffmpeg " +
        test::ShellWords(test::PreEncodedPublisher(
            test::SplitArguments("-hide_banner -nostdin -nostats -loglevel error -re -f lavfi -i "
                                 "testsrc2=s=320x240:r=25 -c:v libx264 -preset ultrafast -g 50 -t 60"),
            {"-f", "mpegts", "-"})) +
        " | exec /usr/bin/srt-live-transmit -q file://con '" + srt_url + sign + "'";
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", command},
        dir_.File("transmit" + std::to_string(publishers_.size()) + ".out")));
    groups_.push_back(publishers_.back()->pid());
  };
  transmit(Sign({"--path", "/live/s", "--password", "nope", "--plain"}));
  EXPECT_TRUE(test::WaitFor([&] { return Logged("for [/live/s][127.0.0.1]"); }, 30s)) << MainLog();
  EXPECT_FALSE(Logged("registerStream name='live/s'"));
  transmit(Sign({"--path", "/live/s", "--plain"}));
  EXPECT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/s'"); }, 30s)) << MainLog();
  for (pid_t group : groups_) kill(-group, SIGKILL);
  EXPECT_EQ(SecretsInLogs(SignSecrets({Sign({"--path", "/live/r", "--password", "nope"}), Sign({"--path", "/live/r"}),
                                       Sign({"--path", "/live/s", "--password", "nope", "--plain"}),
                                       Sign({"--path", "/live/s", "--plain"})})),
            "");
}

TEST_F(PayPerPublishProgramTest, InterruptWhileWaitingForRequests) {
  Start(Section("http://127.0.0.1:1/auth"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("PayPerPublishThread started"); }, 10s)) << MainLog();
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
  server_.reset();
  EXPECT_TRUE(Logged("PayPerPublishThread stopped")) << MainLog();
  EXPECT_TRUE(Logged("exit requested")) << MainLog();
}

}  // namespace

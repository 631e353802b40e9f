// Publishing into the real server with Debian's ffmpeg over RTMP and RTMPS:
// registration and unregistration, a second publisher taking the name over,
// and the publish credentials (plain refusal, the Adobe challenge, the
// "rtmpauth" query, per-application pairs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtmpPublishProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
  }
  // credentials: extra members of RtmpSettings (login, password, apps).
  void Start(const std::string& credentials = std::string()) {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                           "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                               "},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_tls_) +
                               ",\"ssl\":true}],\"duration\":2,\"chunk_count\":5,"
                               "\"protocols\":[\"HLS\",\"RTMP\",\"DASH\",\"MPEG2TS\"]" + credentials + "}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 64\nssl_certificate = " + rtmp_cert_ +
                                                ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }
  std::vector<std::string> PublishArgs(const std::string& url, int seconds,
                                       const std::vector<std::string>& before_output = {}) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-re", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25",
                                     "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264", "-g", "50",
                                     "-sc_threshold", "0", "-c:a", "aac", "-ac", "2", "-t", std::to_string(seconds)};
    args.insert(args.end(), before_output.begin(), before_output.end());
    args.insert(args.end(), {"-f", "flv", url});
    return args;
  }
  test::RunResult Publish(const std::string& url, int seconds = 6, const std::vector<std::string>& extra = {}) {
    // ffmpeg reports the server's refusals on standard error.
    std::vector<std::string> args = {"-c", "exec /usr/bin/ffmpeg \"$@\" 2>&1", "ffmpeg"};
    const std::vector<std::string> publish = PublishArgs(url, seconds, extra);
    args.insert(args.end(), publish.begin(), publish.end());
    return test::Run("/bin/sh", args, 60s);
  }
  std::string Plain(const std::string& credentials = std::string()) {
    return "rtmp://" + credentials + "127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t";
  }
  size_t Count(const std::string& text) const {
    const std::string log = MainLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  bool HasErrorLine() const { return MainLog().find(" E: ") != std::string::npos; }

  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(RtmpPublishProgramTest, FfmpegPublishesOverRtmpAndRtmps) {
  Start();
  const test::RunResult plain = Publish(Plain());
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_TRUE(test::WaitFor([&] { return Logged("LiveStreamManager::unregisterStream name='live/t'"); }, 10s))
      << MainLog();
  EXPECT_TRUE(Logged("LiveStreamManager::registerStream name='live/t' proto=0 publisher='127.0.0.1'")) << MainLog();
  const std::string log = MainLog();
  EXPECT_LT(log.find("registerStream name='live/t'"), log.find("unregisterStream name='live/t'"));

  const test::RunResult tls = Publish("rtmps://127.0.0.1:" + std::to_string(rtmp_tls_) + "/live/t");
  EXPECT_EQ(tls.exit_code, 0) << tls.output;
  EXPECT_TRUE(test::WaitFor([&] { return Count("LiveStreamManager::unregisterStream name='live/t'") == 2; }, 10s))
      << MainLog();
  EXPECT_EQ(Count("LiveStreamManager::registerStream name='live/t' proto=0 publisher='127.0.0.1'"), 2u);
  EXPECT_FALSE(HasErrorLine()) << MainLog();
}

TEST_F(RtmpPublishProgramTest, SecondPublisherTakesTheNameOver) {
  Start();
  test::ChildProcess first("/usr/bin/ffmpeg", PublishArgs(Plain(), 30));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/t' proto=0"); }, 20s)) << MainLog();
  const test::RunResult second = Publish(Plain(), 3);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  // The first publisher was cut off long before its 30 s.
  EXPECT_NE(first.Wait(20s), 0);
  // One line says so, naming the stream and both publishers; the end of the
  // first is no fault.
  EXPECT_EQ(Count("I: stream 'live/t' taken over: the RTMP publisher from 127.0.0.1 replaces the RTMP publisher from "
                  "127.0.0.1, which is cut off"),
            1u)
      << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Count("I: RTMP publish ended: stream='live/t'") == 2; }, 10s)) << MainLog();
  EXPECT_FALSE(HasErrorLine()) << MainLog();
  EXPECT_FALSE(Logged(" W: ")) << MainLog();
}

TEST_F(RtmpPublishProgramTest, GlobalCredentialsAndTheAdobeChallenge) {
  Start(",\"login\":\"u\",\"password\":\"p\"");
  const test::RunResult plain = Publish(Plain(), 2);
  EXPECT_NE(plain.exit_code, 0);
  EXPECT_NE(plain.output.find("code=403 need auth"), std::string::npos) << plain.output;
  // The only trace an encoder without credentials leaves: at info, as
  // encoders with them take the same first step.
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("I: RTMP connect to app='live' from client=127.0.0.1:") && Logged(" without credentials: "); },
      10s))
      << MainLog();

  const test::RunResult wrong = Publish(Plain("u:x@"), 2);
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_NE(wrong.output.find("reason=authfailed"), std::string::npos) << wrong.output;
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("W: RTMP publish refused: app='live' client=127.0.0.1:") && Logged("wrong login or password"); },
      10s))
      << MainLog();

  const test::RunResult adobe = Publish(Plain("u:p@"), 2);
  EXPECT_EQ(adobe.exit_code, 0) << adobe.output << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Count("unregisterStream name='live/t'") == 1; }, 10s)) << MainLog();

  const test::RunResult query = Publish(Plain(), 2, {"-rtmp_app", "live?rtmpauth=u:p"});
  EXPECT_EQ(query.exit_code, 0) << query.output << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Count("unregisterStream name='live/t'") == 2; }, 10s)) << MainLog();
  EXPECT_EQ(Count("registerStream name='live/t' proto=0 publisher='127.0.0.1'"), 2u);
}

TEST_F(RtmpPublishProgramTest, ApplicationPairOverridesTheGlobalOne) {
  Start(",\"login\":\"u\",\"password\":\"p\",\"apps\":[{\"app\":\"live\",\"login\":\"a\",\"password\":\"b\",\"protocols\":[\"RTMP\"]}]");
  const test::RunResult global = Publish(Plain("u:p@"), 2);
  EXPECT_NE(global.exit_code, 0);
  EXPECT_NE(global.output.find("reason=authfailed"), std::string::npos) << global.output;
  const test::RunResult own = Publish(Plain("a:b@"), 2);
  EXPECT_EQ(own.exit_code, 0) << own.output << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/t'"); }, 10s)) << MainLog();
}

// A refused publish is told why before the connection ends: ffmpeg prints
// the error status's description ("Server error: ..."), as OBS shows it.
TEST_F(RtmpPublishProgramTest, RefusedPublishesAreToldWhy) {
  Start(R"(,"apps":[{"app":"dark","protocols":[]}])");
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> extra;
    const char* reason;
    const char* logged;
  };
  const Case cases[] = {
      {"no outputs", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/dark/t", {},
       "application 'dark' has no outputs (", "W: RTMP publish refused: stream='dark/t' client=127.0.0.1:"},
      {"name refused", Plain(), {"-rtmp_playpath", "../x"}, "the stream name was refused",
       "W: RTMP publish refused: stream='live/../x' client=127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult refused = Publish(c.url, 2, c.extra);
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_NE(refused.output.find(std::string("Server error: ") + c.reason), std::string::npos) << refused.output;
    EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged); }, 10s)) << MainLog();
  }
  EXPECT_EQ(Count("registerStream name='"), 0u) << MainLog();
}

// librtmp clients (GStreamer's rtmpsink) do not read an error status: they
// end when the server closes, which follows every refusal at once.
TEST_F(RtmpPublishProgramTest, RefusedLibrtmpPublishersEndAtOnce) {
  Start(R"(,"apps":[{"app":"dark","protocols":[]},{"app":"locked","login":"u","password":"p","protocols":["HLS"]}])");
  const std::string base = "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_);
  struct Case {
    const char* name;
    std::string location;
    const char* logged;
  };
  const Case cases[] = {
      {"no outputs", base + "/dark/t", "W: RTMP publish refused: stream='dark/t' client=127.0.0.1:"},
      {"name refused", base + "/live/x playpath=../x", "W: RTMP publish refused: stream='live/../x' client=127.0.0.1:"},
      {"no login", base + "/locked/t", "W: RTMP publish refused: stream='locked/t' client=127.0.0.1:"},
      {"wrong password", base + "/locked/t app=locked?rtmpauth=u:x",
       "W: RTMP publish refused: app='locked' client=127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const test::RunResult refused = test::Run(
        "/usr/bin/gst-launch-1.0",
        {"-q", "videotestsrc", "is-live=true", "!", "video/x-raw,width=320,height=240,framerate=25/1", "!", "x264enc",
         "speed-preset=ultrafast", "tune=zerolatency", "key-int-max=25", "!", "h264parse", "!", "flvmux",
         "streamable=true", "!", "rtmpsink", "location=" + c.location},
        60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_LT(took, 2s) << "gst-launch ended after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged); }, 10s)) << MainLog();
  }
  EXPECT_EQ(Count("registerStream name='"), 0u) << MainLog();
}

}  // namespace

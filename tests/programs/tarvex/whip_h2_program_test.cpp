// WHIP over HTTP/2 with the real server on its TLS port (curl and nghttp
// as the peers): with webrtc_whip_support the connection opens a receive
// window for offers, OPTIONS names POST and DELETE, offers are checked
// against the application's publish login and - the WebRTC companion being
// absent - refused once the working thread gives up; deletions without or
// with an unknown sign are refused; the access log masks every secret.
// Without the setting an offer's HEADERS end the connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr char kOffer[] = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

class WhipH2ProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    base_ = "https://127.0.0.1:" + std::to_string(ssl_port_);
    offer_ = dir_.File("offer.sdp");
    test::WriteFile(offer_, kOffer);
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }
  void Start(const std::string& conf) {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                               R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
                               R"({"app":"live","login":"u","password":"p","protocols":["HLS","RTMP"]}]}}}
)");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nlogging = verbose\nlog_access = true\nmax_cache_size = 64\n"
                        "ssl_port = " + std::to_string(ssl_port_) + "\nssl_http2_enabled = true\nssl_certificate = " +
                        rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n" + conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
  }
  // curl over HTTP/2: "<version> <status>" then the answer's headers.
  test::RunResult Curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sk", "--http2", "--max-time", "40", "-D", "-", "-o", "/dev/null", "-w",
                                    "%{http_version} %{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return test::Run("/usr/bin/curl", all, 60s);
  }
  std::string Offer(const std::string& query) {
    const test::RunResult run = Curl({"-X", "POST", "-H", "content-type: application/sdp", "--data-binary",
                                      "@" + offer_, base_ + "/live/cam" + query});
    return run.output.size() >= 5 ? run.output.substr(run.output.size() - 5) : run.output;
  }
  std::string Delete(const std::string& query) {
    const test::RunResult run = Curl({"-X", "DELETE", base_ + "/live/cam" + query});
    return run.output.size() >= 5 ? run.output.substr(run.output.size() - 5) : run.output;
  }
  std::string AllowedMethods() {
    const test::RunResult run = Curl({"-X", "OPTIONS", base_ + "/live/cam"});
    const size_t at = run.output.find("access-control-allow-methods: ");
    if (at == std::string::npos) return run.output;
    return run.output.substr(at + 30, run.output.find('\r', at) - at - 30);
  }
  std::string AccessLog() const { return test::ReadFile(log_ + "/access.log"); }

  int ssl_port_ = 0;
  std::string base_;
  std::string offer_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(WhipH2ProgramTest, OffersAndDeletionsOverHttp2) {
  Start("webrtc_whip_support = true\n");
  const test::RunResult settings = test::Run("/usr/bin/nghttp", {"-nv", "-t", "20", base_ + "/"}, 30s);
  EXPECT_NE(settings.output.find("SETTINGS_INITIAL_WINDOW_SIZE(0x04):65535"), std::string::npos) << settings.output;
  EXPECT_EQ(AllowedMethods(), "OPTIONS, GET, POST, DELETE, HEAD");

  // The application's publish pair is admitted; without the companion the
  // working thread gives the session up and the stream hears 503.
  EXPECT_EQ(Offer("?whipauth=u:p"), "2 503");
  EXPECT_EQ(Offer(""), "2 403");
  EXPECT_TRUE(Logged("whip publish not authorized without auth params. stream=[live/cam],ip=[127.0.0.1]"))
      << MainLog();
  EXPECT_EQ(Offer("?whipauth=u:wrong"), "2 403");
  EXPECT_EQ(Delete(""), "2 403");
  EXPECT_EQ(Delete("?whipsign=0123456789abcdef0123456789abcdef"), "2 404");

  ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(AccessLog(), "\n") >= 7; }, 10s)) << AccessLog();
  const std::string log = AccessLog();
  EXPECT_NE(log.find("\"POST /live/cam?whipauth=*** HTTP/2\" 503 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"POST /live/cam HTTP/2\" 403 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"DELETE /live/cam?whipsign=*** HTTP/2\" 404 "), std::string::npos) << log;
  for (const char* secret : {"u:p", "u:wrong", "0123456789abcdef"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(MainLog().find(secret), std::string::npos) << secret;
  }
}

TEST_F(WhipH2ProgramTest, WithoutTheSettingAnOfferEndsTheConnection) {
  Start("");
  EXPECT_EQ(AllowedMethods(), "OPTIONS, GET, HEAD");
  const test::RunResult run = test::Run(
      "/usr/bin/nghttp", {"-nv", "-t", "20", "-d", offer_, "-H", "content-type: application/sdp", base_ + "/live/cam"},
      30s);
  EXPECT_NE(run.output.find("SETTINGS_INITIAL_WINDOW_SIZE(0x04):0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("recv GOAWAY frame"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("error_code=INTERNAL_ERROR(0x02)"), std::string::npos) << run.output;
}

}  // namespace

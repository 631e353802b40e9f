// The HTTP MPEG-TS pull player: the request it writes, and playing from the
// scripted python3 stub through the camera processor (plain, chunked and
// TLS bodies, redirect chains, a failing primary with a fallback url).
#include "mpegts/mpeg2ts_http_player.h"

#include <gtest/gtest.h>

#include "core/base/digest.h"
#include "core/client/http_stub_fixture.h"
#include "core/http_common/http_helpers.h"
#include "core/base/time_service.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_hls_player.h"
#include "pull_stub_support.h"

namespace {

using namespace pulltest;
using requestortest::HttpStub;

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1700000000;
};

UDPCameraInfo Camera(int protocol, const std::string& url) {
  UDPCameraInfo c;
  c.id = "h1";
  c.protocol = protocol;
  c.url = url;
  return c;
}

std::string Head(int status, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

// Every connection reads one request and sends reply.
std::string ReplyScript(const std::string& reply) { return R"([[{"read":1},{"send":)" + BinaryJson(reply) + "}]]"; }

class PullTest : public requestortest::StubTest {
 protected:
  // Processor with the recording listener, playing one camera.
  void Play(const UDPCameraInfo& camera) {
    cameras_.SetCameras({camera}, "c1");
    std::vector<UDPCameraInfo> list;
    std::string hash;
    cameras_.GetCamerasByProtocol(list, hash, Mpeg2TsCameraThread::kProtocolMask, 0, 1);
    processor_.ApplyCameras(list, hash);
  }
  bool PlaysPes(size_t count = 2) {
    return Pump(processor_, [&] { return listener_.pes.size() >= count; });
  }

  FakeClock clock_;
  Mpeg2TsCameraManager cameras_;
  tsdemux::RecordingListener listener_;
  Mpeg2TSProcessor processor_{&cameras_, &clock_, &listener_};
};

}  // namespace

TEST(PullRequest, RequestTextOfBothPlayers) {
  test::MainLog log;
  const std::string agent = "User-Agent: " + GetUserAgent() + "\r\n";
  struct Case {
    std::string url;
    std::string request_line;
    std::string http_host;  // the HTTP player's Host line
    std::string hls_host;   // the HLS player's
    std::string authorization;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/a.ts", "GET /a.ts HTTP/1.1\r\n", "Host: 127.0.0.1:9\r\n", "Host: 127.0.0.1:9\r\n", ""},
      {"http://user:secret@127.0.0.1/live/a.ts?x=1&y", "GET /live/a.ts?x=1&y HTTP/1.1\r\n", "Host: 127.0.0.1\r\n",
       "Host: 127.0.0.1\r\n", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"},
      {"https://127.0.0.1/x/", "GET /x/ HTTP/1.1\r\n", "Host: 127.0.0.1:443\r\n", "Host: 127.0.0.1\r\n", ""},
      {"http://127.0.0.1:8080", "GET / HTTP/1.1\r\n", "Host: 127.0.0.1:8080\r\n", "Host: 127.0.0.1:8080\r\n", ""},
      {"http://127.0.0.1:8080//a//b", "GET //a//b HTTP/1.1\r\n", "Host: 127.0.0.1:8080\r\n",
       "Host: 127.0.0.1:8080\r\n", ""},
  };
  for (const Case& c : cases) {
    // No selector: Open builds the request, then fails to register.
    Mpeg2tsHttpPlayer http(Camera(CameraProtocol::kHttp, c.url), nullptr);
    EXPECT_FALSE(http.Open());
    EXPECT_EQ(http.GetRequestText(), c.request_line + c.http_host + c.authorization + agent + "Accept: */*\r\n\r\n")
        << c.url;
    Mpeg2tsHlsPlayer hls(Camera(CameraProtocol::kHls, c.url), nullptr);
    EXPECT_FALSE(hls.Open());
    EXPECT_EQ(hls.GetRequestText(), c.request_line + c.hls_host + c.authorization + agent + "Accept: */*\r\n\r\n")
        << c.url;
  }
  for (const std::string url : {"rtmp://127.0.0.1/a", "http:///a.ts", "http://", "127.0.0.1/a.ts"}) {
    Mpeg2tsHttpPlayer http(Camera(CameraProtocol::kHttp, url), nullptr);
    EXPECT_FALSE(http.Open()) << url;
    EXPECT_EQ(http.GetRequestText(), "") << url;
  }
}

TEST(PullRequest, LogLinesMaskTheCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@h:1/a.ts", "http://user:***@h:1/a.ts"},
      {"https://user@h/a", "https://user:***@h/a"},
      {"http://h/a@b", "http://h/a@b"},
      {"http://h/", "http://h/"},
      {"http://u:p@h", "http://u:***@h"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(MaskUrlCredentials(url), masked) << url;
}

TEST_F(PullTest, PlainBodyWithCredentialsPlays) {
  HttpStub stub(StubDir("s"), ReplyScript(Ok(Text(SmallStream(3)))));
  ASSERT_GT(stub.port(), 0);
  const std::string port = std::to_string(stub.port());
  Play(Camera(CameraProtocol::kHttp, "http://u:pw@127.0.0.1:" + port + "/a.ts"));
  ASSERT_TRUE(PlaysPes()) << Log();
  EXPECT_EQ(listener_.pes[0].pid, 0x100);
  EXPECT_EQ(listener_.pes[1].pts, 93600);
  EXPECT_EQ(listener_.types.at(0x100), 0x1B);
  const std::string request = stub.Requests(0);
  EXPECT_EQ(request.rfind("GET /a.ts HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Basic dTpwdw==\r\n", 0),
            0u)
      << request;
  EXPECT_NE(request.find("\r\nUser-Agent: "), std::string::npos);
  EXPECT_NE(request.find("\r\nAccept: */*\r\n\r\n"), std::string::npos);
}

TEST_F(PullTest, ChunkedBodyWithSizesSplitAcrossReadsPlays) {
  const std::string stream = Text(SmallStream(4));
  const std::string first = stream.substr(0, 300), rest = stream.substr(300);
  char size[16];
  snprintf(size, sizeof(size), "%zx", rest.size());
  const std::string script =
      R"([[{"read":1},{"send":)" + BinaryJson("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1") +
      R"(},{"sleep":0.2},{"send":)" + BinaryJson("2c\r\n" + first + "\r\n") + R"(},{"sleep":0.2},{"send":)" +
      BinaryJson(std::string(size) + "\r") + R"(},{"sleep":0.2},{"send":)" + BinaryJson("\n" + rest + "\r\n") + "}]]";
  HttpStub stub(StubDir("s"), script);
  Play(Camera(CameraProtocol::kHttp, "http://127.0.0.1:" + std::to_string(stub.port()) + "/c.ts"));
  ASSERT_TRUE(PlaysPes(3)) << Log();
  EXPECT_EQ(listener_.pes[2].pts, 90000 + 2 * 3600);
  EXPECT_EQ(listener_.pes[2].data.size(), listener_.pes[0].data.size());
}

TEST_F(PullTest, FiveRedirectsAreFollowedTheSixthIsNot) {
  // A chain of stubs, each redirecting to the one started before it.
  for (int redirects : {5, 6}) {
    std::vector<std::unique_ptr<HttpStub>> chain;
    const std::string tag = std::to_string(redirects);
    chain.push_back(std::make_unique<HttpStub>(StubDir("end" + tag), ReplyScript(Ok(Text(SmallStream(3))))));
    for (int i = 0; i < redirects; ++i) {
      const std::string target = "http://127.0.0.1:" + std::to_string(chain.back()->port()) + "/hop" +
                                 std::to_string(redirects - i) + ".ts";
      chain.push_back(std::make_unique<HttpStub>(StubDir("hop" + tag + "_" + std::to_string(i)),
                                                 ReplyScript(Head(i % 2 == 0 ? 302 : 301, "Location: " + target + "\r\n"))));
    }
    for (const auto& stub : chain) ASSERT_GT(stub->port(), 0);
    listener_.pes.clear();
    Play(Camera(CameraProtocol::kHttp, "http://127.0.0.1:" + std::to_string(chain.back()->port()) + "/a" + tag + ".ts"));
    if (redirects == 5) {
      ASSERT_TRUE(PlaysPes()) << Log();
      EXPECT_EQ(chain.front()->Requests(0).rfind("GET /hop5.ts HTTP/1.1\r\n", 0), 0u);
    } else {
      const std::string line = "max redirect count reached for url='http://127.0.0.1:" +
                               std::to_string(chain[1]->port()) + "/hop5.ts' s=";
      ASSERT_TRUE(Pump(processor_, [&] { return Logged(line); })) << Log();
      EXPECT_EQ(chain.front()->Connections(), 0);
      EXPECT_EQ(processor_.GetCameraCount(), 0u);
      EXPECT_EQ(processor_.GetAppliedHash(), "") << "rebuilt at the next fetch";
    }
    processor_.ApplyCameras({}, "none" + tag);
  }
}

TEST_F(PullTest, FailingPrimaryPlaysFromItsFallbackUrl) {
  HttpStub primary(StubDir("p"), ReplyScript(Head(404)));
  HttpStub fallback(StubDir("f"), ReplyScript(Ok(Text(SmallStream(3)))));
  const std::string primary_url = "http://u:pw@127.0.0.1:" + std::to_string(primary.port()) + "/a.ts";
  const std::string fallback_url = "http://127.0.0.1:" + std::to_string(fallback.port()) + "/b.ts";
  UDPCameraInfo camera = Camera(CameraProtocol::kHttp, primary_url);
  camera.fallback_urls.push_back({fallback_url, CameraProtocol::kHttp});
  Play(camera);
  ASSERT_TRUE(PlaysPes()) << Log();
  EXPECT_NE(Log().find("http error code=404 for url='http://u:***@127.0.0.1:" + std::to_string(primary.port()) +
                       "/a.ts' s="),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find(":pw@"), std::string::npos) << "the password never reaches the log";
  clock_.now += 31;
  processor_.Process();
  const std::string status = cameras_.WriteStatusJson(clock_.now);
  EXPECT_NE(status.find("\"fh\":\"" + Utils::Md5ShortHex(fallback_url) + "\""), std::string::npos) << status;
}

TEST_F(PullTest, HttpsPlaysWithATrustedCertificateOnly) {
  MakeCertificates();
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "localhost", "DNS:localhost,IP:127.0.0.1"));
  HttpStub trusted(StubDir("t"), ReplyScript(Ok(Text(SmallStream(3)))), dir_.File("srv.crt"), dir_.File("srv.key"));
  HttpStub untrusted(StubDir("u"), ReplyScript(Ok(Text(SmallStream(3)))), dir_.File("other.crt"),
                     dir_.File("other.key"));
  Play(Camera(CameraProtocol::kHttp, "https://localhost:" + std::to_string(trusted.port()) + "/a.ts"));
  ASSERT_TRUE(PlaysPes()) << Log();
  EXPECT_EQ(trusted.Sni(), "localhost\n");
  EXPECT_NE(trusted.Requests(0).find("Host: localhost:" + std::to_string(trusted.port()) + "\r\n"), std::string::npos);
  processor_.ApplyCameras({}, "none");
  listener_.pes.clear();
  Play(Camera(CameraProtocol::kHttp, "https://localhost:" + std::to_string(untrusted.port()) + "/a.ts"));
  ASSERT_TRUE(Pump(processor_, [&] { return Logged("certificate verification failed"); })) << Log();
  EXPECT_TRUE(listener_.pes.empty());
  EXPECT_EQ(untrusted.Requests(0), "");
}

TEST_F(PullTest, ProbeTakesThePrimaryBackOnceItDelivers) {
  // The primary fails once, then delivers (in two parts, a second apart).
  const std::string fails = R"([{"read":1},{"send":)" + BinaryJson(Head(503)) + "}]";
  const std::string staged = R"([{"read":1},{"send":)" +
                             BinaryJson("HTTP/1.1 200 OK\r\n\r\n" + Text(SmallStream(3, 900000))) +
                             R"(},{"sleep":1.5},{"send":)" + BinaryJson(Text(SmallStream(3, 1800000))) + "}]";
  HttpStub primary(StubDir("p"), "[" + fails + "," + staged + "]");
  HttpStub fallback(StubDir("f"), ReplyScript(Ok(Text(SmallStream(3)))));
  UDPCameraInfo camera = Camera(CameraProtocol::kHttp, "http://127.0.0.1:" + std::to_string(primary.port()) + "/a.ts");
  camera.fallback_urls.push_back({"http://127.0.0.1:" + std::to_string(fallback.port()) + "/b.ts", 0});
  camera.probe_interval = 1;
  Play(camera);
  ASSERT_TRUE(PlaysPes()) << Log();
  EXPECT_EQ(listener_.pes[0].pts, 90000) << "from the fallback";
  // Probe passes run every 5 s of the processor's clock once the interval
  // (real seconds) passed.
  ASSERT_TRUE(Pump(processor_,
                   [&] {
                     clock_.now += 6;
                     for (const auto& p : listener_.pes) {
                       if (p.pts >= 1800000) return true;
                     }
                     return false;
                   },
                   std::chrono::seconds(20)))
      << Log();
  EXPECT_EQ(primary.Connections(), 2);
  for (const auto& p : listener_.pes) EXPECT_NE(p.pts, 900000) << "what the probe got is not published";
}

// HTTP/1.x as clients see it on the real server: OPTIONS, the policy files,
// the MPEG-TS stub, refusals, the Host check, oversized and malformed
// requests, keep-alive and pipelining, the inactivity sweep, HTTPS without
// HTTP/2, and the access log. Real peers: curl, openssl s_client, and raw
// sockets where a client must misbehave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "core/net/net_fixture.h"
#include "raw_client.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class HttpWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.File("conf");
    log_ = dir_.File("log");
    std::filesystem::create_directories(conf_);
    std::filesystem::create_directories(log_);
    port_ = test::FreeTcpPort();
    host_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (server_) {
      server_->Signal(SIGINT);
      EXPECT_EQ(server_->Wait(10s), 0) << MainLog();
      server_.reset();
    }
  }
  void Start(const std::string& settings) {
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\nlogging = debug\n" + settings);
    server_ = std::make_unique<test::ChildProcess>(test::TarvexBinary(),
                                                   std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_});
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(port_) + "' (plain)"); }, 20s))
        << MainLog();
  }
  std::string MainLog() const { return test::ReadFile(log_ + "/tarvex.log"); }
  bool Logged(const std::string& text) const { return MainLog().find(text) != std::string::npos; }
  std::string AccessLog() const { return test::ReadFile(log_ + "/access.log"); }
  // curl's output (headers with -i, the body, -w text).
  std::string Curl(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-s", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return test::Run("/usr/bin/curl", all, 30s).output;
  }
  std::string Md5(const std::string& url) const {
    const std::string file = dir_.File("body");
    std::filesystem::remove(file);
    Curl({"-o", file, url});
    const std::string sum = test::Run("/usr/bin/md5sum", {file}, 10s).output;
    return sum.substr(0, sum.find(' ')) + " " + std::to_string(std::filesystem::file_size(file));
  }

  test::TempDir dir_;
  std::string conf_, log_, host_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

std::string WithoutDate(const std::string& head) {
  return std::regex_replace(head, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "Date: *\r\n");
}

TEST_F(HttpWorkerTest, OptionsAndCannedAnswers) {
  Start("fake_mpegts_vod_playlist_enabled = true\n");
  const std::string options =
      "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Tarvex/4.0.1-4\r\nContent-Length: 0\r\nAllow: OPTIONS, GET, HEAD\r\n"
      "Access-Control-Allow-Methods: OPTIONS, GET, HEAD\r\nAccess-Control-Allow-Origin: *\r\n"
      "Connection: Keep-Alive\r\n\r\n";
  EXPECT_EQ(WithoutDate(Curl({"-i", "-X", "OPTIONS", host_ + "/x"})), options);
  // RFC 9112 §3.2: an HTTP/1.1 request without Host is answered 400.
  EXPECT_EQ(WithoutDate(Curl({"-i", "-X", "OPTIONS", "-H", "Host:", host_ + "/x"})).rfind("HTTP/1.1 400 Bad Request\r\n", 0),
            0u)
      << "no Host header";

  EXPECT_EQ(WithoutDate(Curl({"-i", host_ + "/crossdomain.xml"})),
            "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Tarvex/4.0.1-4\r\nContent-Length: 101\r\nCache-Control: no-cache\r\n"
            "Content-Type: text/xml\r\nAccess-Control-Allow-Origin: *\r\nConnection: Keep-Alive\r\n\r\n"
            "<?xml version=\"1.0\" ?>\n<cross-domain-policy>\n<allow-access-from domain=\"*\" />\n"
            "</cross-domain-policy>\n");
  EXPECT_EQ(Md5(host_ + "/crossdomain.xml"), "2375eb72f16c40d1367fb26d42aeec3d 101");
  EXPECT_EQ(Md5(host_ + "/a/b/clientaccesspolicy.xml"), "a9bfb9788f86e3c199c219eb9ea6dd3d 326");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", host_ + "/crossdomain.xml?x=1"}), "404");

  EXPECT_EQ(WithoutDate(Curl({"-i", host_ + "/a/mpeg.2ts.m3u8"})),
            "HTTP/1.1 200 OK\r\nDate: *\r\nServer: Tarvex/4.0.1-4\r\nContent-Length: 135\r\nCache-Control: no-cache\r\n"
            "Content-Type: application/vnd.apple.mpegurl\r\nAccess-Control-Allow-Origin: *\r\n"
            "Connection: Keep-Alive\r\n\r\n#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:1\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\nmpeg.2ts\n#EXT-X-ENDLIST\n");

  // Refusals close the connection after their page.
  for (const char* method : {"PUT", "POST"}) {
    test::RawClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(std::string(method) + " /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
    bool closed = false;
    const std::string answer = client.Read(10s, &closed);
    EXPECT_EQ(WithoutDate(answer),
              "HTTP/1.1 501 Not Implemented\r\nDate: *\r\nServer: Tarvex/4.0.1-4\r\nContent-Length: 84\r\n"
              "Connection: close\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
              "<html><head><title>Not Implemented</title></head><body>Not Implemented</body></html>")
        << method;
    EXPECT_TRUE(closed) << method;
  }
  const std::string head = Curl({"-I", host_ + "/x"});
  EXPECT_EQ(WithoutDate(head),
            "HTTP/1.1 404 Not Found\r\nDate: *\r\nServer: Tarvex/4.0.1-4\r\nContent-Length: 72\r\nConnection: close\r\n"
            "Content-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  // HEAD of a canned answer: its length, not its body (a body would be read
  // as the next answer on the connection).
  test::RawClient client(port_);
  ASSERT_TRUE(client.Send("HEAD /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string both = client.ReadUntil("</html>");
  EXPECT_EQ(both.find("<?xml"), std::string::npos) << both;
  EXPECT_NE(both.find("Content-Length: 101\r\n"), std::string::npos) << both;
  EXPECT_NE(both.find("\r\n\r\nHTTP/1.1 404 Not Found\r\n"), std::string::npos) << both;
}

TEST_F(HttpWorkerTest, WhipOptionsStubOffAndPolicyFile) {
  const std::string policy = dir_.File("crossdomain.xml");
  test::WriteFile(policy, "<cross-domain-policy>first</cross-domain-policy>\n");
  Start("webrtc_whip_support = true\ncrossdomain_xml = " + policy + "\n");
  const std::string options = Curl({"-i", "-X", "OPTIONS", host_ + "/x"});
  EXPECT_NE(options.find("\r\nAllow: OPTIONS, GET, POST, DELETE, HEAD\r\n"
                         "Access-Control-Allow-Methods: OPTIONS, GET, POST, DELETE, HEAD\r\n"),
            std::string::npos)
      << options;
  // A WHIP offer is taken in; an application without a login has nothing
  // to check, and no WebRTC companion runs to answer it.
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "Content-Type: application/sdp",
                  "--data-binary", "v=0", host_ + "/app/stream"}),
            "503");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", host_ + "/a/mpeg.2ts.m3u8"}), "404");

  EXPECT_EQ(Curl({host_ + "/crossdomain.xml"}), "<cross-domain-policy>first</cross-domain-policy>\n");
  std::this_thread::sleep_for(1100ms);  // a new modification time
  test::WriteFile(policy, "<cross-domain-policy>second</cross-domain-policy>\n");
  EXPECT_TRUE(test::WaitFor([&] { return Curl({host_ + "/crossdomain.xml"}).find("second") != std::string::npos; },
                            20s));
}

TEST_F(HttpWorkerTest, HostCheckOversizedAndMalformedRequests) {
  Start("");
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", "400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request"},
      {"GET /crossdomain.xml HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "200 OK"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      // Exactly the buffer and still incomplete: it can never fit.
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(16384 - 33, 'a'), "431 Request Header Fields Too Large"},
      // The header fits; the body does not.
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'),
       "413 Payload Too Large"},
      // Malformed: the client's fault.
      {std::string("\x01\x02\x03 garbage\r\n\r\n"), "400 Bad Request"},
  };
  for (const auto& c : cases) {
    test::RawClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << c.request.substr(0, 60) << answer;
    if (c.status == "400 Bad Request") {
      EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("Content-Type"), std::string::npos) << answer;
    }
  }
}

TEST_F(HttpWorkerTest, KeepAliveAndPipelining) {
  Start("");
  const std::string verbose = test::Run("/bin/sh", {"-c", "curl -sv -o /dev/null -o /dev/null " + host_ +
                                                              "/crossdomain.xml " + host_ + "/crossdomain.xml 2>&1"},
                                        30s)
                                  .output;
  EXPECT_EQ(Count(verbose, "Re-using"), 1u) << verbose;
  EXPECT_NE(Curl({"-i", "-0", host_ + "/crossdomain.xml"}).find("\r\nConnection: close\r\n"), std::string::npos);

  const struct {
    std::string request;
    bool kept;
  } cases[] = {
      {"GET /crossdomain.xml HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /crossdomain.xml HTTP/1.0\r\n\r\n", false},
      {"GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n\r\n", false},
      {"GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    test::RawClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    bool closed = false;
    const std::string answer = client.Read(1500ms, &closed);
    EXPECT_NE(answer.find(c.kept ? "Connection: Keep-Alive" : "Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(closed, !c.kept) << c.request;
  }

  // One byte at a time: answered once complete.
  {
    test::RawClient client(port_);
    const std::string request = "GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\n";
    for (size_t i = 0; i + 1 < request.size(); ++i) {
      ASSERT_TRUE(client.Send(request.substr(i, 1)));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(client.Read(300ms), "") << "nothing before the last byte";
    ASSERT_TRUE(client.Send(request.substr(request.size() - 1)));
    EXPECT_NE(client.ReadUntil("</cross-domain-policy>\n").find("200 OK"), std::string::npos);
  }
  // Two requests in one send: two answers in order on the same connection,
  // and a third that was cut in two arrives whole.
  {
    test::RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\n"
                            "GET /a/clientaccesspolicy.xml HTTP/1.1\r\nHost: a\r\n\r\nOPTIONS /x HT"));
    const std::string answers = client.ReadUntil("</access-policy>\n");
    const size_t first = answers.find("</cross-domain-policy>"), second = answers.find("<access-policy>");
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_LT(first, second);
    ASSERT_TRUE(client.Send("TP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const std::string options = client.Read(5s, &closed);
    EXPECT_EQ(options.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << options;
    EXPECT_NE(options.find("Allow: OPTIONS, GET, HEAD"), std::string::npos) << options;
    EXPECT_TRUE(closed);
  }
}

// Sessions of one worker take their request buffers when bytes arrive and
// give them back between requests: connections whose requests interleave,
// one of them cut in two around the other's, each get their own answers,
// the short after the long and the long after the short.
TEST_F(HttpWorkerTest, InterleavedKeepAliveConnectionsKeepTheirOwnRequests) {
  Start("worker_threads = 1\n");
  const std::string cross = "GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string access = "GET /a/clientaccesspolicy.xml HTTP/1.1\r\nHost: a\r\nUser-Agent: " +
                             std::string(3000, 'u') + "\r\n\r\n";
  test::RawClient cut(port_), whole(port_);
  ASSERT_TRUE(cut.Send(cross.substr(0, 20)));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(whole.Send(round == 0 ? access : cross));
    const std::string answer = whole.ReadUntil(round == 0 ? "</access-policy>\n" : "</cross-domain-policy>\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find(round == 0 ? "cross-domain-policy" : "access-policy"), std::string::npos) << answer;
  }
  ASSERT_TRUE(cut.Send(cross.substr(20)));
  std::string answer = cut.ReadUntil("</cross-domain-policy>\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  ASSERT_TRUE(cut.Send(access));
  answer = cut.ReadUntil("</access-policy>\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("cross-domain-policy"), std::string::npos) << answer;
}

TEST_F(HttpWorkerTest, IdleConnectionsAreClosed) {
  Start("client_inactivity_timeout = 2\n");
  test::RawClient idle(port_);
  ASSERT_TRUE(idle.ok());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  idle.Read(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("V: closing inactive session="); }, 5s));
}

// With ssl_http2_enabled the TLS port offers "h2": what HTTP/2 answers
// comes over it (a 404 will do), what it refers back (crossdomain.xml)
// comes over HTTP/1.1 on a new connection; without it everything is 1.1.
TEST_F(HttpWorkerTest, HttpsWithAndWithoutHttp2) {
  const std::string cert = dir_.File("server");
  ASSERT_TRUE(nettest::MakeCertificate(cert, "localhost", ""));
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "ssl_http2_enabled" : "without");
    int ssl_port = test::FreeTcpPort();
    while (ssl_port == port_) ssl_port = test::FreeTcpPort();
    Start("ssl_port = " + std::to_string(ssl_port) + "\nssl_http2_enabled = " + (http2 ? "true" : "false") +
          "\nssl_certificate = " + cert + ".crt\nssl_certificate_key = " + cert + ".key\n");
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port) + "' (SSL)"); }, 20s));
    EXPECT_FALSE(Logged("HTTP/2 is not available"));
    const std::string https = "https://127.0.0.1:" + std::to_string(ssl_port);
    EXPECT_EQ(Curl({"-k", https + "/crossdomain.xml"}).size(), 101u);
    EXPECT_EQ(Curl({"-k", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", https + "/no/such/path"}),
              http2 ? "2 404" : "1.1 404");
    EXPECT_EQ(Curl({"-k", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                    https + "/crossdomain.xml"}),
              "1.1 200");
    // Two answers on one TLS connection.
    const std::string verbose =
        test::Run("/bin/sh", {"-c", "curl -skv --http1.1 -o /dev/null -o /dev/null " + https + "/crossdomain.xml " +
                                        https + "/crossdomain.xml 2>&1"},
                  30s)
            .output;
    EXPECT_EQ(Count(verbose, "Re-using"), 1u) << verbose;
    const std::string s_client =
        test::Run("/bin/sh", {"-c", "echo | openssl s_client -alpn h2 -connect 127.0.0.1:" +
                                        std::to_string(ssl_port) + " 2>&1"},
                  30s)
            .output;
    EXPECT_NE(s_client.find(http2 ? "ALPN protocol: h2" : "No ALPN negotiated"), std::string::npos) << s_client;
    Stop();
  }
}

TEST_F(HttpWorkerTest, AccessLog) {
  Start("log_access = true\n");
  const std::regex line(R"(^\S+ - - \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "GET \S+ HTTP/1\.1" \d{3} \d+ \d+ \d+ "[^"]*" "[^"]*"$)");
  Curl({host_ + "/crossdomain.xml"});
  ASSERT_TRUE(test::WaitFor([&] { return Count(AccessLog(), "\n") == 1; }, 10s)) << AccessLog();
  std::string first = AccessLog();
  first.pop_back();
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  EXPECT_EQ(first.rfind("127.0.0.1 - - [", 0), 0u) << first;
  EXPECT_NE(first.find("\"GET /crossdomain.xml HTTP/1.1\" 200 "), std::string::npos) << first;

  {
    // Two requests on one connection: two lines, each with its own counts.
    test::RawClient client(port_);
    const std::string request1 = "GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\nUser-Agent: first\r\n\r\n";
    const std::string request2 = "GET /nothing?whipauth=user:secret&x=1 HTTP/1.1\r\nHost: a\r\nReferer: r2\r\n"
                                 "Authorization: Bearer secret-token\r\n\r\n";
    ASSERT_TRUE(client.Send(request1));
    const std::string answer1 = client.ReadUntil("</cross-domain-policy>\n");
    ASSERT_TRUE(client.Send(request2));
    bool closed = false;
    const std::string answer2 = client.Read(5s, &closed);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(test::WaitFor([&] { return Count(AccessLog(), "\n") == 3; }, 10s)) << AccessLog();
    std::istringstream lines(AccessLog());
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    EXPECT_TRUE(std::regex_match(l2, line)) << l2;
    EXPECT_TRUE(std::regex_match(l3, line)) << l3;
    EXPECT_NE(l2.find("\"GET /crossdomain.xml HTTP/1.1\" 200 " + std::to_string(request1.size()) + " " +
                      std::to_string(answer1.size()) + " "),
              std::string::npos)
        << l2;
    EXPECT_NE(l2.find("\"-\" \"first\""), std::string::npos) << l2;
    // Credentials in the target never reach the log.
    EXPECT_NE(l3.find("\"GET /nothing?whipauth=***&x=1 HTTP/1.1\" 404 " + std::to_string(request2.size()) + " " +
                      std::to_string(answer2.size()) + " "),
              std::string::npos)
        << l3;
    EXPECT_NE(l3.find("\"r2\" \"-\""), std::string::npos) << l3;
  }
  // A connection closed before any request leaves no line.
  { test::RawClient silent(port_); }
  {
    test::RawClient partial(port_);
    ASSERT_TRUE(partial.Send("GET /crossdomain.xml HT"));
  }
  Curl({host_ + "/crossdomain.xml"});
  ASSERT_TRUE(test::WaitFor([&] { return Count(AccessLog(), "\n") >= 4; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(AccessLog(), "\n"), 4u) << AccessLog();
  const std::string log = MainLog();
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the verbose lines hide credentials";
  // Verbose lines carry the request line, not the request's headers.
  EXPECT_EQ(log.find("Authorization:"), std::string::npos);
}

TEST_F(HttpWorkerTest, ClientAddressBehindATrustedProxy) {
  Start("log_access = true\ncdn_origin = true\ncdn_origin_trusted_proxies = 10.9.9.9, 127.0.0.1\n");
  // The client's own claim (left) is not believed; the proxies' entries
  // (right) are skipped.
  Curl({"-H", "X-Forwarded-For: 6.6.6.6, 1.2.3.4, 10.9.9.9", host_ + "/crossdomain.xml"});
  Curl({host_ + "/crossdomain.xml"});
  ASSERT_TRUE(test::WaitFor([&] { return Count(AccessLog(), "\n") == 2; }, 10s)) << AccessLog();
  const std::string log = AccessLog();
  EXPECT_EQ(log.rfind("1.2.3.4 - - [", 0), 0u) << log;
  EXPECT_NE(log.find("\n127.0.0.1 - - ["), std::string::npos) << log;
}

}  // namespace

// The blocking client against the scripted python3 peer (plain, TLS and as
// an HTTP proxy) and against `openssl s_server -www`.
#include "core/client/sync_http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client/http_stub_fixture.h"
#include "core/client/requestor_harness.h"

namespace {

using requestortest::HttpStub;
using requestortest::Reply;
using requestortest::ReplyAndClose;

class SyncHttpClientTest : public requestortest::StubTest {
 protected:
  // Connects, exchanges, closes; the exchange's code.
  int Exchange(const std::string& host, int port, const std::string& request, std::string& body, size_t limit,
               bool tls = false, const std::string& server_name = std::string()) {
    const int fd = SyncHttpConnect(host, port, ProxySettings());
    if (fd < 0) return -1;
    const int result = tls ? SyncHttpExchangeTls(fd, request, body, server_name, limit)
                           : SyncHttpExchangePlain(fd, request, body, limit);
    SyncHttpClose(fd);
    return result;
  }
};

TEST_F(SyncHttpClientTest, RequestText) {
  const std::string body = "{\"ID\":\"x\"}";
  EXPECT_EQ(BuildSyncHttpRequest(body, "h", "/service/v7/zuvo_sync", "POST", "application/json"),
            "POST /service/v7/zuvo_sync HTTP/1.0\r\nHost: h\r\nUser-Agent: Tarvex/4.0.1-4\r\nAccept: application/json\r\n"
            "Content-Type: application/json\r\nAccept-Encoding: identity\r\nContent-Length: 10\r\n\r\n" +
                body);
  LoadConfig("user_agent = Agent\n");
  EXPECT_EQ(BuildSyncHttpRequest("", "p:8", "/v", "GET", "text/plain"),
            "GET /v HTTP/1.0\r\nHost: p:8\r\nUser-Agent: Agent\r\nAccept: text/plain\r\nContent-Type: text/plain\r\n"
            "Accept-Encoding: identity\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(SyncHttpClientTest, PlainExchangeCodes) {
  // Replies of exactly 100 and 99 bytes for a limit of 100.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: ";
  const std::string exact = head + "61\r\n\r\n" + std::string(61, 'e');
  const std::string less = head + "60\r\n\r\n" + std::string(60, 'l');
  ASSERT_EQ(exact.size(), 100u);
  ASSERT_EQ(less.size(), 99u);
  const std::string less_body(60, 'l');
  struct Case {
    const char* name;
    std::string connection;
    size_t limit;
    int code;
    const char* body;  // the output afterwards ("untouched" when not written)
    const char* logged;
  };
  const Case cases[] = {
      {"ok", Reply("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"), 4096, 0, "hello", nullptr},
      {"not found", Reply("HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno"), 4096, 3, "untouched", nullptr},
      {"reply of the limit", Reply(exact), 100, 2, "untouched", "buffer for sync request is too small"},
      {"reply one byte under", Reply(less), 100, 0, less_body.c_str(), nullptr},
      {"empty body", Reply("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), 4096, 0, "untouched",
       "sync body empty or invalid"},
      {"ended by close", ReplyAndClose("HTTP/1.0 200 OK\r\n\r\nto the end"), 4096, 0, "to the end", nullptr},
      {"cut off by close", ReplyAndClose("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf"), 4096, 3, "untouched",
       nullptr},
      {"no answer", ReplyAndClose(""), 4096, 3, "untouched", nullptr},
  };
  std::string connections = "[";
  for (size_t i = 0; i < std::size(cases); ++i) connections += std::string(i ? "," : "") + cases[i].connection;
  HttpStub stub(StubDir("stub"), connections + "]");
  ASSERT_NE(stub.port(), 0);
  const std::string request = BuildSyncHttpRequest("{}", "127.0.0.1", "/sync", "POST", "application/json");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string body = "untouched";
    EXPECT_EQ(Exchange("127.0.0.1", stub.port(), request, body, c.limit), c.code);
    EXPECT_EQ(body, c.body);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
    EXPECT_EQ(stub.Requests(static_cast<int>(i)), request);
  }
  EXPECT_TRUE(Logged("connecting to 127.0.0.1 (127.0.0.1:" + std::to_string(stub.port()) + ")")) << Log();
}

TEST_F(SyncHttpClientTest, TlsExchangeVerifiesAndSendsSniForNamesOnly) {
  MakeCertificates();
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("self"), "localhost", "DNS:localhost,IP:127.0.0.1"));
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
  HttpStub stub(StubDir("tls"), "[" + Reply(ok) + "," + Reply(ok) + "]", dir_.File("srv.crt"), dir_.File("srv.key"));
  HttpStub self(StubDir("self"), "[" + Reply(ok) + "]", dir_.File("self.crt"), dir_.File("self.key"));
  ASSERT_NE(stub.port(), 0);
  ASSERT_NE(self.port(), 0);
  const std::string request = BuildSyncHttpRequest("", "localhost", "/v", "GET", "application/json");
  std::string body;
  EXPECT_EQ(Exchange("127.0.0.1", stub.port(), request, body, 4096, true, "127.0.0.1"), 0) << Log();
  EXPECT_EQ(body, "secret");
  body.clear();
  EXPECT_EQ(Exchange("localhost", stub.port(), request, body, 4096, true, "localhost"), 0) << Log();
  EXPECT_EQ(body, "secret");
  EXPECT_EQ(stub.Sni(), "-\nlocalhost\n");
  EXPECT_EQ(stub.Requests(1), request);
  EXPECT_TRUE(Logged("sync response HTTP status code=200")) << Log();

  body = "untouched";
  EXPECT_EQ(Exchange("localhost", self.port(), request, body, 4096, true, "localhost"), kSyncTlsWriteFailed);
  EXPECT_EQ(body, "untouched");
  EXPECT_TRUE(Logged("SSL_write() failed with error wresult=")) << Log();
  EXPECT_TRUE(Logged("certificate verification failed for sync s=")) << Log();
  EXPECT_EQ(self.Requests(0), "");
}

TEST_F(SyncHttpClientTest, TlsExchangeWithOpensslServer) {
  MakeCertificates();
  const int port = test::FreeTcpPort();
  test::ChildProcess server("/usr/bin/openssl",
                            {"s_server", "-accept", std::to_string(port), "-cert", dir_.File("srv.crt"), "-key",
                             dir_.File("srv.key"), "-www", "-quiet"},
                            dir_.File("s_server.out"));
  ASSERT_TRUE(test::WaitFor([&] {
    const int fd = SyncHttpConnect("127.0.0.1", port, ProxySettings(), true);
    SyncHttpClose(fd);
    return fd >= 0;
  }));
  std::string body;
  const int result =
      Exchange("localhost", port, BuildSyncHttpRequest("", "localhost", "/", "GET", "text/html"), body, 0x200000, true,
               "localhost");
  EXPECT_EQ(result, 0) << Log();
  EXPECT_NE(body.find("<HTML>"), std::string::npos) << body;
}

TEST_F(SyncHttpClientTest, ProxyConnect) {
  MakeCertificates();
  HttpStub target(StubDir("target"), "[" + Reply("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ntunnels") + "]",
                  dir_.File("srv.crt"), dir_.File("srv.key"));
  ASSERT_NE(target.port(), 0);
  HttpStub proxy(StubDir("proxy"),
                 R"([[{"read":1},{"send":"HTTP/1.1 200 Connection established\r\n\r\n"},{"tunnel":1}],)" +
                     Reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                           "Content-Length: 4\r\n\r\ndeny") +
                     "]");
  ASSERT_NE(proxy.port(), 0);
  const std::string target_text = "localhost:" + std::to_string(target.port());

  ProxySettings with_user;
  with_user.host = "127.0.0.1";
  with_user.port = static_cast<uint32_t>(proxy.port());
  with_user.user = "user";
  const int fd = SyncHttpConnect("localhost", target.port(), with_user);
  ASSERT_GE(fd, 0) << Log();
  EXPECT_EQ(proxy.Requests(0), "CONNECT " + target_text + " HTTP/1.1\r\nHost: " + target_text +
                                   "\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n");
  std::string body;
  EXPECT_EQ(SyncHttpExchangeTls(fd, BuildSyncHttpRequest("", "localhost", "/", "GET", "text/plain"), body, "localhost",
                                4096),
            0)
      << Log();
  SyncHttpClose(fd);
  EXPECT_EQ(body, "tunnels");
  EXPECT_TRUE(Logged("connecting to '" + target_text + "' via proxy '127.0.0.1' (127.0.0.1:" +
                     std::to_string(proxy.port()) + ")"))
      << Log();

  ProxySettings anonymous = with_user;
  anonymous.user.clear();
  EXPECT_EQ(SyncHttpConnect("localhost", target.port(), anonymous, true), -1);
  EXPECT_EQ(proxy.Requests(1), "CONNECT " + target_text + " HTTP/1.1\r\nHost: " + target_text + "\r\n\r\n");
  EXPECT_TRUE(Logged("failed to connect to '" + target_text +
                     "' proxy response status=407:\nHTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic\r\nContent-Length: 4\r\n\r\n\n"))
      << Log();
}

TEST_F(SyncHttpClientTest, ConnectGivesUpAfterItsTimeOut) {
  // A listener whose accept queue is full drops further SYNs: a connect to
  // it hangs like one to a black-holed address.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers.push_back(fd);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pollfd ready{fd, POLLOUT, 0};
    full = poll(&ready, 1, 300) == 0;
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(SyncHttpConnect("127.0.0.1", port, ProxySettings(), false, 300), -1);
  EXPECT_TRUE(Logged("failed to connect to 127.0.0.1 (127.0.0.1:" + std::to_string(port) + ") (errno=110)")) << Log();
  // A refused address fails at once with its own error.
  close(listener);
  EXPECT_EQ(SyncHttpConnect("127.0.0.1", port, ProxySettings()), -1);
  EXPECT_TRUE(Logged("(127.0.0.1:" + std::to_string(port) + ") (errno=111)")) << Log();
  EXPECT_EQ(SyncHttpConnect("no-such-host.invalid", 80, ProxySettings()), -1);
  for (const int fd : fillers) close(fd);
}

TEST_F(SyncHttpClientTest, PanelSyncSwitch) {
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"10", true}, {"0", false}, {"true", false}, {"", false}};
  for (const auto& [value, disabled] : cases) {
    setenv("TARVEX_DISABLE_SYNC", value, 1);
    EXPECT_EQ(IsPanelSyncDisabled(), disabled) << value;
  }
  unsetenv("TARVEX_DISABLE_SYNC");
  EXPECT_FALSE(IsPanelSyncDisabled());
}

}  // namespace

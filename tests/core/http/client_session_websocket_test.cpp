// The websocket upgrade of the HTTP/1.x session on a real worker, spoken
// to over a raw loopback socket: the RFC 6455 handshake of a KWIQ viewer,
// the requests that are refused, and the hand-off of the connection to the
// websocket senders' queue.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/http/client_session_harness.h"
#include "core/net/net_fixture.h"
#include "core/seams/websocket_live_client.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"

namespace {

using sessiontest::SessionHarness;
using sessiontest::TableMapper;

constexpr const char* kToken = "kwiq.tarvex.net";

class WebsocketUpgradeTest : public nettest::LoggedTest {
 protected:
  WebsocketUpgradeTest() { mapper_.Add("/live/", {RouteKind::LiveHls, "cameras://", "/live/"}); }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    return shared;
  }
  // Sends the request and reads until the header ends or the server closes
  // (at most 10 s).
  static std::string Exchange(SessionHarness& harness, const std::string& request, int* kept_fd = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(harness.Port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      return "connect failed";
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    if (kept_fd != nullptr) {
      *kept_fd = fd;
    } else {
      close(fd);
    }
    return answer;
  }
  static std::string Upgrade(const std::string& path, const std::string& connection, const std::string& upgrade,
                             const std::string& protocol) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + connection + "\r\nUpgrade: " + upgrade +
           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " + protocol +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
};

TEST_F(WebsocketUpgradeTest, HandshakeAndHandOff) {
  SessionHarness harness(Shared());
  int client = -1;
  const std::string answer = Exchange(harness, Upgrade("/ws/s1", "Upgrade", "websocket", kToken), &client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 101 Web Socket Protocol Handshake\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(std::string("Sec-WebSocket-Protocol: ") + kToken + "\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: Upgrade\r\nUpgrade: websocket\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
  // The connection now waits in the senders' queue, open, and the worker
  // no longer holds it.
  WSLSClientContext context;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        harness.RunOnWorker([&] { context = harness.Worker().GetServer()->GetWebsocketLiveQueue().Pop(); });
        return context.socket >= 0;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(context.request_target, "/ws/s1");
  EXPECT_NE(context.session_id, 0u);
  EXPECT_EQ(harness.SessionCount(), 0u);
  EXPECT_EQ(send(context.socket, "x", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  EXPECT_EQ(recv(client, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
  close(context.socket);
  close(client);
}

TEST_F(WebsocketUpgradeTest, WhichRequestsUpgrade) {
  SessionHarness harness(Shared());
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"upgrade word in capitals", Upgrade("/ws/s1", "UPGRADE", "WebSocket", kToken), "HTTP/1.1 101"},
      {"keep-alive then Upgrade", Upgrade("/ws/s1", "keep-alive, Upgrade", "websocket", kToken), "HTTP/1.1 101"},
      {"token in other letter case", Upgrade("/ws/s1", "Upgrade", "websocket", "KWIQ.tarvex.net"), "HTTP/1.1 501"},
      {"other upgrade", Upgrade("/ws/s1", "Upgrade", "h2c", kToken), "HTTP/1.1 501"},
      {"no websocket route", Upgrade("/live/s1/x", "Upgrade", "websocket", kToken), "HTTP/1.1 404"},
      // Not a websocket request: the ordinary path answers it.
      {"Upgrade then keep-alive", Upgrade("/ws/s1", "Upgrade, keep-alive", "websocket", kToken), "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(harness, c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    harness.RunOnWorker([&] {
      const WSLSClientContext context = harness.Worker().GetServer()->GetWebsocketLiveQueue().Pop();
      if (context.socket >= 0) close(context.socket);
    });
  }
}

TEST_F(WebsocketUpgradeTest, FullQueueAnswers500BeforeAny101) {
  LoadConfig("websocket_live_max_viewers = 1\nwebsocket_live_worker_threads = 1\n");
  SessionHarness harness(Shared());
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  WSLSClientContext filler;
  filler.socket = taken;
  ASSERT_TRUE(harness.Worker().GetServer()->PushWebsocketLiveClient(std::move(filler)));
  const std::string answer = Exchange(harness, Upgrade("/ws/s1", "Upgrade", "websocket", kToken));
  EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
  EXPECT_EQ(answer.find("101"), std::string::npos) << answer;
  EXPECT_EQ(harness.Worker().GetServer()->GetWebsocketLiveQueue().Pop().socket, taken);
  close(taken);
}

}  // namespace

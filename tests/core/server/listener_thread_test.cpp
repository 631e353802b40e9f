// The HTTP listener thread over its own selector and a small queue.
#include "core/server/listener_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/net/socket_utils.h"
#include "server_test_support.h"
#include "support/main_log.h"

namespace {

// A listening socket on 127.0.0.1 with a port of the system's choice.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{5, 0};  // a read below never hangs the test
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

class ListenerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = ListenOnLoopback(&plain_port_);
    tls_ = ListenOnLoopback(&tls_port_);
    ASSERT_GE(plain_, 0);
    ASSERT_GE(tls_, 0);
    sockets_ = {{plain_, false}, {tls_, true}};
    ASSERT_TRUE(selector_->Add(plain_, OS::kEventIn));
    ASSERT_TRUE(selector_->Add(tls_, OS::kEventIn));
    thread_ = std::make_unique<ListenerThread>(&server_, selector_.get(), &queue_, &sockets_);
  }
  void TearDown() override {
    server_.Stop();
    thread_->Join();
    for (AcceptedClient client = queue_.Pop(); client.socket > 0; client = queue_.Pop()) close(client.socket);
    close(plain_);
    close(tls_);
  }

  test::MainLog log_;
  Server server_;
  std::unique_ptr<OS::SelectBasedSelector> selector_{CreateSelectBasedSelector()};
  AcceptedClientsQueue queue_{2};
  int plain_ = -1, tls_ = -1, plain_port_ = 0, tls_port_ = 0;
  std::vector<ListeningSocket> sockets_;
  std::unique_ptr<ListenerThread> thread_;
};

TEST_F(ListenerThreadTest, QueuesConnectionsWithTheirTlsFlagAndClosesWhenFull) {
  EXPECT_FALSE(thread_->IsTlsListener(plain_));
  EXPECT_TRUE(thread_->IsTlsListener(tls_));
  EXPECT_FALSE(thread_->IsTlsListener(12345));
  ASSERT_TRUE(thread_->Start());

  const int first = Connect(plain_port_);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(test::WaitFor([&] { return queue_.Size() == 1; }));
  const int second = Connect(tls_port_);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(test::WaitFor([&] { return queue_.Size() == 2; }));
  const int third = Connect(plain_port_);
  ASSERT_GE(third, 0);
  // The third connection is accepted and closed at once: the client reads
  // the end of the stream.
  char byte = 0;
  EXPECT_EQ(recv(third, &byte, 1, 0), 0);
  ASSERT_TRUE(test::WaitFor(
      [&] { return log_.Text().find("[list] D: clients queue is too big, closing s=") != std::string::npos; }));

  const AcceptedClient a = queue_.Pop();
  const AcceptedClient b = queue_.Pop();
  EXPECT_FALSE(a.tls);
  EXPECT_TRUE(b.tls);
  // The queued sockets are the server ends of the first two connections.
  uint16_t port = 0;
  GetSocketPeerIp(a.socket, &port);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(first, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(port, ntohs(local.sin_port));
  EXPECT_EQ(send(a.socket, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recv(first, &byte, 1, 0), 1);
  close(a.socket);
  close(b.socket);
  close(first);
  close(second);
  close(third);

  const std::string text = log_.Text();
  EXPECT_NE(text.find("[list] D: accepted s=" + std::to_string(a.socket) + " (127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(" ssl=1)"), std::string::npos) << text;
  server_.Stop();
  EXPECT_TRUE(thread_->Join());
  EXPECT_NE(log_.Text().find("[list] D: exit requested"), std::string::npos);
}

TEST_F(ListenerThreadTest, CapsTheConnectionsOfOneAddress) {
  ASSERT_TRUE(test::LoadSettings("max_http_connections_per_ip = 2\n"));
  AcceptedClientsQueue big(100);
  ListenerThread thread(&server_, selector_.get(), &big, &sockets_);
  ASSERT_TRUE(thread.Start());
  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Connect(plain_port_));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(test::WaitFor([&] { return big.Size() == 2; }));
  ClientAddressKey loopback;
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(ClientAddressKey::FromSockaddr(reinterpret_cast<sockaddr*>(&address), &loopback));
  }
  EXPECT_EQ(server_.GetConnectionCounts().Count(loopback), 2u);
  // Past the cap: a plain connection reads the 503 and the end of the
  // stream, a TLS one just the end; neither is queued or counted.
  struct Case {
    int port;
    std::string answer;
  };
  const Case cases[] = {
      {plain_port_, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 10\r\nConnection: close\r\n\r\n"},
      {tls_port_, ""},
  };
  for (const Case& c : cases) {
    const int refused = Connect(c.port);
    ASSERT_GE(refused, 0);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = recv(refused, buffer, sizeof(buffer), 0)) > 0;) answer.append(buffer, got);
    EXPECT_EQ(answer, c.answer) << c.port;
    close(refused);
  }
  EXPECT_EQ(big.Size(), 2u);
  EXPECT_EQ(server_.GetConnectionCounts().Count(loopback), 2u);
  EXPECT_NE(log_.Text().find("[list] I: closing connections from 127.0.0.1: it holds 2 HTTP connections"),
            std::string::npos)
      << log_.Text();
  // A connection that ended (the worker's Remove) makes room for one.
  server_.GetConnectionCounts().Remove(loopback);
  clients.push_back(Connect(plain_port_));
  ASSERT_TRUE(test::WaitFor([&] { return big.Size() == 3; }));
  EXPECT_EQ(server_.GetConnectionCounts().Count(loopback), 2u);
  server_.Stop();
  EXPECT_TRUE(thread.Join());
  for (AcceptedClient client = big.Pop(); client.socket > 0; client = big.Pop()) {
    EXPECT_TRUE(client.counted);
    close(client.socket);
  }
  for (const int fd : clients) close(fd);
}

TEST_F(ListenerThreadTest, TakesABurstOfConnections) {
  AcceptedClientsQueue big(1000);
  ListenerThread thread(&server_, selector_.get(), &big, &sockets_);
  std::vector<int> clients;
  // Connected before the thread runs: all wait in the backlog at once.
  for (int i = 0; i < 60; ++i) {
    clients.push_back(Connect(plain_port_));
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return big.Size() == 60; }));
  server_.Stop();
  EXPECT_TRUE(thread.Join());
  for (AcceptedClient client = big.Pop(); client.socket > 0; client = big.Pop()) {
    EXPECT_FALSE(client.tls);
    close(client.socket);
  }
  for (int fd : clients) close(fd);
}

TEST_F(ListenerThreadTest, StopsWhenTheServerStopsRunning) {
  ASSERT_TRUE(thread_->Start());
  server_.SetRunning(false);
  EXPECT_TRUE(thread_->Join());
  EXPECT_TRUE(thread_->IsFinished());
  EXPECT_FALSE(server_.IsExitRequested());
}

}  // namespace

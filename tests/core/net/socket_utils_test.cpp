#include "core/net/socket_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/net/net_fixture.h"
#include "platform/selector.h"

namespace {

class SocketUtilsTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    selector_.reset(CreateSelectBasedSelector());
  }
  std::unique_ptr<OS::SelectBasedSelector> selector_;
};

int Family(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family;
}

// A blocking connect to a literal address.
int ConnectTo(const char* ip, uint16_t port) {
  sockaddr_storage address{};
  socklen_t length;
  int family;
  if (strchr(ip, ':') != nullptr) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &v6->sin6_addr);
    length = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, ip, &v4->sin_addr);
    length = sizeof(*v4);
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection, waiting for it through the selector.
int AcceptOne(OS::ISelector& selector, int listen_fd, std::string* peer = nullptr) {
  struct Handler : OS::ISelectorEventHandler {
    int listen_fd, accepted = -1;
    std::string peer;
    void OnSocketEvent(int fd, uint32_t events, int64_t) override {
      if (fd != listen_fd || events != OS::kEventIn || accepted >= 0) return;
      sockaddr_storage address{};
      socklen_t length = sizeof(address);
      accepted = AcceptSocket(fd, reinterpret_cast<sockaddr*>(&address), &length);
      if (accepted >= 0) peer = GetPeerIp(reinterpret_cast<sockaddr*>(&address));
    }
  } handler;
  handler.listen_fd = listen_fd;
  for (int i = 0; i < 50 && handler.accepted < 0; ++i) selector.Wait(&handler, 100);
  if (peer != nullptr) *peer = handler.peer;
  return handler.accepted;
}

TEST_F(SocketUtilsTest, ListenersByInterfaceAndFamily) {
  struct Case {
    const char* interface;
    bool enable_ipv6;
    int family;
    std::vector<const char*> reachable;  // client addresses that connect
    const char* peer_seen;               // of the first
  };
  const Case cases[] = {
      {"127.0.0.1", false, AF_INET, {"127.0.0.1"}, "127.0.0.1"},
      {"*", false, AF_INET, {"127.0.0.1"}, "127.0.0.1"},
      {"0.0.0.0", true, AF_INET, {"127.0.0.1"}, "127.0.0.1"},
      {"*", true, AF_INET6, {"127.0.0.1", "::1"}, "127.0.0.1"},  // dual stack, mapped address unwrapped
      // An IPv6 address is bound as written, IPv6 only, whatever
      // enable_ipv6 says: it never widens to the IPv4 addresses.
      {"::1", true, AF_INET6, {"::1"}, "::1"},
      {"::1", false, AF_INET6, {"::1"}, "::1"},
      {"::", false, AF_INET6, {"::1"}, "::1"},
  };
  const bool ipv6 = nettest::HasIpv6Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interface);
    if (c.family == AF_INET6 && !ipv6) continue;  // no IPv6 on this machine
    const uint16_t port = static_cast<uint16_t>(test::FreeTcpPort());
    const int fd = CreateListenSocket(selector_.get(), port, c.interface, "test", c.enable_ipv6);
    ASSERT_GE(fd, 0) << Log();
    EXPECT_EQ(selector_->RegisteredEvents(fd), OS::kEventIn);
    EXPECT_EQ(Family(fd), c.family);
    const std::string shown =
        c.family == AF_INET6 && std::string(c.interface) != "*" ? "[" + std::string(c.interface) + "]" : c.interface;
    EXPECT_TRUE(Logged("listening '" + shown + ":" + std::to_string(port) + "' (test)"));
    for (const char* client : c.reachable) {
      const int connected = ConnectTo(client, port);
      ASSERT_GE(connected, 0) << client;
      std::string peer;
      const int accepted = AcceptOne(*selector_, fd, &peer);
      ASSERT_GE(accepted, 0);
      if (client == c.reachable[0]) {
        EXPECT_EQ(peer, c.peer_seen);
      }
      EXPECT_TRUE(fcntl(accepted, F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(GetSocketPeerIp(accepted), peer);
      CloseSocket(accepted, "client");
      close(connected);
    }
    if (c.family == AF_INET6 && std::string(c.interface) != "*") {
      EXPECT_LT(ConnectTo("127.0.0.1", port), 0);
    }
    selector_->Remove(fd);
    CloseSocket(fd);
  }
}

TEST_F(SocketUtilsTest, ListenerFailures) {
  const uint16_t port = static_cast<uint16_t>(test::FreeTcpPort());
  const int first = CreateListenSocket(selector_.get(), port, "127.0.0.1", "", false);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(Logged("listening '127.0.0.1:" + std::to_string(port) + "'\n"));
  EXPECT_EQ(CreateListenSocket(selector_.get(), port, "127.0.0.1", "", false), -1);
  EXPECT_TRUE(Logged("listener 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use"));
  // A word that is no single address is refused, never bound as every
  // address.
  for (const char* word : {"no-such-host.invalid:x", "localhost", "0", "127.0.0.1 127.0.0.2"}) {
    SCOPED_TRACE(word);
    std::string failure;
    EXPECT_EQ(CreateListenSocket(selector_.get(), port + 1, word, "", true, &failure), -1);
    EXPECT_NE(failure.find(std::string("'") + word + "'"), std::string::npos) << failure;
  }
  EXPECT_EQ(CreateListenSocket(selector_.get(), port, "no-such-host.invalid:x", "", true), -1);
  EXPECT_TRUE(Logged("listener no-such-host.invalid:x:" + std::to_string(port) +
                     ": 'no-such-host.invalid:x' is not an address ("));
  // A selector that refuses the socket: closed after "listening" was logged.
  selector_->Close();
  const uint16_t other = static_cast<uint16_t>(test::FreeTcpPort());
  EXPECT_EQ(CreateListenSocket(selector_.get(), other, "127.0.0.1", "", false), -1);
  EXPECT_TRUE(Logged("failed to add listening s="));
  EXPECT_GE(ConnectTo("127.0.0.1", port), 0) << "the first listener still works";
  CloseSocket(first);
}

TEST_F(SocketUtilsTest, ConnectTcpAndAddresses) {
  const uint16_t port = static_cast<uint16_t>(test::FreeTcpPort());
  const int listener = CreateListenSocket(selector_.get(), port, "127.0.0.1", "", false);
  ASSERT_GE(listener, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const int fd = ConnectTcp(host, port);
    ASSERT_GE(fd, 0) << host << Log();
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    const int accepted = AcceptOne(*selector_, listener);
    ASSERT_GE(accepted, 0);
    int error = -1;
    ASSERT_TRUE(Platform::ReadSocketError(fd, &error));
    EXPECT_EQ(error, 0);
    const std::string local = GetSocketLocalAddress(fd);
    EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
    uint16_t peer_port = 0;
    EXPECT_EQ(GetSocketPeerIp(accepted, &peer_port), "127.0.0.1");
    EXPECT_EQ("127.0.0.1:" + std::to_string(peer_port), local);
    EXPECT_TRUE(CloseSocket(fd, "origin"));
    EXPECT_TRUE(Logged("origin socket s=" + std::to_string(fd) + " closed"));
    CloseSocket(accepted);
  }
  EXPECT_EQ(ConnectTcp("no-such-host.invalid", port), -1);
  EXPECT_TRUE(Logged("failed to resolve 'no-such-host.invalid'"));
  EXPECT_FALSE(CloseSocket(12345, "client"));
  EXPECT_TRUE(Logged("failed to close client socket s=12345 (errno=9)"));

  const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(GetSocketPeerIp(unconnected), "");
  EXPECT_TRUE(Logged("V: getpeername s=" + std::to_string(unconnected) + " failed errno=" + std::to_string(ENOTCONN)));
  const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(GetSocketLocalAddress(v6), "");
  close(v6);
  close(unconnected);
  CloseSocket(listener);
}

TEST_F(SocketUtilsTest, OptionsAndPeerAddresses) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int before = 0;
  socklen_t length = sizeof(before);
  getsockopt(udp, SOL_SOCKET, SO_SNDBUF, &before, &length);
  EXPECT_TRUE(SetUdpSendBufferSize(udp)) << "the default keeps the system's size";
  int after = 0;
  getsockopt(udp, SOL_SOCKET, SO_SNDBUF, &after, &length);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(SetUdpReceiveBufferSize(udp));
  EXPECT_TRUE(IsSocket(udp));
  EXPECT_TRUE(SetNonBlocking(udp));
  close(udp);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(IsSocket(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_FALSE(SetNonBlocking(-1));
  EXPECT_TRUE(Logged("ioctlsocket FIONBIO failed errno=9 for s=-1"));

  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(8081);
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
  uint16_t port = 0;
  EXPECT_EQ(GetPeerIp(reinterpret_cast<sockaddr*>(&mapped), &port), "10.1.2.3");
  EXPECT_EQ(port, 8081);
  inet_pton(AF_INET6, "2001:db8::1", &mapped.sin6_addr);
  EXPECT_EQ(GetPeerIp(reinterpret_cast<sockaddr*>(&mapped)), "2001:db8::1");
  sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  port = 7;
  EXPECT_EQ(GetPeerIp(&unknown, &port), "");
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(Logged("GetPeerIp. unexpected addr family=1"));
}

}  // namespace

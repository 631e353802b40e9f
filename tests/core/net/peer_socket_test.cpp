#include "core/net/peer_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/net/net_fixture.h"
#include "core/net/socket_utils.h"
#include "platform/selector.h"

namespace {

class PeerSocketTest : public nettest::LoggedTest {
 protected:
  // A listener on the loopback of the family; returns its port.
  uint16_t Listen(bool ipv6) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    }
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  // Waits for the connect to finish; the accepted peer's descriptor.
  int Complete(PeerSocket& socket) {
    pollfd ready{socket.GetDescriptor(), POLLOUT, 0};
    EXPECT_EQ(poll(&ready, 1, 10000), 1);
    int error = -1;
    EXPECT_TRUE(socket.GetSocketError(error));
    EXPECT_EQ(error, 0);
    return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    LoggedTest::TearDown();
  }
  int listener_ = -1;
};

TEST_F(PeerSocketTest, ConnectByAddressFamilyRules) {
  const bool has_ipv6 = nettest::HasIpv6Loopback();
  struct Case {
    const char* name;
    bool enable_ipv6;
    bool listen_ipv6;
    const char* host;
    bool connects;
    const char* peer_host;  // kept for SNI and the certificate check
  };
  const Case cases[] = {
      {"dotted IPv4", false, false, "127.0.0.1", true, ""},
      {"name, IPv6 off", false, false, "localhost", true, "localhost"},
      {"IPv6 literal, IPv6 off", false, true, "::1", false, ""},
      {"dotted IPv4, IPv6 on", true, false, "127.0.0.1", true, ""},
      {"bracketed IPv6 literal", true, true, "[::1]", true, ""},
      {"bare IPv6 literal", true, true, "::1", true, ""},
      {"unknown name", true, false, "no-such-host.invalid", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listen_ipv6 && !has_ipv6) continue;
    // Config is process-wide: each case sets the one switch it needs.
    LoadConfig(std::string("enable_ipv6 = ") + (c.enable_ipv6 ? "true" : "false") + "\n");
    ASSERT_EQ(GetConfig().GetEnableIpv6(), c.enable_ipv6);
    const uint16_t port = Listen(c.listen_ipv6);
    PeerSocket socket(-1, "origin");
    const int result = socket.Connect(c.host, port);
    if (!c.connects) {
      EXPECT_EQ(result, -1);
      EXPECT_FALSE(socket.IsConnectInProgress());
    } else {
      ASSERT_TRUE(result == 0 || socket.IsConnectInProgress()) << socket.GetError() << Log();
      const int peer = Complete(socket);
      EXPECT_GE(peer, 0);
      EXPECT_EQ(socket.Send("ping", 4), 4);
      char buffer[8] = {};
      EXPECT_EQ(read(peer, buffer, sizeof(buffer)), 4);
      close(peer);
    }
    EXPECT_EQ(socket.GetPeerHost(), c.peer_host);
    close(listener_);
    listener_ = -1;
  }
  EXPECT_TRUE(Logged("failed to resolve host='no-such-host.invalid' ret="));
}

TEST_F(PeerSocketTest, PlainIoAndLifecycle) {
  const uint16_t port = Listen(false);
  PeerSocket socket(-1, "origin");
  const int connected = socket.Connect("127.0.0.1", port);
  ASSERT_TRUE(connected == 0 || socket.IsConnectInProgress());
  const int peer = Complete(socket);
  ASSERT_GE(peer, 0);
  EXPECT_FALSE(socket.IsTls());
  EXPECT_FALSE(socket.TlsWantsRead());

  char buffer[64];
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), -1);
  EXPECT_TRUE(socket.IsWouldBlock());
  EXPECT_TRUE(Logged("failed to recv from origin s=" + std::to_string(socket.GetDescriptor())));
  ASSERT_EQ(write(peer, "data", 4), 4);
  pollfd ready{socket.GetDescriptor(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(socket.GetError(), 0);

  // A file range goes out through sendfile, from the offset on.
  test::WriteFile(dir_.File("f"), "0123456789");
  const int file = open(dir_.File("f").c_str(), O_RDONLY | O_CLOEXEC);
  int64_t offset = 3;
  EXPECT_EQ(socket.SendFileRange(file, offset, 5), 5);
  EXPECT_EQ(offset, 8);
  EXPECT_EQ(read(peer, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "34567");
  offset = 10;
  EXPECT_EQ(socket.SendFileRange(file, offset, 5), -1) << "the file ends before the range";
  EXPECT_TRUE(Logged("failed to read 5 bytes from fd=" + std::to_string(file)));
  close(file);

  EXPECT_TRUE(socket.Shutdown());
  EXPECT_EQ(read(peer, buffer, sizeof(buffer)), 0);
  const int fd = socket.GetDescriptor();
  EXPECT_TRUE(socket.Close());
  EXPECT_TRUE(Logged("origin socket s=" + std::to_string(fd) + " closed"));
  const std::string before = Log();
  EXPECT_FALSE(socket.Close());
  EXPECT_EQ(Log(), before) << "a second close logs nothing";
  EXPECT_FALSE(socket.Shutdown());
  close(peer);

  // Detach hands the descriptor over without closing it.
  auto [ours, other] = nettest::TcpPair();
  {
    PeerSocket detached(ours, "client");
    detached.Detach();
    EXPECT_EQ(detached.GetDescriptor(), -1);
  }
  EXPECT_TRUE(IsSocket(ours));
  close(ours);
  close(other);
}

}  // namespace

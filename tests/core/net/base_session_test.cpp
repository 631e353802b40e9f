#include "core/net/base_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/net/net_fixture.h"
#include "core/net/peer_socket.h"
#include "core/base/socket_buffer.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"
#include "platform/selector.h"

namespace {

class BaseSessionTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    selector_.reset(CreateSelectBasedSelector());
    session_ = std::make_unique<BaseSession>(selector_.get());
  }
  void TearDown() override {
    for (int fd : peers_) close(fd);
    LoggedTest::TearDown();
  }
  // Our end as a PeerSocket registered for reading, and the peer's fd.
  std::unique_ptr<PeerSocket> Connected(const char* label = "client") {
    auto [ours, peer] = nettest::TcpPair();
    EXPECT_GE(ours, 0);
    peers_.push_back(peer);
    auto socket = std::make_unique<PeerSocket>(ours, label);
    session_->AddSocket(*socket, 0x2001);
    return socket;
  }
  // A TLS server context for the process.
  void LoadServerCertificate() {
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("srv"), "srv.test", "DNS:srv.test"));
    LoadConfig("ssl_certificate = " + dir_.File("srv.crt") + "\nssl_certificate_key = " + dir_.File("srv.key") + "\n");
    Utils::InitSslExDataIndex();
    ASSERT_TRUE(cache_.Reload(false)) << Log();
  }

  std::unique_ptr<OS::SelectBasedSelector> selector_;
  std::unique_ptr<BaseSession> session_;
  std::vector<int> peers_;
  SslContextCache cache_;
};

TEST_F(BaseSessionTest, PlainSendIntoAFullBufferWaitsToWrite) {
  auto socket = Connected();
  const std::string chunk(1 << 20, 'x');
  int status = -1;
  int result = 0;
  for (int i = 0; i < 200 && status != BaseSession::kIoRetry; ++i) {
    result = session_->Send(*socket, chunk.data(), chunk.size(), status);
    ASSERT_NE(status, BaseSession::kIoError) << "a full buffer is not an error";
  }
  // Back pressure: retry once writable, the viewer is kept.
  EXPECT_EQ(status, BaseSession::kIoRetry);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(selector_->RegisteredEvents(socket->GetDescriptor()), 0x2004u);
  EXPECT_FALSE(socket->IsReadPending());

  // SendBuffer keeps its place on a retry.
  SocketBuffer buffer(1024, 1 << 20);
  ASSERT_TRUE(buffer.AppendString("abc"));
  EXPECT_TRUE(session_->SendBuffer(*socket, buffer));
  EXPECT_EQ(buffer.Position(), 0u);
  // Nothing left to send is no error.
  buffer.SetPosition(buffer.Size());
  EXPECT_TRUE(session_->SendBuffer(*socket, buffer));

  // The peer goes away: a send error is status 1 and SendBuffer says so.
  linger hard{1, 0};
  setsockopt(peers_.back(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(peers_.back());
  peers_.pop_back();
  ASSERT_TRUE(test::WaitFor([&] {
    buffer.SetPosition(0);
    return !session_->SendBuffer(*socket, buffer);
  }));
  EXPECT_TRUE(Logged("failed to send buffer to client s=" + std::to_string(socket->GetDescriptor())));
}

TEST_F(BaseSessionTest, RecvIntoBufferResults) {
  struct Case {
    const char* name;
    enum Peer { kSend, kNothing, kClose, kReset } peer;
    int expected;
    std::string held;
  };
  const Case cases[] = {
      {"data", Case::kSend, BaseSession::kRecvData, "hello"},
      {"nothing yet", Case::kNothing, BaseSession::kRecvRetry, ""},
      {"peer closed", Case::kClose, BaseSession::kRecvClosed, ""},
      {"peer reset", Case::kReset, BaseSession::kRecvError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = Connected();
    int peer = peers_.back();
    if (c.peer == Case::kSend) {
      ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    }
    if (c.peer == Case::kClose) shutdown(peer, SHUT_WR);
    if (c.peer == Case::kReset) {
      linger hard{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
      close(peer);
      peers_.pop_back();
    }
    if (c.peer != Case::kNothing) {
      // poll, not a peeking recv: that would take the pending reset.
      pollfd ready{socket->GetDescriptor(), POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 10000), 1);
    }
    SocketBuffer buffer(64, 1024);
    ASSERT_TRUE(buffer.Reserve(64));
    EXPECT_EQ(session_->RecvIntoBuffer(*socket, buffer), c.expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), buffer.Size()), c.held);
    session_->RemoveSocket(*socket);
  }
}

TEST_F(BaseSessionTest, TlsWriteBeforeTheHandshakeWaitsToRead) {
  LoadServerCertificate();
  auto socket = Connected();
  ASSERT_TRUE(socket->InitServerTls(&cache_)) << Log();
  socket->SetReadPending(true);
  int status = -1;
  // The client has not said hello yet: the handshake must read first.
  EXPECT_EQ(session_->Send(*socket, "x", 1, status), -1);
  EXPECT_EQ(status, BaseSession::kIoRetry);
  EXPECT_EQ(selector_->RegisteredEvents(socket->GetDescriptor()), OS::kEventIn);
  EXPECT_FALSE(socket->IsReadPending()) << "the interrupted operation was a write";

  // A read in the same state waits to read as well, marked as a read.
  SocketBuffer buffer(64, 1024);
  ASSERT_TRUE(buffer.Reserve(64));
  EXPECT_EQ(session_->RecvIntoBuffer(*socket, buffer), BaseSession::kRecvRetry);
  EXPECT_TRUE(socket->IsReadPending());
  EXPECT_EQ(selector_->RegisteredEvents(socket->GetDescriptor()), OS::kEventIn);

  // Garbage instead of a ClientHello ends the TLS connection: an error.
  ASSERT_EQ(send(peers_.back(), "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  int result = BaseSession::kRecvRetry;
  ASSERT_TRUE(test::WaitFor([&] {
    result = session_->RecvIntoBuffer(*socket, buffer);
    return result != BaseSession::kRecvRetry;
  }));
  EXPECT_EQ(result, BaseSession::kRecvError);
}

TEST_F(BaseSessionTest, RefusedRegistrationsEndTheSession) {
  PeerSocket none(-1, "client");
  EXPECT_THROW(session_->AddSocket(none, OS::kEventIn), FatalSessionErrorException);
  EXPECT_THROW(session_->WaitWritable(none, true), FatalSessionErrorException);
  auto socket = Connected();
  session_->WaitClosed(*socket);
  EXPECT_EQ(selector_->RegisteredEvents(socket->GetDescriptor()), 0x2000u);
  session_->AddSocketPending(*socket, OS::kEventIn, true);
  EXPECT_EQ(selector_->RegisteredEvents(socket->GetDescriptor()), 0x2001u);
  EXPECT_TRUE(socket->IsReadPending());
  session_->ClearInterest(*socket);
  EXPECT_EQ(selector_->RegisteredEvents(socket->GetDescriptor()), 0u);
  EXPECT_FALSE(socket->IsReadPending());
  session_->RemoveSocket(*socket);
  EXPECT_FALSE(Logged("failed to delete"));
}

}  // namespace

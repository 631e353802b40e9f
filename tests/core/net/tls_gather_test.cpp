// TLS records gathered in front of the socket (PeerSocket::GatherTlsWrites):
// nothing reaches the wire before the flush, a socket that takes only part
// keeps the rest in order, and a shutdown still ends with close_notify.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "core/net/net_fixture.h"
#include "core/net/peer_socket.h"

namespace {

class TlsGatherTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("s"), "s.test", "DNS:s.test"));
    server_context_ = SSL_CTX_new(TLS_server_method());
    client_context_ = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server_context_, dir_.File("s.crt").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_context_, dir_.File("s.key").c_str(), SSL_FILETYPE_PEM), 1);
    auto [ours, peer] = nettest::TcpPair();
    ASSERT_GE(ours, 0);
    ASSERT_GE(peer, 0);
    client_fd_ = peer;
    ASSERT_EQ(fcntl(client_fd_, F_SETFL, fcntl(client_fd_, F_GETFL) | O_NONBLOCK), 0);
    SSL* server_ssl = SSL_new(server_context_);
    SSL_set_fd(server_ssl, ours);
    SSL_set_accept_state(server_ssl);
    client_ = SSL_new(client_context_);
    SSL_set_fd(client_, client_fd_);
    SSL_set_connect_state(client_);
    // Both ends non-blocking: the handshake goes by turns.
    bool server_done = false;
    bool client_done = false;
    for (int turn = 0; turn < 1000 && !(server_done && client_done); ++turn) {
      if (!client_done) client_done = Step(client_, SSL_do_handshake(client_));
      if (!server_done) server_done = Step(server_ssl, SSL_do_handshake(server_ssl));
      if (!(server_done && client_done)) poll(nullptr, 0, 1);
    }
    ASSERT_TRUE(server_done && client_done);
    server_ = std::make_unique<PeerSocket>(ours, "gather test", nullptr, server_ssl);
  }
  void TearDown() override {
    server_.reset();
    if (client_ != nullptr) SSL_free(client_);
    if (client_fd_ >= 0) close(client_fd_);
    SSL_CTX_free(client_context_);
    SSL_CTX_free(server_context_);
    LoggedTest::TearDown();
  }
  static bool Step(SSL* ssl, int result) {
    if (result == 1) return true;
    const int error = SSL_get_error(ssl, result);
    EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << error;
    ERR_clear_error();
    return false;
  }
  // Whether the client's socket holds any bytes right now.
  bool ClientHasBytes() const {
    pollfd ready{client_fd_, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
  }
  // What the client can read now; false when the connection ended (set
  // `ended` on close_notify).
  bool ClientRead(std::string& into, bool* ended = nullptr) {
    char buffer[16384];
    for (int i = 0; i < 1000; ++i) {
      const int count = SSL_read(client_, buffer, sizeof(buffer));
      if (count > 0) {
        into.append(buffer, count);
        continue;
      }
      const int error = SSL_get_error(client_, count);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) return true;
      if (error == SSL_ERROR_ZERO_RETURN && ended != nullptr) *ended = true;
      return false;
    }
    return true;
  }
  // Reads until `size` bytes are in, at most ten seconds.
  std::string ClientReadAll(size_t size, bool* ended = nullptr) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{client_fd_, POLLIN, 0};
      poll(&ready, 1, 50);
      if (!ClientRead(text, ended)) break;
    }
    return text;
  }

  SSL_CTX* server_context_ = nullptr;
  SSL_CTX* client_context_ = nullptr;
  SSL* client_ = nullptr;
  int client_fd_ = -1;
  std::unique_ptr<PeerSocket> server_;
};

TEST_F(TlsGatherTest, RecordsLeaveTogetherAtTheFlush) {
  // Without gathering every record leaves at once.
  ASSERT_EQ(server_->Send("first\n", 6), 6);
  EXPECT_EQ(ClientReadAll(6), "first\n");
  EXPECT_EQ(server_->FlushTlsWrites(), 1);

  ASSERT_TRUE(server_->GatherTlsWrites(65536));
  EXPECT_FALSE(server_->GatherTlsWrites(65536));
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    const std::string record = "record " + std::to_string(i) + "\n";
    ASSERT_EQ(server_->Send(record.data(), record.size()), static_cast<int>(record.size()));
    expected += record;
  }
  EXPECT_TRUE(server_->HoldsTlsWrites());
  EXPECT_FALSE(ClientHasBytes());
  EXPECT_EQ(server_->FlushTlsWrites(), 1);
  EXPECT_FALSE(server_->HoldsTlsWrites());
  EXPECT_EQ(ClientReadAll(expected.size()), expected);
  // Nothing held: a flush is a no-op.
  EXPECT_EQ(server_->FlushTlsWrites(), 1);
}

TEST_F(TlsGatherTest, ASocketThatTakesPartKeepsTheRestInOrder) {
  // A small send buffer fills at once; the client reads only every few
  // rounds.
  const int small = 4096;
  setsockopt(server_->GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  ASSERT_TRUE(server_->GatherTlsWrites(65536));
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);

  size_t offset = 0;
  bool saw_held = false;
  bool saw_would_block = false;
  std::string received;
  // Bounded by time: a round where nothing moved waits a moment for the
  // kernel to carry what the socket holds (on a busy machine that lags far
  // behind the loop, and a count of rounds ran out before the payload did).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    const size_t offset_before = offset;
    if (offset < payload.size()) {
      const size_t chunk = std::min<size_t>(16384, payload.size() - offset);
      const int sent = server_->Send(payload.data() + offset, chunk);
      if (sent > 0) {
        offset += static_cast<size_t>(sent);
      } else {
        ASSERT_TRUE(server_->TlsWantsWrite()) << server_->GetError();
        saw_would_block = true;
      }
    }
    const int flushed = server_->FlushTlsWrites();
    ASSERT_GE(flushed, 0);
    if (flushed == 0) {
      EXPECT_TRUE(server_->HoldsTlsWrites());
      EXPECT_TRUE(server_->TlsWantsWrite());
      saw_held = true;
    }
    if (round % 4 == 0) {
      ASSERT_TRUE(ClientRead(received));
    }
    if (offset == payload.size() && flushed == 1) break;
    if (offset == offset_before && flushed == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(offset, payload.size());
  EXPECT_TRUE(saw_held);
  EXPECT_TRUE(saw_would_block);
  const std::string rest = ClientReadAll(payload.size() - received.size());
  received += rest;
  ASSERT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

TEST_F(TlsGatherTest, ShutdownSendsTheHeldRecordsThenCloseNotify) {
  ASSERT_TRUE(server_->GatherTlsWrites(65536));
  ASSERT_EQ(server_->Send("last words\n", 11), 11);
  EXPECT_TRUE(server_->Shutdown());
  EXPECT_FALSE(server_->HoldsTlsWrites());
  bool ended = false;
  EXPECT_EQ(ClientReadAll(11, &ended), "last words\n");
  std::string after;
  for (int i = 0; i < 100 && !ended; ++i) {
    pollfd ready{client_fd_, POLLIN, 0};
    poll(&ready, 1, 50);
    if (!ClientRead(after, &ended)) break;
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(after.empty());
}

}  // namespace

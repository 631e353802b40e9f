// Outgoing TLS against `openssl s_server`: the chain is verified against
// the system CA store (SSL_CERT_FILE points at a test CA) and the name
// against the host connected to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/net/base_session.h"
#include "core/net/net_fixture.h"
#include "core/net/peer_socket.h"
#include "core/base/socket_buffer.h"
#include "core/net/tls_setup.h"
#include "platform/selector.h"

namespace {

struct Idle : OS::ISelectorEventHandler {
  void OnSocketEvent(int, uint32_t, int64_t) override {}
};

class TlsClientTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    Utils::InitSslExDataIndex();
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("ca"), "Tarvex Test CA", ""));
    // Read when the client context is built, on first use in this process.
    setenv("SSL_CERT_FILE", dir_.File("ca.crt").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    selector_.reset(CreateSelectBasedSelector());
  }

  // Starts s_server with prefix.crt/.key; it reverses each line it gets.
  void StartServer(const std::string& prefix) {
    port_ = static_cast<uint16_t>(test::FreeTcpPort());
    server_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/openssl",
        std::vector<std::string>{"s_server", "-accept", std::to_string(port_), "-cert", prefix + ".crt", "-key",
                                 prefix + ".key", "-rev", "-quiet"},
        dir_.File("s_server.out"));
    ASSERT_TRUE(test::WaitFor([&] {
      auto [ours, peer] = std::pair<int, int>{-1, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(peer);
      return up;
    }));
  }

  // Connects, starts TLS, sends a line and returns what came back (empty
  // on any failure).
  // With from_file the line goes out as a file range.
  std::string Exchange(const std::string& host, const std::string& line, bool from_file = false) {
    PeerSocket socket(-1, "peer");
    BaseSession session(selector_.get());
    Idle idle;
    const int connected = socket.Connect(host, port_);
    if (connected != 0 && !socket.IsConnectInProgress()) return std::string();
    session.AddSocket(socket, 0x2004);
    selector_->Wait(&idle, 2000);
    int error = -1;
    if (!socket.GetSocketError(error) || error != 0) return std::string();
    if (!socket.InitClientTls()) return std::string();
    int status = BaseSession::kIoRetry;
    if (from_file) {
      test::WriteFile(dir_.File("range"), "xx" + line + "yy");
      const int file = open(dir_.File("range").c_str(), O_RDONLY | O_CLOEXEC);
      int64_t offset = 2;
      for (int i = 0; i < 100 && status == BaseSession::kIoRetry; ++i) {
        session.SendFileRange(socket, file, offset, line.size(), status);
        if (status == BaseSession::kIoRetry) selector_->Wait(&idle, 100);
      }
      close(file);
      if (offset != 2 + static_cast<int64_t>(line.size())) return std::string();
    } else {
      for (int i = 0; i < 100 && status == BaseSession::kIoRetry; ++i) {
        session.Send(socket, line.data(), line.size(), status);
        if (status == BaseSession::kIoRetry) selector_->Wait(&idle, 100);
      }
    }
    if (status != BaseSession::kIoDone) return std::string();
    SocketBuffer buffer(4096, 65536);
    for (int i = 0; i < 100 && buffer.Size() < line.size(); ++i) {
      if (!buffer.Reserve(4096)) return std::string();
      const int result = session.RecvIntoBuffer(socket, buffer);
      if (result == BaseSession::kRecvRetry) {
        selector_->Wait(&idle, 100);
      } else if (result != BaseSession::kRecvData) {
        return std::string();
      }
    }
    session.RemoveSocket(socket);
    return std::string(reinterpret_cast<char*>(buffer.Data()), buffer.Size());
  }

  std::unique_ptr<OS::SelectBasedSelector> selector_;
  std::unique_ptr<test::ChildProcess> server_;
  uint16_t port_ = 0;
};

TEST_F(TlsClientTest, VerifiedChainAndNameExchangeData) {
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("srv"), "localhost", "DNS:localhost,IP:127.0.0.1", dir_.File("ca")));
  StartServer(dir_.File("srv"));
  EXPECT_EQ(Exchange("localhost", "hello\n"), "olleh\n") << Log();
  // A literal address is checked against the certificate's addresses.
  EXPECT_EQ(Exchange("127.0.0.1", "abc\n"), "cba\n") << Log();
  // A file range is read and written through TLS; the handshake runs
  // inside the first write, which is repeated until it is done.
  EXPECT_EQ(Exchange("localhost", "range\n", true), "egnar\n") << Log();
  EXPECT_FALSE(Logged("E: ")) << Log();
}

TEST_F(TlsClientTest, UntrustedOrMisnamedCertificatesFail) {
  struct Case {
    const char* name;
    std::string subject_alt_names;
    bool signed_by_ca;
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {"self-signed", "DNS:localhost,IP:127.0.0.1", false, "localhost", "self-signed certificate"},
      {"other name", "DNS:other.test", true, "localhost", "hostname mismatch"},
      {"other address", "DNS:localhost,IP:127.0.0.2", true, "127.0.0.1", "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = dir_.File(std::string("srv-") + (c.signed_by_ca ? "ca-" : "") + c.host);
    ASSERT_TRUE(nettest::MakeCertificate(prefix, "srv", c.subject_alt_names, c.signed_by_ca ? dir_.File("ca") : ""));
    StartServer(prefix);
    EXPECT_EQ(Exchange(c.host, "hello\n"), "");
    const std::string log = Log();
    EXPECT_NE(log.find("E: certificate verification failed for peer s="), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    server_.reset();
  }
}

}  // namespace

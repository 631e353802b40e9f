// TLS termination as the server does it: SslContextCache, PeerSocket,
// BaseSession and a selector serving `openssl s_client`.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/net/net_fixture.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"
#include "tests/core/net/echo_server.h"

namespace {

struct ClientResult {
  int exit_code = -1;
  std::string output;
  bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// s_client sends two lines and prints what comes back; the echo server
// closes after "bye", which ends s_client.
ClientResult SClient(uint16_t port, const std::string& options) {
  test::RunResult run = test::Run(
      "/bin/sh",
      {"-c", "printf 'hello\\nbye\\n' | openssl s_client -ign_eof -connect 127.0.0.1:" + std::to_string(port) + " " +
                 options + " 2>&1"},
      std::chrono::seconds(30));
  return {run.exit_code, run.output};
}

class TlsServerTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    SetLogLevel(kLogInfo);
    Utils::InitSslExDataIndex();
  }
  std::string File(const std::string& name) const { return dir_.File(name); }
  void MakeBlocks() {
    ASSERT_TRUE(nettest::MakeCertificate(File("a"), "a.test", "DNS:a.test"));
    ASSERT_TRUE(nettest::MakeCertificate(File("b"), "*.b.test", "DNS:*.b.test"));
    ASSERT_TRUE(nettest::MakeCertificate(File("c"), "cam.c.test", "DNS:cam1.c.test", "", "s3cret"));
  }
  std::string BlocksConfig(const std::string& extra_default = std::string()) const {
    return "ssl_certificate = " + File("a.crt") + "\nssl_certificate_key = " + File("a.key") +
           "\nserver_name = a.test\n" + extra_default +
           "ssl_server {\n server_name = *.b.test\n ssl_certificate = " + File("b.crt") +
           "\n ssl_certificate_key = " + File("b.key") + "\n ssl_http2_enabled = true\n}\n" +
           "ssl_server {\n server_name = ~^cam[0-9]+\\.c\\.test$\n ssl_certificate = " + File("c.crt") +
           "\n ssl_certificate_key = " + File("c.key") + "\n ssl_certificate_key_pass = s3cret\n}\n";
  }

  SslContextCache cache_;
};

TEST_F(TlsServerTest, CertificateChosenByServerNameWithAlpnWhereEnabled) {
  MakeBlocks();
  LoadConfig(BlocksConfig());
  ASSERT_TRUE(cache_.Reload(false)) << Log();
  EXPECT_EQ(cache_.ContextCount(), 3u);
  nettest::EchoServer server(&cache_);
  ASSERT_NE(server.Port(), 0);
  struct Case {
    const char* name;
    const char* subject;
    bool h2;
  };
  const Case cases[] = {
      {"a.test", "CN = a.test", false},         {"x.b.test", "CN = *.b.test", true},
      {"y.x.b.test", "CN = *.b.test", true},    {"b.test", "CN = a.test", false},
      {"cam12.c.test", "CN = cam.c.test", false}, {"xcam12.c.test", "CN = a.test", false},
      {"unknown.test", "CN = a.test", false},   {"X.B.TEST", "CN = *.b.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientResult result = SClient(server.Port(), "-servername " + std::string(c.name) + " -alpn h2");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(result.Has("subject=" + std::string(c.subject) + "\n")) << result.output;
    EXPECT_EQ(result.Has("ALPN protocol: h2"), c.h2) << result.output;
    if (!c.h2) {
      EXPECT_TRUE(result.Has("No ALPN negotiated")) << result.output;
    }
    EXPECT_TRUE(result.Has("\nhello\nbye\n")) << result.output;
  }
  // Without SNI the default block answers.
  const ClientResult plain = SClient(server.Port(), "-noservername");
  EXPECT_TRUE(plain.Has("subject=CN = a.test\n")) << plain.output;
  EXPECT_TRUE(test::WaitFor([&] { return server.SessionCount() == 0; }));
  EXPECT_FALSE(Logged("E: ")) << Log();
}

class TlsProtocolTest : public TlsServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsProtocolTest, OldProtocolsAreRefused) {
  ASSERT_TRUE(nettest::MakeCertificate(File("a"), "a.test", "DNS:a.test"));
  // The security level would refuse TLS 1.1 by itself; lowered, only the
  // protocol settings stand in the way.
  LoadConfig("ssl_certificate = " + File("a.crt") + "\nssl_certificate_key = " + File("a.key") +
             "\nssl_ciphers = DEFAULT@SECLEVEL=0\n" + GetParam());
  ASSERT_TRUE(cache_.Reload(false)) << Log();
  nettest::EchoServer server(&cache_);
  const ClientResult old = SClient(server.Port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.exit_code, 0) << old.output;
  EXPECT_FALSE(old.Has("\nhello\n")) << old.output;
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const ClientResult result = SClient(server.Port(), version);
    EXPECT_EQ(result.exit_code, 0) << version << result.output;
    EXPECT_TRUE(result.Has("\nhello\nbye\n")) << version << result.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, TlsProtocolTest, ::testing::Values("", "ssl_protocols = TLSv1.2\n"),
                         [](const auto& info) { return info.index == 0 ? "Default" : "Tls12"; });

// A blocking TLS client of the test's own, for a connection that stays open
// across a reload.
class HeldConnection {
 public:
  HeldConnection(uint16_t port, const char* server_name) {
    context_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ssl_ = SSL_new(context_);
    SSL_set_tlsext_host_name(ssl_, server_name);
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~HeldConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  std::string Subject() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return std::string();
    char text[256] = {};
    X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof(text));
    X509_free(peer);
    return text;
  }
  // Sends a line and reads it back.
  bool Echo(const std::string& line) {
    if (SSL_write(ssl_, line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size())) return false;
    std::string back;
    char buffer[256];
    while (back.size() < line.size()) {
      const int count = SSL_read(ssl_, buffer, sizeof(buffer));
      if (count <= 0) return false;
      back.append(buffer, count);
    }
    return back == line;
  }
  void Close() {
    SSL_shutdown(ssl_);
    close(fd_);
    fd_ = -1;
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(TlsServerTest, ReloadKeepsOpenConnectionsOnTheirContext) {
  MakeBlocks();
  LoadConfig(BlocksConfig());
  ASSERT_TRUE(cache_.Reload(false));
  nettest::EchoServer server(&cache_);
  HeldConnection before(server.Port(), "x.b.test");
  ASSERT_TRUE(before.Connected());
  ASSERT_TRUE(before.Echo("one\n"));
  EXPECT_EQ(before.Subject(), "/CN=*.b.test");

  // New files under the same names, then the reload.
  ASSERT_TRUE(nettest::MakeCertificate(File("b"), "*.b.test renewed", "DNS:*.b.test"));
  ASSERT_TRUE(cache_.Reload(true)) << Log();
  EXPECT_TRUE(Logged("I: reloading SSL certificates"));
  EXPECT_EQ(cache_.OutdatedCount(), 1u) << "the open connection keeps its context";
  EXPECT_TRUE(before.Echo("two\n"));

  const ClientResult fresh = SClient(server.Port(), "-servername x.b.test");
  EXPECT_TRUE(fresh.Has("subject=CN = *.b.test renewed\n")) << fresh.output;
  EXPECT_TRUE(before.Echo("three\n"));

  before.Close();
  EXPECT_TRUE(test::WaitFor([&] { return server.SessionCount() == 0; }));
  EXPECT_EQ(cache_.OutdatedCount(), 0u);
  EXPECT_FALSE(Logged("releasing outdated SSLCtx")) << Log();
  EXPECT_FALSE(Logged("E: ")) << Log();
}

TEST_F(TlsServerTest, FailedReloadKeepsTheContextsInUse) {
  MakeBlocks();
  LoadConfig(BlocksConfig());
  ASSERT_TRUE(cache_.Reload(false));
  nettest::EchoServer server(&cache_);
  struct Case {
    const char* name;
    std::function<void()> breakage;
    std::string message;
  };
  const Case cases[] = {
      {"missing certificate", [&] { std::remove(File("b.crt").c_str()); },
       "failed to use SSL cert file='" + File("b.crt") + "' e='"},
      {"mismatched key",
       [&] {
         ASSERT_TRUE(nettest::MakeCertificate(File("b"), "*.b.test", "DNS:*.b.test"));
         ASSERT_TRUE(nettest::MakeCertificate(File("other"), "other", ""));
         std::rename(File("other.key").c_str(), File("b.key").c_str());
       },
       // OpenSSL compares key and certificate while loading the key.
       "failed to use SSL cert key file='" + File("b.key") + "' e='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakage();
    EXPECT_FALSE(cache_.Reload(true));
    EXPECT_TRUE(Logged(c.message)) << Log();
    EXPECT_EQ(cache_.ContextCount(), 3u);
    const ClientResult result = SClient(server.Port(), "-servername x.b.test");
    EXPECT_TRUE(result.Has("subject=CN = *.b.test\n")) << result.output;
    EXPECT_TRUE(result.Has("\nhello\nbye\n")) << result.output;
  }
}

struct BadBlock {
  const char* name;
  const char* block;  // appended to a good default block
  const char* message;
};

void PrintTo(const BadBlock& block, std::ostream* out) { *out << block.name; }

class TlsBadBlockTest : public TlsServerTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(TlsBadBlockTest, ReloadFailsWithTheReason) {
  ASSERT_TRUE(nettest::MakeCertificate(File("a"), "a.test", "DNS:a.test"));
  ASSERT_TRUE(nettest::MakeCertificate(File("c"), "cam.c.test", "", "", "s3cret"));
  std::string block = GetParam().block;
  // OpenSSL offers the pass phrase callback a buffer of 1024 bytes.
  const std::pair<std::string, std::string> placeholders[] = {
      {"@A", File("a")}, {"@C", File("c")}, {"@P", std::string(1024, 'p')}};
  for (const auto& [from, to] : placeholders) {
    for (size_t at = block.find(from); at != std::string::npos; at = block.find(from)) block.replace(at, 2, to);
  }
  LoadConfig("ssl_certificate = " + File("a.crt") + "\nssl_certificate_key = " + File("a.key") +
             "\nserver_name = a.test\n" + block);
  EXPECT_FALSE(cache_.Reload(false));
  std::string message = GetParam().message;
  if (message.find("@A") != std::string::npos) message.replace(message.find("@A"), 2, File("a"));
  EXPECT_TRUE(Logged(message)) << Log();
  EXPECT_EQ(cache_.ContextCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, TlsBadBlockTest,
    ::testing::Values(
        BadBlock{"NoServerName", "ssl_server {\n ssl_certificate = @A.crt\n ssl_certificate_key = @A.key\n}\n",
                 "server_name shall not be empty for cert='@A.crt'"},
        BadBlock{"UnknownCurve", "ssl_ecdh_curve = no-such-curve\n", "unknown ECDH curve name='no-such-curve'"},
        BadBlock{"BadPattern",
                 "ssl_server {\n server_name = ~cam[\n ssl_certificate = @A.crt\n ssl_certificate_key = @A.key\n}\n",
                 "exception caught while processing server_name regexp='cam['"},
        BadBlock{"WrongPass",
                 "ssl_server {\n server_name = c.test\n ssl_certificate = @C.crt\n ssl_certificate_key = @C.key\n"
                 " ssl_certificate_key_pass = wrong\n}\n",
                 "failed to use SSL cert key file="},
        BadBlock{"PassAsLongAsTheBuffer",
                 "ssl_server {\n server_name = c.test\n ssl_certificate = @C.crt\n ssl_certificate_key = @C.key\n"
                 " ssl_certificate_key_pass = @P\n}\n",
                 "ssl key pass length=1024 is bigger than buffer size=1024"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsServerTest, NoCertificateConfiguredBuildsNothing) {
  LoadConfig("server_name = a.test\n");
  EXPECT_TRUE(cache_.Reload(false));
  EXPECT_EQ(cache_.ContextCount(), 0u);
  EXPECT_EQ(cache_.GetDefault(), nullptr);
  PeerSocket socket(-1, "client");
  EXPECT_FALSE(socket.InitServerTls(&cache_));
  EXPECT_TRUE(Logged("E: ssl_ == NULL"));
  EXPECT_FALSE(socket.InitServerTls(nullptr));
}

TEST_F(TlsServerTest, AcquireAndReleaseCount) {
  MakeBlocks();
  // The default block may lack server_name only when it is the first one
  // built: here the top-level keys have no certificate, so the first
  // "ssl_server" block becomes the default.
  LoadConfig("ssl_server {\n ssl_certificate = " + File("a.crt") + "\n ssl_certificate_key = " + File("a.key") +
             "\n}\nssl_server {\n server_name = *.b.test\n ssl_certificate = " + File("b.crt") +
             "\n ssl_certificate_key = " + File("b.key") + "\n}\n");
  ASSERT_TRUE(cache_.Reload(false)) << Log();
  ASSERT_EQ(cache_.ContextCount(), 2u);
  SSL_CTX* by_default = cache_.GetDefault();
  ASSERT_NE(by_default, nullptr);
  SSL_CTX* b = cache_.Acquire("q.B.test");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, by_default);
  EXPECT_EQ(cache_.Acquire("b.test"), nullptr) << "a wildcard needs a label in front";
  EXPECT_EQ(cache_.Acquire("nothing.test"), nullptr) << "no fallback to the default here";
  EXPECT_TRUE(cache_.Release(b));
  EXPECT_TRUE(cache_.Release(by_default));
  EXPECT_TRUE(cache_.Release(by_default));
  EXPECT_TRUE(Logged("releasing SSLCtx p="));
  EXPECT_FALSE(cache_.Release(reinterpret_cast<SSL_CTX*>(0x10)));
  EXPECT_TRUE(Logged("SSL_ctx p=0x10 is not found in cache"));
}

}  // namespace

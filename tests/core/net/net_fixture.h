#pragma once
// What the networking tests share: the main log of the test,
// configuration text loaded into the process-wide Config, and certificates
// made with the openssl tool at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/logger.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace nettest {

class LoggedTest : public ::testing::Test {
 protected:
  std::string Log() const { return log_.Text(); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // Loads "tarvex.conf" text into the process-wide Config.
  void LoadConfig(const std::string& text) {
    std::istringstream in(text);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0) << Log();
  }

  test::MainLog log_;
  test::TempDir dir_;  // certificates and other files of the test
};

// A connected loopback TCP pair: first non-blocking (ours), second blocking
// (the peer's).
inline std::pair<int, int> TcpPair() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return {-1, -1};
  }
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ours = -1;
  if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    ours = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  close(listener);
  return {ours, peer};
}

// Whether ::1 can be bound here (some containers run without IPv6).
inline bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

inline bool RunShell(const std::string& command) {
  test::RunResult result = test::Run("/bin/sh", {"-c", "(" + command + ") >/dev/null 2>&1"}, std::chrono::seconds(60));
  return result.exit_code == 0;
}

// A private key and a certificate for subject "/CN=<cn>" with the given
// subjectAltName (none when empty); self-signed, or signed by ca_prefix's
// ".crt"/".key". A pass phrase encrypts the key. The key is shared with
// every other case asking for the same file name and subject (see
// test::SharedRsaKey); the certificate is made fresh.
inline bool MakeCertificate(const std::string& prefix, const std::string& cn, const std::string& alt_names,
                            const std::string& ca_prefix = std::string(), const std::string& pass = std::string()) {
  const std::string name = prefix.substr(prefix.rfind('/') + 1);
  const std::string plain_key = pass.empty() ? prefix + ".key" : prefix + ".plain.key";
  if (!test::SharedRsaKey(name + " " + cn, plain_key)) return false;
  if (!pass.empty() &&
      !RunShell("openssl pkey -in " + plain_key + " -aes256 -passout pass:" + pass + " -out " + prefix + ".key &&" +
                " rm " + plain_key)) {
    return false;
  }
  const std::string key = prefix + ".key" + (pass.empty() ? std::string() : " -passin pass:" + pass);
  const std::string ext = alt_names.empty() ? std::string() : " -addext 'subjectAltName=" + alt_names + "'";
  if (ca_prefix.empty()) {
    return RunShell("openssl req -x509 -key " + key + " -days 2 -subj '/CN=" + cn + "'" + ext + " -out " + prefix +
                    ".crt");
  }
  const std::string san = alt_names.empty() ? std::string() : " -extfile " + prefix + ".ext";
  return RunShell("printf 'subjectAltName=" + alt_names + "\\n' > " + prefix + ".ext") &&
         RunShell("openssl req -new -key " + key + " -subj '/CN=" + cn + "' -out " + prefix + ".csr") &&
         RunShell("openssl x509 -req -in " + prefix + ".csr -CA " + ca_prefix + ".crt -CAkey " + ca_prefix +
                  ".key -CAcreateserial -days 2" + san + " -out " + prefix + ".crt");
}

}  // namespace nettest

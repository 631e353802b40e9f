#pragma once
// The fixture of the tests that talk to the python3 HTTP stub: the test's
// main log, scratch directories for stubs, and a test CA with a server
// certificate for localhost and 127.0.0.1 that SSL_CERT_FILE makes trusted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/net/net_fixture.h"
#include "core/net/tls_setup.h"

namespace requestortest {

class StubTest : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    Utils::InitSslExDataIndex();
  }

  // A new directory for one stub's script and records.
  std::string StubDir(const std::string& name) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(nettest::RunShell("mkdir -p " + path));
    return path;
  }

  // ca.crt/.key and srv.crt/.key (CN and SAN localhost, SAN 127.0.0.1).
  void MakeCertificates() {
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("ca"), "Tarvex Test CA", ""));
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("srv"), "localhost", "DNS:localhost,IP:127.0.0.1", dir_.File("ca")));
    // Read when the client context is built, on first use in this process.
    setenv("SSL_CERT_FILE", dir_.File("ca.crt").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
};

}  // namespace requestortest

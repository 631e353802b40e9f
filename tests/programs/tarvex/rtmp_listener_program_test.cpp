// The RTMP listener of the real server: plain and TLS interfaces from the
// rules' RtmpSettings, the handshake forms, protocol control (a chunk size
// with its top bit set closes) and the idle limit, against a python client
// and openssl s_client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtmpListenerProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    rules_ = dir_.File("rules.json");
    test::WriteFile(rules_, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                            "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                                "},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_tls_) +
                                ",\"ssl\":true}],\"protocols\":[\"RTMP\"]}}}\n");
  }
  void Start(const std::string& extra = std::string()) {
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nrtmp_publisher_inactivity_check_interval = 1\n"
                                                "ssl_certificate = " + rtmp_cert_ + ".crt\nssl_certificate_key = " +
                                                rtmp_cert_ + ".key\n" + extra);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules_});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }
  // The client's lines; every one must be "OK ...".
  std::vector<std::string> Client(const std::string& mode, int port) {
    const test::RunResult run = test::Run(
        "/usr/bin/python3", {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtmp_client.py", mode,
                             std::to_string(port)},
        60s);
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
      EXPECT_EQ(line.rfind("OK ", 0), 0u) << mode << ": " << line;
    }
    EXPECT_EQ(run.exit_code, 0) << mode << ": " << run.output;
    return lines;
  }

  std::string rules_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(RtmpListenerProgramTest, HandshakeControlAndIdleLimitOnBothInterfaces) {
  Start();
  EXPECT_EQ(Client("plain", rtmp_plain_).size(), 8u);
  EXPECT_EQ(Client("digest", rtmp_plain_).size(), 6u);
  EXPECT_EQ(Client("version6", rtmp_plain_).size(), 1u);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("Invalid protocol version: 6"); }, 5s)) << MainLog();
  EXPECT_EQ(Client("tls", rtmp_tls_).size(), 5u);
  EXPECT_EQ(Client("tls_at_once", rtmp_tls_).size(), 1u);
  const test::RunResult s_client = test::Run(
      "/bin/sh", {"-c", "echo | /usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(rtmp_tls_) + " 2>&1"}, 30s);
  EXPECT_NE(s_client.output.find("BEGIN CERTIFICATE"), std::string::npos) << s_client.output;
  EXPECT_EQ(Client("idle", rtmp_plain_).size(), 5u);
  EXPECT_EQ(Client("chunk_size_top_bit", rtmp_plain_).size(), 2u);
  EXPECT_TRUE(Logged("sent Set Chunk Size 2147483648, closing")) << MainLog();
  EXPECT_TRUE(Logged("sent Set Chunk Size 4294967295, closing")) << MainLog();
}

TEST_F(RtmpListenerProgramTest, DigestCanBeTurnedOff) {
  Start("rtmp_handshake_digest_enabled = false\n");
  EXPECT_EQ(Client("digest_off", rtmp_plain_).size(), 1u);
}

TEST_F(RtmpListenerProgramTest, CameraWorkersAreStarted) {
  Start("rtmp_camera_worker_threads = 3\n");
  for (const char* name : {"rtmpcam0", "rtmpcam1", "rtmpcam2"}) {
    EXPECT_TRUE(test::WaitFor([&] { return Logged(std::string("RTMPCameraWorkerThread(") + name + ") started"); }, 10s))
        << name << MainLog();
  }
  EXPECT_EQ(Client("plain", rtmp_plain_).size(), 8u);
}

}  // namespace

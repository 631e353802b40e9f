// An RTMP publisher whose input the server cannot store (a chunk size past
// the receive ceiling, half-sent messages past the body cap) loses its
// connection at once, not after the idle limit, over plain TCP and TLS.
// Real sockets, a python client, ss for the server's side.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtmpOverflowProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\","
                           "\"interfaces\":["
                           "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                               "},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_tls_) +
                               ",\"ssl\":true}],\"protocols\":[\"RTMP\"]}}}\n");
    // The default idle limit (tens of seconds): a connection that is only
    // shut down outlives every wait of the client.
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nssl_certificate = " + rtmp_cert_ +
                                                ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }
  // Over plain TCP and over TLS.
  void Client(const std::string& mode) {
    for (const bool tls : {false, true}) {
      const test::RunResult run =
          test::Run("/usr/bin/python3",
                    {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtmp_overflow_client.py", mode,
                     std::to_string(tls ? rtmp_tls_ : rtmp_plain_), tls ? "tls" : "plain"},
                    60s);
      std::istringstream in(run.output);
      int lines = 0;
      for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_EQ(line.rfind("OK ", 0), 0u) << mode << " tls=" << tls << ": " << line;
      }
      EXPECT_EQ(lines, 5) << mode << " tls=" << tls << ": " << run.output;
      EXPECT_EQ(run.exit_code, 0) << mode << " tls=" << tls << ": " << run.output;
    }
  }

  size_t Count(const std::string& text) const {
    const std::string log = MainLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(RtmpOverflowProgramTest, ChunkSizeBeyondTheCeilingClosesAtOnce) {
  Client("chunksize");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("failed to allocate RTMP buffer for stream="); }, 20s)) << MainLog();
  EXPECT_EQ(Count("V: closing RTMP connection s="), 2u) << MainLog();
}

TEST_F(RtmpOverflowProgramTest, BodiesBeyondTheCapCloseAtOnce) {
  Client("bodies");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("holds too many partly received message bytes"); }, 20s)) << MainLog();
  EXPECT_EQ(Count("V: closing RTMP connection s="), 2u) << MainLog();
}

}  // namespace

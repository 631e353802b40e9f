// The real server started with "--rules=": the fixed file's settings are
// applied at start-up (its log level governs the lines that follow) and the
// file is never rewritten.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RulesProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    rtmp_port_ = test::FreeTcpPort();
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n");
    rules_ = dir_.File("fixed-rules.conf");
    test::WriteFile(rules_, "/* test rules */\r\n{\"SyncResponse\":{\"status\":\"success\",\r\n"
                            "\"ServerSettings\":{\"LogMode\":\"debug\"},\r\n"
                            "\"RtmpSettings\":{\"hash\":\"local-1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                                std::to_string(rtmp_port_) +
                                "}],\"protocols\":[\"HLS\",\"DASH\",\"RTMP\"]}}}\r\n");
  }
  std::string Md5(const std::string& path) const { return test::Run("/usr/bin/md5sum", {path}).output; }

  std::string rules_;
  int rtmp_port_ = 0;
};

TEST_F(RulesProgramTest, FixedRulesApplyAndStayUntouched) {
  const std::string md5 = Md5(rules_);
  ASSERT_FALSE(md5.empty());
  test::ChildProcess server(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules_});
  // The sessions file is looked for right after the rules.
  ASSERT_TRUE(test::WaitFor([&] {
    return Logged(ListeningLine()) && Logged("sessions.db' does not exist");
  })) << MainLog();

  // The RTMP listener serves the registry's interfaces once it exists (the
  // folder itself came earlier, with the RTMP play sessions' pool).
  if (std::filesystem::exists(std::string(TARVEX_SOURCE_DIR) + "/src/rtmp/rtmp_camera_thread.h")) {
    const std::string expected = "127.0.0.1:" + std::to_string(rtmp_port_);
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::string listening =
              test::Run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(rtmp_port_)}).output;
          return listening.find(expected) != std::string::npos;
        },
        2s));
    EXPECT_TRUE(Logged("new rtmp listen interfaces from the settings (")) << MainLog();
  }

  server.Signal(SIGINT);
  ASSERT_EQ(server.Wait(10s), 0) << MainLog();
  EXPECT_EQ(Md5(rules_), md5);
  EXPECT_FALSE(test::FileExists(conf_ + "/rules.conf"));
  const std::string log = MainLog();
  // Parsed at the configured level (info), then everything at debug.
  EXPECT_EQ(log.find("parsing json="), std::string::npos) << log;
  EXPECT_NE(log.find(" D: cleaning up accepted queue"), std::string::npos) << log;
  EXPECT_EQ(log.find(" E: "), std::string::npos) << log;
}

}  // namespace

#pragma once
// The real server with an outside service played by ppv_stub.py (the
// authorisation handler or the billing API): rules with RTMP on a free port
// and the test's own sections, panel_uuid u1 with the panel sync off, a
// 3-s inactivity timeout (unless the test sets another), and ffmpeg
// publishing live/t over RTMP.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ppv_stub.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace test {

class AuthServiceProgramTest : public ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    ASSERT_TRUE(stub_.Start());
    ASSERT_EQ(setenv("TARVEX_DISABLE_SYNC", "1", 1), 0);
  }
  void TearDown() override { Stop(); }

  // protocols: the "protocols" list of RtmpSettings; sections: more members
  // of the SyncResponse, each with its leading comma.
  void StartServerAndPublish(const std::string& protocols, const std::string& sections) {
    using namespace std::chrono_literals;
    Stop();
    const std::string rules = dir_.File("rules.json");
    WriteFile(rules,
              "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{"
              "\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                  "}],\"duration\":1,\"chunk_count\":4,\"protocols\":" + protocols + "}" + sections + "}}\n");
    WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                          "\nlogging = verbose\nmax_cache_size = 64\nupdate_geoip_database = 0\n"
                                          "client_inactivity_timeout = " + std::to_string(inactivity_timeout_) +
                                          "\npanel_uuid = u1\n" + extra_conf_);
    std::filesystem::remove(log_ + "/tarvex.log");
    server_ = std::make_unique<ChildProcess>(
        TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    // ffmpeg publishes once the RTMP listener is up.
    ASSERT_TRUE(WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    const std::vector<std::string> args = PreEncodedPublisher(
        {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
         "testsrc2=size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-t", "120"},
        {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t"});
    publisher_ = std::make_unique<ChildProcess>("/usr/bin/ffmpeg", args, dir_.File("publisher.out"));
    ASSERT_TRUE(WaitFor([&] { return Logged("registerStream name='live/t'"); }, 30s)) << MainLog();
  }

  void Stop() {
    using namespace std::chrono_literals;
    if (publisher_) {
      publisher_->Signal(SIGKILL);
      publisher_->Wait(10s);
      publisher_.reset();
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
      server_.reset();
    }
  }

  // Before StartServerAndPublish: tarvex.conf's inactivity timeout and
  // more lines of it.
  int inactivity_timeout_ = 3;
  std::string extra_conf_;
  ServiceStub stub_{dir_.File("stub")};
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> publisher_;
};

}  // namespace test

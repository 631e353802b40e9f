// "/manage/ndi/list" on the real server with the real tarvex_ndi beside it
// and the stand-in NDI runtime: what the worker's finder announces comes
// back as the management reply.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../tarvex/program_fixture.h"
#include "ndi_worker_harness.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class NdiListWorkerProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    ndi_test::ClearNdiEnvironment();
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_);
    sources_ = dir_.File("sources.txt");
    test::WriteFile(sources_, "");
    // The server hands its environment to the worker.
    setenv("NDI_RUNTIME_DIR_V5", ndi_test::FakeDir().c_str(), 1);
    setenv("FAKE_NDI_SOURCES_FILE", sources_.c_str(), 1);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\"}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmanagement_port = " + std::to_string(manage_) +
                                                "\nmanagement_listen_interfaces = 127.0.0.1\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    const std::string line = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }
  std::pair<std::string, std::string> List() const {
    const test::RunResult reply = test::Run("/usr/bin/curl",
                                            {"-s", "--max-time", "20", "-w", "\n%{http_code}",
                                             "http://127.0.0.1:" + std::to_string(manage_) + "/manage/ndi/list"},
                                            30s);
    const size_t cut = reply.output.rfind('\n');
    if (cut == std::string::npos) return {reply.output, ""};
    return {reply.output.substr(cut + 1), reply.output.substr(0, cut)};
  }

  int manage_ = 0;
  std::string sources_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(NdiListWorkerProgramTest, ListsTheSourcesTheWorkerFinds) {
  test::WriteFile(sources_, "STUDIO-PC (Camera 1)|10.0.0.1:5961;B (Cam)\n");
  auto [status, body] = List();
  EXPECT_EQ(status, "200");
  EXPECT_EQ(
      body,
      R"J({"ndi_sources":[{"name":"STUDIO-PC (Camera 1)","url_address":"10.0.0.1:5961"},{"name":"B (Cam)","url_address":""}]})J")
      << MainLog();

  test::WriteFile(sources_, "");
  const auto start = std::chrono::steady_clock::now();
  std::tie(status, body) = List();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, R"J({"ndi_sources":[]})J") << MainLog();
  // One quiet second of the finder, then the reply.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

}  // namespace

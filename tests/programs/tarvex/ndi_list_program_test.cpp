// "/manage/ndi/list" on the real server, with a python stand-in for the NDI
// worker program beside a copy of the server binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// The stand-in: records its argv, then acts by the mode file beside it:
// "list <count>" sends that many sources, "silent" never connects, "cut"
// sends a list cut inside its second string.
const char kStub[] = R"PY(#!/usr/bin/python3
import os, socket, struct, sys, time
here = os.path.dirname(os.path.abspath(sys.argv[0]))
with open(os.path.join(here, 'argv.txt'), 'a') as f:
    f.write(' '.join(sys.argv) + '\n')
mode = open(os.path.join(here, 'mode.txt')).read().split()
if mode[0] == 'silent':
    time.sleep(30)
    sys.exit(0)
ident = [a for a in sys.argv if a.startswith('--id=')][0][5:]
path = os.path.join(os.environ.get('TARVEX_PIPE_DIR', '/tmp/tarvex-pipes'), 'tarvex.ndi.list.' + ident)
def text(s):
    b = s.encode()
    return struct.pack('<Q', len(b)) + b
sources = [('A (Cam)', '10.0.0.1:5961'), ('B (Cam)', '')]
count = int(mode[1]) if len(mode) > 1 else 0
payload = struct.pack('<I', count) + b''.join(text(n) + text(u) for n, u in sources[:count])
if mode[0] == 'cut':
    payload = struct.pack('<I', 2) + text('A (Cam)') + text('10.0.0.1:5961') + struct.pack('<Q', 7) + b'B ('
body = bytes([20]) + payload
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall(struct.pack('<Q', len(body)) + body)
s.close()
)PY";

class NdiListProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_);
    install_ = dir_.File("install");
    std::filesystem::create_directories(install_);
    std::filesystem::copy_file(test::TarvexBinary(), install_ + "/tarvex");
    test::WriteFile(install_ + "/tarvex_ndi", kStub);
    chmod((install_ + "/tarvex_ndi").c_str(), 0755);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\"}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmanagement_port = " + std::to_string(manage_) +
                                                "\nmanagement_listen_interfaces = 127.0.0.1\n");
    server_ = std::make_unique<test::ChildProcess>(
        install_ + "/tarvex", std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    const std::string line = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }
  // Status line and body of GET /manage/ndi/list.
  std::pair<std::string, std::string> List() const {
    const test::RunResult reply =
        test::Run("/usr/bin/curl", {"-s", "--max-time", "20", "-w", "\n%{http_code}",
                                    "http://127.0.0.1:" + std::to_string(manage_) + "/manage/ndi/list"},
                  30s);
    const size_t cut = reply.output.rfind('\n');
    if (cut == std::string::npos) return {reply.output, ""};
    return {reply.output.substr(cut + 1), reply.output.substr(0, cut)};
  }
  void Mode(const std::string& mode) const { test::WriteFile(install_ + "/mode.txt", mode + "\n"); }
  int StubsRunning() const {
    return test::Run("/usr/bin/pgrep", {"-f", install_ + "/tarvex_ndi"}, 10s).output.empty() ? 0 : 1;
  }

  int manage_ = 0;
  std::string install_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(NdiListProgramTest, ListsWhatTheWorkerFoundWithItsOwnIdEachTime) {
  Mode("list 2");
  auto [status, body] = List();
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body,
            R"J({"ndi_sources":[{"name":"A (Cam)","url_address":"10.0.0.1:5961"},{"name":"B (Cam)","url_address":""}]})J")
      << MainLog();
  Mode("list 0");
  std::tie(status, body) = List();
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, R"J({"ndi_sources":[]})J");
  const std::string argv = test::ReadFile(install_ + "/argv.txt");
  EXPECT_EQ(argv, install_ + "/tarvex_ndi --id=1 --type=list\n" + install_ + "/tarvex_ndi --id=2 --type=list\n");
}

TEST_F(NdiListProgramTest, AWorkerThatNeverConnectsOrCutsItsListFailsTheRequest) {
  Mode("silent");
  const auto start = std::chrono::steady_clock::now();
  auto [status, body] = List();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, "500");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(test::WaitFor([&] { return StubsRunning() == 0; }, 5s)) << "the stand-in was left running";

  Mode("cut");
  std::tie(status, body) = List();
  EXPECT_EQ(status, "500");
  EXPECT_EQ(body.find("ndi_sources"), std::string::npos) << body;
}

}  // namespace

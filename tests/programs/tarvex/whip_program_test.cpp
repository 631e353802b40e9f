// WHIP on the real server: with webrtc_whip_support the "iwhipwebrtc"
// thread runs, offers are checked against the application's publish login,
// and - the WebRTC companion program being absent - an admitted offer is
// refused with the companion's line; the access log never shows the
// WHIP credentials or signs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"

namespace {

using namespace std::chrono_literals;

std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

class WhipProgramTest : public test::ProgramDirsTest {
 protected:
  void Start(const std::string& conf) {
    const std::string rules = dir_.File("rules.json");
    const int rtmp = test::FreeTcpPort();
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp) +
                               R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
                               R"({"app":"live","login":"u","password":"p","protocols":["HLS","RTMP"]},)"
                               R"({"app":"open","protocols":["HLS"]},{"app":"dark","protocols":[]}]}}}
)");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nlog_access = true\nmax_cache_size = 64\n" + conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor(
        [&] { return Logged(ListeningLine()) && Logged("new rtmp listen interfaces from the settings ("); }, 30s))
        << MainLog();
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }
  std::string Status(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return test::Run("/usr/bin/curl", all, 30s).output;
  }
  std::string Offer(const std::string& query, const std::string& path = "/live/w1") {
    return Status({"-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", "v=0\r\n",
                   "http://127.0.0.1:" + std::to_string(port_) + path + query});
  }
  std::string AccessLog() const { return test::ReadFile(log_ + "/access.log"); }
  size_t Count(const std::string& text) const { return test::CountOccurrences(MainLog(), text); }

  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(WhipProgramTest, OffersAreCheckedAndUnavailableWithoutTheCompanion) {
  Start("webrtc_whip_support = true\n");
  // The last row of the start: it may come after the panel's settings.
  EXPECT_TRUE(test::WaitFor([&] { return ThreadNames(server_->pid()).count("iwhipwebrtc") == 1; }, 20s)) << MainLog();
  EXPECT_EQ(Count("WebRTC companion program is not available"), 1u) << MainLog();

  EXPECT_EQ(Offer(""), "403");
  EXPECT_TRUE(Logged("whip publish not authorized without auth params. stream=[live/w1],ip=[127.0.0.1]"))
      << MainLog();
  EXPECT_EQ(Offer("?whipauth=u:x"), "403");
  EXPECT_TRUE(Logged("wrong whipauth")) << MainLog();
  // The right pair is admitted; without the companion nothing can take
  // it: 503, and a line saying why.
  EXPECT_EQ(Offer("?whipauth=u:p&videocodecs=h264"), "503");
  EXPECT_TRUE(Logged("whip offer for [live/w1] from 127.0.0.1 refused: no WebRTC companion program is available"))
      << MainLog();
  EXPECT_EQ(Count("wrong whipauth"), 1u) << MainLog();
  EXPECT_EQ(Offer("?publishsign=s3cret"), "403");
  EXPECT_TRUE(Logged("no publish settings")) << MainLog();
  EXPECT_EQ(Status({"-X", "DELETE", "http://127.0.0.1:" + std::to_string(port_) + "/live/w1?whipsign=signzq"}), "404");
  EXPECT_EQ(Offer("?whipauth=u:p").size(), 3u);
  EXPECT_EQ(Count("WebRTC companion program is not available"), 1u);
  // An application without a login has nothing to check: the offer is
  // admitted and meets the missing companion. One that nothing takes is
  // refused as RTMP, RTSP, Icecast and SRT publishes to it are.
  EXPECT_EQ(Offer("", "/open/w2"), "503");
  EXPECT_TRUE(Logged("whip offer for [open/w2] from 127.0.0.1 refused: no WebRTC companion program is available"))
      << MainLog();
  EXPECT_EQ(Offer("?whipauth=u:p", "/dark/w3"), "403");
  EXPECT_TRUE(Logged("W: whip publish refused: stream=[dark/w3],ip=[127.0.0.1]: application 'dark' has no outputs ("))
      << MainLog();
  // The publishers' mistakes are warnings.
  EXPECT_TRUE(Logged("W: whip publish not authorized without auth params. stream=[live/w1],ip=[127.0.0.1]"))
      << MainLog();
  EXPECT_TRUE(Logged("W: whip publish not authorized: wrong whipauth.")) << MainLog();

  // Each request's line, with the credentials and signs masked.
  ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(AccessLog(), "\n") == 8; }, 10s)) << AccessLog();
  const std::string log = AccessLog();
  EXPECT_NE(log.find("\"POST /live/w1?whipauth=***&videocodecs=h264 HTTP/1.1\" 503 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"POST /live/w1?publishsign=*** HTTP/1.1\" 403 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"DELETE /live/w1?whipsign=*** HTTP/1.1\" 404 "), std::string::npos) << log;
  for (const char* secret : {"u:p", "u:x", "s3cret", "signzq"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  for (const char* secret : {"u:p", "s3cret", "signzq"}) EXPECT_EQ(MainLog().find(secret), std::string::npos);
  EXPECT_EQ(SecretsInLogs({"u:p", "u:x", "s3cret", "signzq"}), "");
}

// Without the setting there is no WHIP thread and no WHIP method.
TEST_F(WhipProgramTest, OffByDefault) {
  Start("");
  EXPECT_EQ(Offer("?whipauth=u:p"), "501");
  // "pipelogger" starts a few rows before WHIP's would.
  ASSERT_TRUE(test::WaitFor([&] { return ThreadNames(server_->pid()).count("pipelogger") == 1; }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(ThreadNames(server_->pid()).count("iwhipwebrtc"));
  EXPECT_EQ(Offer("?whipauth=u:p"), "501");
  EXPECT_FALSE(Logged("WebRTC companion program"));
}

}  // namespace

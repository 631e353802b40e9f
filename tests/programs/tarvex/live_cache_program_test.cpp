// Live output through a media cache far smaller than what the published
// streams' lists would hold: four ffmpeg encoders at 3 Mbit/s publish over
// RTMP into a cache of 4 MiB RAM and 4 MiB disk; every stream's HLS chunk
// list must keep advancing, its DASH manifest must answer, and the server
// must stay within the limits plus a fixed margin.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kStreams = 4;

class LiveCacheTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    for (auto& publisher : publishers_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  int Fetch(const std::string& path, std::string& body, int seconds = 10) {
    const std::string file = dir_.File("b" + std::to_string(++fetches_));
    const test::RunResult run = test::Run("/usr/bin/curl", {"-s", "-m", std::to_string(seconds), "-o", file, "-w",
                                                            "%{http_code}", base_ + path},
                                          std::chrono::seconds(seconds + 10));
    body = test::ReadFile(file);
    return std::atoi(run.output.c_str());
  }

  // The newest chunk's sequence in a stream's chunk list, or -1.
  long long NewestSequence(int stream) {
    std::string body;
    if (Fetch("/live/q" + std::to_string(stream) + "/chunks.m3u8", body) != 200) return -1;
    long long newest = -1;
    const std::regex name("\nl_[0-9]+_[0-9]+_([0-9]+)\\.ts");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator(); ++it) {
      newest = std::max(newest, std::stoll((*it)[1]));
    }
    return newest;
  }

  // The server's own memory: the pages of its binary and libraries (some
  // 45 MiB, more or fewer from one machine to the next) are no part of
  // what the cache limits.
  long long AnonRssKiB() const {
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8);
    }
    return -1;
  }

  std::string base_;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

TEST_F(LiveCacheTest, SmallCacheKeepsEveryStreamAdvancing) {
  int rtmp = 0;
  do rtmp = test::FreeTcpPort();
  while (rtmp == port_);
  base_ = "http://127.0.0.1:" + std::to_string(port_);
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules,
                  "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                  "\"127.0.0.1\",\"port\":" + std::to_string(rtmp) +
                      "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":"
                      "\"live\",\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"DASH\",\"RTMP\"]}]}}}\n");
  test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                              "\nmax_cache_size = 4\nmax_disk_cache_size = 4\n");
  server_ = std::make_unique<test::ChildProcess>(
      test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
  // The publishers dial once the RTMP listener is up: the line logged as
  // the rules arrive comes before the bind.
  ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()) && Logged(RtmpListeningLine(rtmp)); }, 30s))
      << MainLog();

  for (int i = 1; i <= kStreams; ++i) {
    const std::vector<std::string> args = {
        "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264", "-preset", "ultrafast",
        "-g", "50", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "3M", "-c:a", "aac", "-t", "60", "-f", "flv",
        "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/q" + std::to_string(i)};
    publishers_.push_back(
        std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args, dir_.File("q" + std::to_string(i) + ".out")));
  }
  // The lists of all four together need several times the cache: it is
  // full well before the first round below.
  std::map<int, long long> last;
  for (int i = 1; i <= kStreams; ++i) {
    ASSERT_TRUE(test::WaitFor([&] { return (last[i] = NewestSequence(i)) >= 0; }, 40s)) << "q" << i << MainLog();
  }
  std::this_thread::sleep_for(6s);
  long long peak_rss = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(6s);
    peak_rss = std::max(peak_rss, AnonRssKiB());
    for (int i = 1; i <= kStreams; ++i) {
      const long long newest = NewestSequence(i);
      EXPECT_GT(newest, last[i]) << "q" << i;
      last[i] = newest;
    }
    const auto asked = std::chrono::steady_clock::now();
    std::string mpd;
    EXPECT_EQ(Fetch("/live/q" + std::to_string(round + 1) + "/manifest.mpd", mpd, 10), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_NE(mpd.find("<MPD"), std::string::npos) << mpd;
  }
  // The server's own memory without a cache is some 50 MiB, most of it the
  // item rings (about 15 s of each stream, 4 x 3 Mbit/s); the cache adds at
  // most its 4 MiB of RAM.
  EXPECT_GT(peak_rss, 0);
  if (test::kMemoryBoundsApply) {
    EXPECT_LT(peak_rss, (4 + 56) * 1024) << "KiB";
  }
  // Refusals, if any, are logged per stream a minute, not per item.
  const std::string log = MainLog();
  size_t refusals = 0;
  for (size_t at = log.find("failed to allocate item"); at != std::string::npos;
       at = log.find("failed to allocate item", at + 1)) {
    ++refusals;
  }
  EXPECT_LE(refusals, static_cast<size_t>(kStreams * 2));
}

}  // namespace

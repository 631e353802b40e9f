// The real server reading an NDI source through a stand-in tarvex_ndi
// (ndi_worker_stub copied beside a copy of the server): the worker's
// arguments and log lines, the source registered as an NDI live stream that
// a scenario encodes to HLS, NoFrame dropping the stream, a killed worker replaced
// with the next id, and no worker left after the server stops.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "formats/media_fixtures.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const char kNdiApp[] = "0dfb801d-b3e0-4414-8349-c1a2708d62b6";

std::string Element(const std::string& codec, const std::string& encoder, const std::string& params) {
  return std::string("{\"hash\":\"h1\",\"encoders\":[{\"id\":\"n1\",\"hash\":\"h1\",\"inputs\":[{\"id\":\"i1\",\"app\":\"") +
         kNdiApp + "\",\"stream\":\"cam1\",\"main\":true}],\"outputs\":[{\"id\":\"o1\",\"app\":\"live\",\"stream\":"
         "\"ndiout\",\"codec\":\"" + codec + "\",\"encoder\":\"" + encoder + "\",\"params\":[" + params + "]}]}]}";
}

class NdiInputProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    // The server finds tarvex_ndi beside itself.
    install_ = dir_.File("install");
    std::filesystem::create_directories(install_);
    std::filesystem::copy_file(test::TarvexBinary(), install_ + "/tarvex");
    std::filesystem::copy_file(test::ToolPath("ndi_worker_stub"), install_ + "/tarvex_ndi");
    record_ = dir_.File("record");
    setenv("STUB_RECORD", record_.c_str(), 1);
    // About six seconds of frames, a NoFrame, then frames for two minutes.
    setenv("STUB_SCRIPT", "noframe,live*150,noframe,sleep,live*3000", 1);
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(20s);
    }
  }

  void StartServer() {
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\",\"duration\":"
                        "2,\"protocols\":[\"HLS\",\"RTMP\"]}]},\"VideoEncodersInfo\":" +
                        Element("h264", "libx264", "{\"name\":\"preset\",\"value\":\"ultrafast\"}") +
                        ",\"AudioEncodersInfo\":" + Element("AAC", "FFmpeg", "") + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 256\n");
    server_ = std::make_unique<test::ChildProcess>(
        install_ + "/tarvex",
        std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  // The arguments of the stub's starts, one list per start.
  std::vector<std::vector<std::string>> Starts() {
    std::vector<std::vector<std::string>> starts;
    std::istringstream in(test::ReadFile(record_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg ", 0) != 0) continue;
      if (line.find("/tarvex_ndi") != std::string::npos) starts.emplace_back();
      if (!starts.empty()) starts.back().push_back(line.substr(4));
    }
    return starts;
  }
  // The arguments of the server's starts of the worker, one list per
  // start, from its "start ndi player:" lines (whole lines only).
  std::vector<std::vector<std::string>> ServerStarts() {
    std::vector<std::vector<std::string>> starts;
    const std::string log = MainLog();
    const std::string marker = "start ndi player: ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      const size_t end = log.find('\n', at);
      if (end == std::string::npos) break;
      std::istringstream words(log.substr(at + marker.size(), end - at - marker.size()));
      starts.emplace_back();
      for (std::string word; words >> word;) starts.back().push_back(word);
    }
    return starts;
  }
  // What the server gives the worker of an id.
  std::vector<std::string> PlayerArguments(size_t id) const {
    return {install_ + "/tarvex_ndi", "--id=" + std::to_string(id), "--type=player", "--ndi-name=Y2FtMQ==",
            "--tarvex-logging=debug"};
  }
  static size_t Id(const std::vector<std::string>& start) {
    return start.size() > 1 && start[1].rfind("--id=", 0) == 0 ? std::strtoul(start[1].c_str() + 5, nullptr, 10) : 0;
  }
  // Each start the server made took the next id.
  void ExpectIdsInOrder() {
    const std::vector<std::vector<std::string>> made = ServerStarts();
    for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i], PlayerArguments(i + 1)) << i;
  }
  std::vector<pid_t> Workers() {
    const test::RunResult ps =
        test::Shell("ps -o pid=,args= --ppid " + std::to_string(server_->pid()) + " | grep tarvex_ndi | grep -v grep");
    std::vector<pid_t> pids;
    std::istringstream in(ps.output);
    for (std::string line; std::getline(in, line);) {
      const int pid = std::atoi(line.c_str());
      if (pid > 0) pids.push_back(pid);
    }
    return pids;
  }
  std::vector<std::string> Streams(const std::string& url) {
    const test::RunResult probe = test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height "
                                              "-of csv=p=0 " + test::Quote(url));
    std::vector<std::string> lines;
    std::istringstream in(probe.output);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ',') line.pop_back();
      if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string install_;
  std::string record_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(NdiInputProgramTest, SourceBecomesALiveStreamThatAScenarioEncodes) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The server gives a worker a second to connect its log pipe, then ends
  // it and starts one with the next id: a sanitized stub on a loaded
  // machine once took longer and was ended before it recorded its start.
  // So the ids are checked on the server's own starts, and the stub's
  // record against the start of its id.
  ASSERT_TRUE(test::WaitFor([&] { return !Starts().empty(); }, 20s)) << MainLog();
  const size_t first = Id(Starts()[0]);
  EXPECT_EQ(Starts()[0], PlayerArguments(first));
  ExpectIdsInOrder();
  const std::string started = "ndi stub started id=" + std::to_string(first);
  ASSERT_TRUE(test::WaitFor([&] { return Logged(started); }, 5s)) << MainLog();
  EXPECT_TRUE(std::regex_search(MainLog(), std::regex(R"(\] <- .*)" + started)));

  // Registered as an NDI stream (the status JSON leaves NDI streams out).
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("LiveStreamManager::registerStream name='" + std::string(kNdiApp) + "/cam1' proto=5");
      },
      10s))
      << MainLog();
  const std::string playlist = "http://127.0.0.1:" + std::to_string(port_) + "/live/ndiout/playlist.m3u8";
  EXPECT_TRUE(test::WaitFor(
      [&] { return Streams(playlist) == std::vector<std::string>{"aac", "h264,320,240"}; }, 20s))
      << MainLog();

  // The worker's NoFrame drops the stream; the next frame brings it back.
  const std::string unregister = "LiveStreamManager::unregisterStream name='" + std::string(kNdiApp) + "/cam1'";
  ASSERT_TRUE(test::WaitFor([&] { return Logged(unregister); }, 15s)) << MainLog();
  const std::string registered = "LiveStreamManager::registerStream name='" + std::string(kNdiApp) + "/cam1'";
  EXPECT_TRUE(test::WaitFor([&] { return test::CountOccurrences(MainLog(), registered) >= 2; }, 5s));

  // A killed worker: the reader ends and a new one starts with the next id.
  const std::vector<pid_t> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  const size_t made = ServerStarts().size();
  kill(workers[0], SIGKILL);
  ASSERT_TRUE(test::WaitFor([&] { return ServerStarts().size() > made; }, 20s)) << MainLog();
  EXPECT_EQ(ServerStarts()[made], PlayerArguments(made + 1));
  ASSERT_TRUE(test::WaitFor([&] { return Starts().size() >= 2; }, 20s)) << MainLog();
  EXPECT_GT(Id(Starts()[1]), made);
  EXPECT_EQ(Starts()[1], PlayerArguments(Id(Starts()[1])));
  ExpectIdsInOrder();

  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(20s), 0);
  EXPECT_TRUE(Logged("NDIStreamManagerThread stoped")) << MainLog();
  const std::string left = test::Run("/usr/bin/pgrep", {"-f", install_ + "/tarvex_ndi"}, 10s).output;
  EXPECT_TRUE(left.empty()) << left;
  server_.reset();
}

}  // namespace

// The real server copying a published stream by a passthrough scenario
// element, and encoding an output out of process in the real
// tarvex_encoder: the worker's command line, environment and log lines, a
// hung worker replaced, and no worker left once the publisher stops; a
// ladder of four out-of-process outputs whose workers all stop at once when
// their source goes, and a server stopped while one of its workers hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "formats/media_fixtures.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const char kPassthrough[] =
    "{\"hash\":\"p1\",\"encoders\":[{\"id\":\"p\",\"hash\":\"1\",\"passthrough\":true,\"inputs\":[{\"id\":\"i\","
    "\"app\":\"live\",\"stream\":\"cam\"}],\"outputs\":[{\"id\":\"o\",\"app\":\"live\",\"stream\":\"cam_copy\"}]}]}";

const char kOutOfProcess[] =
    "{\"hash\":\"x1\",\"encoders\":[{\"id\":\"e\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\","
    "\"stream\":\"cam\"}],\"outputs\":[{\"id\":\"x\",\"stream\":\"cam_oop\",\"codec\":\"h264\",\"encoder\":\"x264\","
    "\"params\":[{\"name\":\"tarvex-execution-mode\",\"value\":\"out-of-process\"},{\"name\":\"preset\",\"value\":"
    "\"ultrafast\"}]}]}]}";

// A 720p + 360p ladder with AAC, every output in a worker of its own.
const std::string kOutOfProcessMode = R"({"name":"tarvex-execution-mode","value":"out-of-process"})";
const std::string kOutOfProcessLadderVideo =
    R"({"hash":"v1","encoders":[{"id":"ladder","hash":"1","inputs":[{"id":"in","app":"live","stream":"cam"}],)"
    R"("filterchain":"[in]split=2[a][b];[a]scale=1280:720[o720];[b]scale=640:360[o360]","outputs":[)"
    R"({"id":"o720","stream":"cam_720p","codec":"h264","encoder":"x264","params":[)" + kOutOfProcessMode +
    R"(,{"name":"preset","value":"ultrafast"}]},{"id":"o360","stream":"cam_360p","codec":"h264","encoder":"x264",)"
    R"("params":[)" + kOutOfProcessMode + R"(,{"name":"preset","value":"ultrafast"}]}]}]})";
std::string OutOfProcessAudio(const std::string& id, const std::string& output) {
  return R"({"id":")" + id + R"(","hash":"1","inputs":[{"id":"i","app":"live","stream":"cam"}],"outputs":[{"id":"o",)"
         R"("stream":")" + output + R"(","codec":"AAC","encoder":"FFmpeg","params":[)" + kOutOfProcessMode +
         R"(,{"name":"b","value":"128000"}]}]})";
}
const std::string kOutOfProcessLadder = "\"VideoEncodersInfo\":" + kOutOfProcessLadderVideo +
                                        ",\"AudioEncodersInfo\":{\"hash\":\"a1\",\"encoders\":[" +
                                        OutOfProcessAudio("a720", "cam_720p") + "," +
                                        OutOfProcessAudio("a360", "cam_360p") + "]}";

struct Worker {
  pid_t pid = 0;
  std::string args;
};

class TranscoderPassthroughProgramTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    publishers_.clear();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }

  void StartServer(const std::string& sections) {
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\",\"duration\":"
                        "2,\"protocols\":[\"HLS\",\"RTMP\"]}]}," +
                        sections + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 256\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged("TranscoderMainThread started"); }, 30s))
        << MainLog();
  }

  test::ChildProcess* Publish(const std::string& size, int seconds) {
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                                 "sine=f=1000:r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-profile:v", "main",
                                 "-g", "25", "-c:a", "aac", "-t", std::to_string(seconds), "-f", "flv",
                                 Rtmp("cam")}));
    return publishers_.back().get();
  }
  std::string Rtmp(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/" + stream;
  }
  // The stream lines of ffprobe on a URL, sorted: the fields to compare.
  std::vector<std::string> StreamFields(const std::string& stream) {
    const test::RunResult probe = test::Run(
        "/usr/bin/ffprobe",
        {"-v", "error", "-rw_timeout", "5000000", "-show_data", "-show_entries",
         "stream=codec_type,codec_name,profile,width,height,sample_rate,extradata", "-of", "compact=p=0", Rtmp(stream)},
        20s);
    std::vector<std::string> lines;
    std::istringstream in(probe.output);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // "codec_type|pts" -> size of some seconds of packets.
  std::map<std::string, std::string> Packets(const std::string& stream) {
    const test::RunResult probe =
        test::Run("/usr/bin/ffprobe",
                  {"-v", "error", "-rw_timeout", "5000000", "-read_intervals", "%+4", "-show_packets", "-show_entries",
                   "packet=codec_type,pts,size", "-of", "csv=p=0", Rtmp(stream)},
                  30s);
    std::map<std::string, std::string> packets;
    std::istringstream in(probe.output);
    for (std::string line; std::getline(in, line);) {
      const size_t last = line.rfind(',');
      if (last != std::string::npos) packets[line.substr(0, last)] = line.substr(last + 1);
    }
    return packets;
  }
  // The server's tarvex_encoder children.
  std::vector<Worker> Workers() {
    const test::RunResult ps =
        test::Shell("ps -o pid=,args= --ppid " + std::to_string(server_->pid()) + " | grep tarvex_encoder | grep -v grep");
    std::vector<Worker> workers;
    std::istringstream in(ps.output);
    for (std::string line; std::getline(in, line);) {
      Worker worker;
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string::npos) continue;
      worker.pid = std::atoi(line.c_str() + start);
      worker.args = line.substr(line.find(' ', start) + 1);
      workers.push_back(worker);
    }
    return workers;
  }
  std::string WorkerId(const Worker& worker) {
    std::smatch match;
    return std::regex_search(worker.args, match, std::regex("--id=([0-9]+)")) ? match[1].str() : "";
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

}  // namespace

// The copy shows the source's codecs, sizes and configuration, and the same
// packets at the same times; nothing is decoded.
TEST_F(TranscoderPassthroughProgramTest, PassthroughCopiesTheSourceUnchanged) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer("\"VideoEncodersInfo\":" + std::string(kPassthrough) + ",\"AudioEncodersInfo\":" + kPassthrough));
  Publish("640x360", 30);
  std::vector<std::string> copy;
  ASSERT_TRUE(test::WaitFor([&] { copy = StreamFields("cam_copy"); return copy.size() == 2; }, 40s)) << MainLog();
  const std::vector<std::string> source = StreamFields("cam");
  EXPECT_EQ(copy, source);
  EXPECT_NE(copy[1].find("codec_name=h264"), std::string::npos) << copy[1];
  EXPECT_NE(copy[1].find("width=640|height=360"), std::string::npos) << copy[1];

  const std::map<std::string, std::string> in = Packets("cam");
  const std::map<std::string, std::string> out = Packets("cam_copy");
  size_t common = 0;
  for (const auto& packet : out) {
    auto match = in.find(packet.first);
    if (match == in.end()) continue;
    ++common;
    EXPECT_EQ(match->second, packet.second) << packet.first;
  }
  EXPECT_GT(common, 20u) << in.size() << " " << out.size();
  EXPECT_EQ(MainLog().find("VideoDecoderThread"), std::string::npos);
}

// The worker's command line, pipe directory and log lines; a stopped worker
// is replaced by a new one, and none is left once the publisher stops.
TEST_F(TranscoderPassthroughProgramTest, OutOfProcessOutputRunsInItsOwnWorker) {
  ASSERT_NO_FATAL_FAILURE(StartServer("\"VideoEncodersInfo\":" + std::string(kOutOfProcess)));
  test::ChildProcess* camera = Publish("1280x720", 40);
  std::vector<std::string> fields;
  ASSERT_TRUE(test::WaitFor([&] { fields = StreamFields("cam_oop"); return !fields.empty(); }, 40s)) << MainLog();
  EXPECT_NE(fields[0].find("codec_name=h264"), std::string::npos) << fields[0];
  EXPECT_NE(fields[0].find("width=1280|height=720"), std::string::npos) << fields[0];

  std::vector<Worker> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  const std::string id = WorkerId(workers[0]);
  const std::string server_dir = test::TarvexBinary().substr(0, test::TarvexBinary().rfind('/'));
  EXPECT_EQ(workers[0].args, server_dir + "/tarvex_encoder --id=" + id +
                                 " --stream=live/cam_oop --encoder=x264 --codec=h264 --type=video");
  const std::string log = MainLog();
  EXPECT_TRUE(std::regex_search(log, std::regex("<- [^\n]*out of process video encoder started id=" + id +
                                                " stream=live/cam_oop encoder=x264 codec=h264")))
      << log;
  const std::string environ = test::ReadFile("/proc/" + std::to_string(workers[0].pid) + "/environ");
  const std::string expected_dir = "/tmp/tarvex-pipes/" + std::to_string(server_->pid());
  EXPECT_NE(environ.find(std::string("TARVEX_PIPE_DIR=") + expected_dir + '\0'), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(expected_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A hung worker: the wait runs out, the output is rebuilt with a new one.
  kill(workers[0].pid, SIGSTOP);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("tarvex.video.pkt." + id + " pipe timeout expired"); }, 3500ms));
  EXPECT_TRUE(test::WaitFor([&] { return Logged("encoder terminated"); }, 5s));
  EXPECT_TRUE(Logged("failed to encode video frame for [live/cam_oop]"));
  Worker next;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        for (const Worker& worker : Workers()) {
          if (WorkerId(worker) != id && !WorkerId(worker).empty()) next = worker;
        }
        return next.pid != 0;
      },
      8s))
      << MainLog();
  const std::string since = MainLog();
  EXPECT_TRUE(test::WaitFor(
      [&] { return MainLog().size() > since.size() && !StreamFields("cam_oop").empty(); }, 20s));

  // The publisher goes: so do the workers.
  camera->Signal(SIGINT);
  EXPECT_NE(camera->Wait(10s), -1);
  EXPECT_TRUE(test::WaitFor([&] { return Workers().empty(); }, 4s)) << Workers().size();
}

namespace {

class OutOfProcessLadderStopTest : public TranscoderPassthroughProgramTest {
 protected:
  // The server with the ladder, once its four workers run and both
  // renditions play.
  std::vector<Worker> StartLadder() {
    std::vector<Worker> workers;
    StartServer(kOutOfProcessLadder);
    if (HasFatalFailure()) return workers;
    camera_ = Publish("1280x720", 60);
    EXPECT_TRUE(test::WaitFor([&] { return Workers().size() == 4; }, 40s)) << Workers().size() << MainLog();
    EXPECT_TRUE(test::WaitFor([&] { return StreamFields("cam_720p").size() == 2; }, 40s)) << MainLog();
    EXPECT_TRUE(test::WaitFor([&] { return StreamFields("cam_360p").size() == 2; }, 40s)) << MainLog();
    workers = Workers();
    return workers;
  }
  // The children of the server still in the process table (zombies too).
  std::string Children() {
    return test::Shell("ps -o pid=,stat=,args= --ppid " + std::to_string(server_->pid())).output;
  }
  // SIGTERM: the server must exit 0 within limit.
  void StopServerInTime(std::chrono::seconds limit) {
    server_->Signal(SIGTERM);
    const auto begin = std::chrono::steady_clock::now();
    const int code = server_->Wait(limit);
    EXPECT_EQ(code, 0) << MainLog();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, limit);
    if (code == -1) server_->Signal(SIGKILL);
    server_->Wait(10s);
    server_.reset();
  }

  test::ChildProcess* camera_ = nullptr;
};

// The source stops: the four encoder threads stop their workers at the same
// moment; every worker ends and is reaped, and SIGTERM then ends the server.
TEST_F(OutOfProcessLadderStopTest, FourWorkersStopTogetherWhenTheirSourceStops) {
  const std::vector<Worker> workers = StartLadder();
  ASSERT_EQ(workers.size(), 4u);
  camera_->Signal(SIGINT);
  EXPECT_NE(camera_->Wait(10s), -1);
  EXPECT_TRUE(test::WaitFor([&] { return Children().empty(); }, 15s)) << Children() << MainLog();
  StopServerInTime(10s);
  for (const Worker& worker : workers) EXPECT_TRUE(test::ProcessGone(worker.pid)) << worker.args;
}

// SIGTERM while the ladder encodes and one worker hangs (stopped): the
// server still exits in time, the hung worker killed, none left behind.
// The hung worker alone takes its fixed 2-s ready wait, 2-s exit wait and
// 0.5-s grace before it is killed (about 3 s of the server's stop here):
// the bound leaves a sanitized server on a busy machine room for the rest.
TEST_F(OutOfProcessLadderStopTest, SigtermEndsTheServerInTimeWhileAWorkerHangs) {
  const std::vector<Worker> workers = StartLadder();
  ASSERT_EQ(workers.size(), 4u);
  ASSERT_EQ(kill(workers[0].pid, SIGSTOP), 0);
  StopServerInTime(20s);
  for (const Worker& worker : workers) {
    EXPECT_TRUE(test::WaitFor([&] { return test::ProcessGone(worker.pid); }, 5s)) << worker.args;
  }
}

}  // namespace

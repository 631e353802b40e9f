// The real server with stand-in NDI and Dante workers: ndi_worker_stub as
// tarvex_ndi beside a copy of the server, dante_worker_stub as
// <transcoder>/lib/tarvex_dante (whose lib/ also links Debian's codec
// libraries, so transcoding stays on). Scenario outputs to the NDI and
// Dante output apps become sender workers that read the raw frames; a
// sender that never opens its pipe ends its encoder and the rebuilt output
// starts a new one; a Dante source becomes a live stream that a scenario
// encodes to HLS, and a killed companion is replaced with fresh ports.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/media_fixtures.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const char kNdiOut[] = "1dfb801d-b3e0-4414-8349-c1a2708d62b6";
const char kDanteIn[] = "f6ac06f4-7773-11ed-a1eb-0242ac1200022";
const char kDanteOut[] = "2a9e532c-7774-11ed-a1eb-0242ac120002";

struct Element {
  std::string id;
  std::string in_app, in_stream;
  std::string out_app, out_stream;
  std::string codec, encoder;
  std::string extra;                         // more output members, each with a leading comma
  std::string input_params = std::string();  // the input's "params" array members
};

std::string Elements(const std::vector<Element>& elements) {
  std::string json = "{\"hash\":\"h1\",\"encoders\":[";
  for (size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    json += std::string(i > 0 ? "," : "") + "{\"id\":\"" + e.id + "\",\"hash\":\"h1\",\"inputs\":[{\"id\":\"i" + e.id +
            "\",\"app\":\"" + e.in_app + "\",\"stream\":\"" + e.in_stream + "\",\"main\":true,\"params\":[" +
            e.input_params + "]}],\"outputs\":[{\"id\":\"o" + e.id + "\",\"app\":\"" + e.out_app + "\",\"stream\":\"" +
            e.out_stream + "\",\"codec\":\"" + e.codec + "\",\"encoder\":\"" + e.encoder + "\"" + e.extra + "}]}";
  }
  return json + "]}";
}

class NdiDanteProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    install_ = dir_.File("install");
    std::filesystem::create_directories(install_);
    std::filesystem::copy_file(test::TarvexBinary(), install_ + "/tarvex");
    std::filesystem::copy_file(test::ToolPath("ndi_worker_stub"), install_ + "/tarvex_ndi");
    tp_ = dir_.File("tp");
    std::filesystem::create_directories(tp_ + "/lib");
    for (const char* name : {"libavfilter.so.8", "libavformat.so.59", "libavcodec.so.59", "libavutil.so.57",
                             "libswscale.so.6", "libswresample.so.4", "libx264.so.164"}) {
      std::filesystem::create_symlink(std::string("/usr/lib/x86_64-linux-gnu/") + name, tp_ + "/lib/" + name);
    }
    std::filesystem::copy_file(test::ToolPath("dante_worker_stub"), tp_ + "/lib/tarvex_dante");
    setenv("TARVEX_TRANSCODER_PATH", tp_.c_str(), 1);
    record_ = dir_.File("record");
    setenv("STUB_RECORD", record_.c_str(), 1);
    setenv("STUB_MODE", "", 1);
    unsetenv("STUB_SCRIPT");
  }
  void TearDown() override {
    publisher_.reset();
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(20s);
    }
    unsetenv("TARVEX_TRANSCODER_PATH");
  }

  void StartServer(const std::vector<Element>& video, const std::vector<Element>& audio,
                   const std::string& conf = std::string()) {
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(
        rules,
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
        "\"127.0.0.1\",\"port\":" +
            std::to_string(rtmp_plain_) +
            "}],\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\",\"duration\":"
            "2,\"protocols\":[\"HLS\",\"RTMP\"]}]},\"VideoEncodersInfo\":" +
            Elements(video) + ",\"AudioEncodersInfo\":" + Elements(audio) + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 256\n" + conf);
    server_ = std::make_unique<test::ChildProcess>(
        install_ + "/tarvex", std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged("TranscoderMainThread started"); }, 30s))
        << MainLog();
  }
  void Publish(int seconds) {
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg", std::vector<std::string>{"-hide_banner",
                                                    "-nostdin",
                                                    "-nostats",
                                                    "-loglevel",
                                                    "error",
                                                    "-re",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "testsrc2=size=320x240:rate=25",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=f=1000:r=48000",
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-g",
                                                    "25",
                                                    "-c:a",
                                                    "aac",
                                                    "-t",
                                                    std::to_string(seconds),
                                                    "-f",
                                                    "flv",
                                                    "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/src"});
  }

  // The arguments of each start of a program whose path ends in program.
  std::vector<Lines> Starts(const std::string& program) {
    std::vector<Lines> starts;
    std::istringstream in(test::ReadFile(record_));
    bool mine = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg /", 0) == 0) {
        mine =
            line.size() >= program.size() && line.compare(line.size() - program.size(), program.size(), program) == 0;
        if (mine) starts.emplace_back();
      }
      if (mine && line.rfind("arg ", 0) == 0) starts.back().push_back(line.substr(4));
    }
    return starts;
  }
  size_t Recorded(const std::string& line) { return test::CountOccurrences(test::ReadFile(record_), line + "\n"); }
  std::vector<pid_t> Children(const std::string& program) {
    const test::RunResult ps = test::Shell("ps -o pid=,args= --ppid " + std::to_string(server_->pid()) + " | grep " +
                                           program + " | grep -v grep");
    std::vector<pid_t> pids;
    std::istringstream in(ps.output);
    for (std::string line; std::getline(in, line);) {
      const int pid = std::atoi(line.c_str());
      if (pid > 0) pids.push_back(pid);
    }
    return pids;
  }
  std::string Probe(const std::string& path) {
    return test::Run("/usr/bin/ffprobe",
                     {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                      "http://127.0.0.1:" + std::to_string(port_) + path},
                     20s)
        .output;
  }

  std::string install_;
  std::string tp_;
  std::string record_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

// Video and audio of one output reach one NDI sender; audio reaches the
// Dante sender; the first writer of each kind has id 1.
TEST_F(NdiDanteProgramTest, OutputsBecomeSenderWorkers) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"v1", "live", "src", kNdiOut, "out1", "h264", "x264", ""}},
                                      {{"a1", "live", "src", kNdiOut, "out1", "AAC", "FFmpeg", ""},
                                       {"a2", "live", "src", kDanteOut, "dout", "AAC", "FFmpeg", ""}}));
  Publish(8);
  // The Dante output's encoder starts its sender at its own first frame,
  // which a loaded machine can bring after the NDI sender's frames.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return Recorded("msg 8 key=1") >= 3 && Recorded("msg 11 format=8") >= 6 && !Starts("/tarvex_dante").empty();
      },
      20s))
      << MainLog();
  const std::vector<Lines> ndi = Starts("/tarvex_ndi");
  ASSERT_EQ(ndi.size(), 1u);
  EXPECT_EQ(ndi[0], (Lines{install_ + "/tarvex_ndi", "--id=1", "--type=sender",
                           "--ndi-name=b3V0MQ==", "--tarvex-logging=debug"}));
  const std::vector<Lines> dante = Starts("/tarvex_dante");
  ASSERT_EQ(dante.size(), 1u);
  ASSERT_EQ(dante[0].size(), 15u);
  EXPECT_EQ(Lines(dante[0].begin(), dante[0].begin() + 7),
            (Lines{tp_ + "/lib/tarvex_dante", "-type=sender", "-sender_cache_ms=500", "-id=1", "-n=0x646f7574",
                   "-tarvex-logging=debug", "-arcp=10000"}));
  EXPECT_TRUE(Logged("start dante sender: " + tp_ + "/lib/tarvex_dante -type=sender")) << MainLog();
}

// A sender whose frame pipe never opens: the failed write ends the encoder,
// the worker is ended after its 2 s, and the rebuilt output starts the next
// writer. SEI-timecode delay picks that sender mode. Video alone never
// starts a Dante sender.
TEST_F(NdiDanteProgramTest, FailedSenderIsReplacedAndVideoNeverStartsDante) {
  setenv("STUB_MODE", "no_sender_pipe", 1);
  ASSERT_NO_FATAL_FAILURE(
      StartServer({{"v1", "live", "src", kNdiOut, "out1", "h264", "x264", ",\"ndi_sei_timecode_delay\":500"},
                   {"v2", "live", "src", kDanteOut, "dvid", "h264", "x264", ""}},
                  {}));
  Publish(15);
  ASSERT_TRUE(test::WaitFor([&] { return Starts("/tarvex_ndi").size() >= 2; }, 25s)) << MainLog();
  const std::vector<Lines> ndi = Starts("/tarvex_ndi");
  EXPECT_EQ(ndi[0], (Lines{install_ + "/tarvex_ndi", "--id=1", "--type=sender_sei_timecode",
                           "--ndi-name=b3V0MQ==", "--tarvex-logging=debug"}));
  EXPECT_EQ(ndi[1][1], "--id=2");
  EXPECT_TRUE(Logged("encoder terminated")) << MainLog();
  EXPECT_TRUE(Starts("/tarvex_dante").empty());
}

// A Dante source: the companion as player with its ports, the source as a
// protocol 8 live stream that a scenario encodes to HLS, and a killed
// companion replaced by the next id with the next ports.
TEST_F(NdiDanteProgramTest, DanteSourceIsEncodedAndRestarted) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}, {{"d1", kDanteIn, "dsrc", "live", "danteout", "AAC", "FFmpeg", ""}}));
  ASSERT_TRUE(test::WaitFor([&] { return !Starts("/tarvex_dante").empty(); }, 10s)) << MainLog();
  EXPECT_EQ(Starts("/tarvex_dante")[0],
            (Lines{tp_ + "/lib/tarvex_dante", "-type=player", "-id=1", "-n=0x64737263", "-tarvex-logging=debug",
                   "-arcp=10000", "-arcplocal=10001", "-audiobase=10002", "-cmcp=10258", "-conmonchannel=10259",
                   "-conmonclient=10269", "-dbcp=10270", "-domain=10271", "-mdns=10272"}));
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("LiveStreamManager::registerStream name='" + std::string(kDanteIn) + "/dsrc' proto=8"); },
      10s))
      << MainLog();
  EXPECT_TRUE(
      test::WaitFor([&] { return Probe("/live/danteout/playlist.m3u8").find("aac") != std::string::npos; }, 20s))
      << MainLog();

  const std::vector<pid_t> companions = Children("tarvex_dante");
  ASSERT_EQ(companions.size(), 1u);
  kill(companions[0], SIGKILL);
  // The replacement comes at the manager's next restart check and source
  // update (within about 3 s); a sanitized server on a busy machine has
  // taken more than 5.
  ASSERT_TRUE(test::WaitFor([&] { return Starts("/tarvex_dante").size() >= 2; }, 10s)) << MainLog();
  const Lines second = Starts("/tarvex_dante")[1];
  EXPECT_EQ(second[2], "-id=2");
  EXPECT_EQ(second[5], "-arcp=10273");

  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(20s), 0);
  EXPECT_TRUE(Logged("NDIStreamManagerThread stoped")) << MainLog();
  const std::string left = test::Run("/usr/bin/pgrep", {"-f", tp_ + "/lib/tarvex_dante"}, 10s).output;
  EXPECT_TRUE(left.empty()) << left;
  server_.reset();
}

// Two sources get disjoint port runs, one right after the other (their
// readers start together, so either may allocate first); the parameters
// go before the ports, "i" in hex, and mdns is then not auto-assigned.
TEST_F(NdiDanteProgramTest, TwoSourcesTakeDisjointPortsAndTheirParameters) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer({}, {{"d1", kDanteIn, "dsrc", "live", "danteout", "AAC", "FFmpeg", ""},
                       {"d2", kDanteIn, "dsrc2", "live", "danteout2", "AAC", "FFmpeg", "",
                        "{\"name\":\"i\",\"value\":\"eth0\"},{\"name\":\"mdns\",\"value\":\"5353\"}"}}));
  ASSERT_TRUE(test::WaitFor([&] { return Starts("/tarvex_dante").size() >= 2; }, 10s)) << MainLog();
  std::vector<Lines> starts = Starts("/tarvex_dante");
  for (const Lines& start : starts) ASSERT_GE(start.size(), 3u);
  std::sort(starts.begin(), starts.end(), [](const Lines& a, const Lines& b) { return a[2] < b[2]; });
  ASSERT_EQ(starts[0].size(), 14u);
  ASSERT_EQ(starts[1].size(), 15u);
  EXPECT_EQ(Lines(starts[1].begin(), starts[1].begin() + 7),
            (Lines{tp_ + "/lib/tarvex_dante", "-type=player", "-id=2", "-n=0x6473726332", "-tarvex-logging=debug",
                   "-i=0x65746830", "-mdns=5353"}));
  // dsrc takes 273 ports, dsrc2 272 (mdns given).
  const int first = std::atoi(starts[0][5].c_str() + 6);
  const int second = std::atoi(starts[1][7].c_str() + 6);
  EXPECT_TRUE((first == 10000 && second == 10273) || (second == 10000 && first == 10272)) << first << " " << second;
  EXPECT_EQ(starts[1].back(), "-domain=" + std::to_string(second + 271));
  EXPECT_EQ(starts[0].back(), "-mdns=" + std::to_string(first + 272));
}

// Without enough ports, or without the transcoder directory, no companion
// starts and the reason is logged (the manager retries each second).
TEST_F(NdiDanteProgramTest, NoCompanionWithoutPortsOrLibraryDirectory) {
  struct Case {
    const char* what;
    bool path;
    const char* conf;
    const char* line;
  };
  for (const Case& c :
       {Case{"range too small", true, "max_dante_port = 10100\n", "unable to auto assign 273 dante ports"},
        Case{"no transcoder path", false, "", "failed to get transcoding lib path"}}) {
    SCOPED_TRACE(c.what);
    if (!c.path) unsetenv("TARVEX_TRANSCODER_PATH");
    ASSERT_NO_FATAL_FAILURE(
        StartServer({}, {{"d1", kDanteIn, "dsrc", "live", "danteout", "AAC", "FFmpeg", ""}}, c.conf));
    EXPECT_TRUE(test::WaitFor([&] { return Logged(c.line); }, 10s)) << MainLog();
    EXPECT_TRUE(Starts("/tarvex_dante").empty());
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(20s), 0);
    server_.reset();
    std::filesystem::remove(log_ + "/tarvex.log");
  }
}

}  // namespace

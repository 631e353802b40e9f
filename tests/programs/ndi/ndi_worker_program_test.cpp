// The real server with the real tarvex_ndi beside it and the stand-in NDI
// runtime: an NDI source received by the player and encoded to HLS by a
// scenario, and a scenario output published through an NDI sender.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../tarvex/program_fixture.h"
#include "ndi_worker_harness.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const char kNdiIn[] = "0dfb801d-b3e0-4414-8349-c1a2708d62b6";
const char kNdiOut[] = "1dfb801d-b3e0-4414-8349-c1a2708d62b6";

std::string Element(const std::string& in_app, const std::string& in_stream, const std::string& out_app,
                    const std::string& out_stream, const std::string& codec, const std::string& encoder,
                    const std::string& params) {
  return "{\"hash\":\"h1\",\"encoders\":[{\"id\":\"n1\",\"hash\":\"h1\",\"inputs\":[{\"id\":\"i1\",\"app\":\"" +
         in_app + "\",\"stream\":\"" + in_stream + "\",\"main\":true}],\"outputs\":[{\"id\":\"o1\",\"app\":\"" +
         out_app + "\",\"stream\":\"" + out_stream + "\",\"codec\":\"" + codec + "\",\"encoder\":\"" + encoder +
         "\",\"params\":[" + params + "]}]}]}";
}

class NdiWorkerProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    ndi_test::ClearNdiEnvironment();
    // The server hands its environment to the worker it starts.
    setenv("NDI_RUNTIME_DIR_V5", ndi_test::FakeDir().c_str(), 1);
    sends_ = dir_.File("sends");
    setenv("FAKE_NDI_SEND_LOG", sends_.c_str(), 1);
  }
  void TearDown() override {
    publisher_.reset();
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(20s);
    }
  }
  void StartServer(const std::string& video, const std::string& audio) {
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(
        rules,
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
        "\"127.0.0.1\",\"port\":" +
            std::to_string(rtmp_plain_) +
            "}],\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\",\"duration\":"
            "2,\"protocols\":[\"HLS\",\"RTMP\"]}]},\"VideoEncodersInfo\":" +
            video + ",\"AudioEncodersInfo\":" + audio + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 256\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged("TranscoderMainThread started"); }, 30s))
        << MainLog();
  }
  std::vector<std::string> Streams(const std::string& url) {
    const test::RunResult probe =
        test::Run("/usr/bin/ffprobe",
                  {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url}, 20s);
    std::vector<std::string> lines;
    std::istringstream in(probe.output);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ',') line.pop_back();
      if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  size_t SendLines(const std::string& prefix) {
    const std::string text = test::FileExists(sends_) ? test::ReadFile(sends_) : "";
    return test::CountOccurrences("\n" + text, "\n" + prefix);
  }

  std::string sends_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

TEST_F(NdiWorkerProgramTest, AnNdiSourceIsFoundByItsShortNameAndEncodedToHls) {
  setenv("FAKE_NDI_SOURCES", "STUDIO-PC (Camera 1)|10.0.0.1:5961", 1);
  ASSERT_NO_FATAL_FAILURE(StartServer(
      Element(kNdiIn, "Camera 1", "live", "ndiout", "h264", "libx264", "{\"name\":\"preset\",\"value\":\"ultrafast\"}"),
      Element(kNdiIn, "Camera 1", "live", "ndiout", "AAC", "FFmpeg", "")));
  EXPECT_TRUE(test::WaitFor([&] { return Logged("found ndi full name: STUDIO-PC (Camera 1)"); }, 15s)) << MainLog();
  const std::string playlist = "http://127.0.0.1:" + std::to_string(port_) + "/live/ndiout/playlist.m3u8";
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Streams(playlist) == std::vector<std::string>{"aac", "h264,320,240"};
      },
      25s))
      << MainLog();
  EXPECT_EQ(test::ReadFile(sends_), "receiver STUDIO-PC (Camera 1)\n");
}

TEST_F(NdiWorkerProgramTest, AnOutputIsPublishedThroughAnNdiSender) {
  ASSERT_NO_FATAL_FAILURE(StartServer(Element("live", "src", kNdiOut, "out1", "h264", "x264", ""),
                                      Element("live", "src", kNdiOut, "out1", "AAC", "FFmpeg", "")));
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
                                                  "8",
                                                  "-f",
                                                  "flv",
                                                  "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/src"});
  EXPECT_TRUE(
      test::WaitFor([&] { return SendLines("video I420 320x240 ") >= 10 && SendLines("audio FLTp ") >= 10; }, 25s))
      << test::ReadFile(sends_) << MainLog();
  EXPECT_GE(SendLines("sender out1 clock_video=0"), 1u);
  EXPECT_TRUE(Logged("ndi sender created, id=1, ndi_name=\"FAKE-HOST (out1)\"")) << MainLog();
}

}  // namespace

// The real server loading the codec libraries at its transcoder step: with
// Debian's libraries they load in their fixed order and stay mapped; with a
// transcoder directory that lacks x264 one error line says why transcoding
// is off and nothing of FFmpeg stays mapped. Live HLS plays either way.
// With the NVIDIA stand-ins of tests/codecs/fakes in LD_LIBRARY_PATH the
// transcoder main thread lists their GPUs and gives their contexts back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "live_http_fixture.h"
#include "platform/dynamic_loader.h"

namespace {

using namespace std::chrono_literals;

class CodecLibrariesProgramTest : public test::LiveHttpTest {
 protected:
  std::string Maps() const { return test::ReadFile("/proc/" + std::to_string(server_->pid()) + "/maps"); }

  void PublishAndPlay() {
    Publish("live");
    ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXTINF"); }, 30s)) << MainLog();
    const test::RunResult probe = Probe("/live/s1/playlist.m3u8");
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  }
};

TEST_F(CodecLibrariesProgramTest, DebianLibrariesLoadInOrderAndStayMapped) {
  unsetenv("TARVEX_TRANSCODER_PATH");
  Start("debug");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("loaded lib_name='libmp3lame.so.0'"); }, 30s)) << MainLog();
  const std::string log = MainLog();
  size_t previous = 0;
  for (const char* name : {"libavfilter.so.8", "libavformat.so.59", "libavcodec.so.59", "libavutil.so.57",
                           "libswscale.so.6", "libswresample.so.4", "libx264.so.164", "libmp3lame.so.0"}) {
    const size_t at = log.find(std::string("loaded lib_name='") + name + "' dl_=0x");
    ASSERT_NE(at, std::string::npos) << name << "\n" << log;
    EXPECT_GT(at, previous) << name << " out of order";
    previous = at;
  }
  EXPECT_EQ(log.find("E: LoadTranscodingLibraries"), std::string::npos) << log;
  EXPECT_NE(Maps().find("libavcodec.so.59"), std::string::npos);
  PublishAndPlay();
}

TEST_F(CodecLibrariesProgramTest, MissingX264IsOneErrorLineAndUnloadsFfmpeg) {
  const std::string lib = dir_.File("transcoder/lib");
  std::filesystem::create_directories(lib);
  for (const char* name : {"libavfilter.so.8", "libavformat.so.59", "libavcodec.so.59", "libavutil.so.57",
                           "libswscale.so.6", "libswresample.so.4"}) {
    std::filesystem::create_symlink(std::string("/usr/lib/x86_64-linux-gnu/") + name, lib + "/" + name);
  }
  setenv("TARVEX_TRANSCODER_PATH", dir_.File("transcoder").c_str(), 1);
  Start("info");
  unsetenv("TARVEX_TRANSCODER_PATH");
  const std::string line = "E: LoadTranscodingLibraries exception what()='failed to load lib='" + lib +
                           "/libx264.so.164' e=" + lib + "/libx264.so.164: cannot open shared object file";
  ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "LoadTranscodingLibraries exception"), 1u) << MainLog();
  // The error line is written just before the group is closed.
  if (!Platform::ClosedLibrariesStayMapped()) {
    EXPECT_TRUE(test::WaitFor([&] { return Maps().find("libavcodec.so.59") == std::string::npos; }, 10s)) << Maps();
  }
  PublishAndPlay();
}

TEST_F(CodecLibrariesProgramTest, NvidiaStandInsListTheirGpusAtTheTranscoderStart) {
  unsetenv("TARVEX_TRANSCODER_PATH");
  const std::string fakes =
      std::filesystem::path(test::TarvexBinary()).parent_path().string() + "/tests/codecs/fakes/nvidia";
  const std::string calls = dir_.File("nvidia-calls");
  setenv("LD_LIBRARY_PATH", fakes.c_str(), 1);
  setenv("TARVEX_FAKE_GPUS", "2", 1);
  setenv("TARVEX_FAKE_NVML_CALLS", calls.c_str(), 1);
  Start("info");
  for (const char* name : {"LD_LIBRARY_PATH", "TARVEX_FAKE_GPUS", "TARVEX_FAKE_NVML_CALLS"}) unsetenv(name);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("I: Fake GPU 1 nvenc device 1 found"); }, 30s)) << MainLog();
  EXPECT_NE(MainLog().find("I: Fake GPU 0 nvenc device 0 found"), std::string::npos) << MainLog();
  // Both GPUs were matched in NVML for the "auto" choice. The match runs after
  // the devices are logged, so a slow build may not have reached it yet.
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::ReadFile(calls).find("nvmlDeviceGetEncoderUtilization 1") != std::string::npos; }, 30s))
      << test::ReadFile(calls);
  EXPECT_EQ(MainLog().find("auto assigning disabled"), std::string::npos) << MainLog();
  PublishAndPlay();
}

}  // namespace

// The real server with scenarios that ask for QuickSync, SVT-HEVC and
// fdk-aac: on this machine, where none of them is installed, each logs its
// line and falls back or refuses, and the fallback output still plays; with
// the SVT-HEVC stand-in in the transcoder directory, a "libsvthevc" output
// runs in tarvex_encoder and is served as HEVC made of the stand-in's
// packets and parameter sets; with the NVIDIA stand-ins in LD_LIBRARY_PATH
// an "nvenc" output is served as H.264 made of the NVENC stand-in's access
// units.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_library_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string Element(const std::string& id, const std::string& decoder, const std::string& output,
                    const std::string& source = "src") {
  return "{\"id\":\"" + id + "\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\",\"stream\":\"" + source +
         "\"" +
         (decoder.empty() ? std::string() : ",\"decoder\":\"" + decoder + "\"") + "}],\"outputs\":[" + output + "]}";
}

std::string Output(const std::string& stream, const std::string& codec, const std::string& encoder,
                   const std::string& params = "") {
  return "{\"id\":\"o\",\"stream\":\"" + stream + "\",\"codec\":\"" + codec + "\",\"encoder\":\"" + encoder +
         "\",\"params\":[" + params + "]}";
}

const std::string kUltrafast = "{\"name\":\"preset\",\"value\":\"ultrafast\"}";

class TranscoderCodecFallbacksProgramTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    publisher_.reset();
    second_publisher_.reset();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
    unsetenv("TARVEX_TRANSCODER_PATH");
    unsetenv("TARVEX_FAKE_SVT_HEVC");
    for (const char* name : {"LD_LIBRARY_PATH", "TARVEX_FAKE_NVENC_STREAM", "TARVEX_FAKE_NVML_CALLS"}) unsetenv(name);
  }

  void StartServer(const std::string& video, const std::string& audio) {
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\",\"duration\":"
                        "2,\"protocols\":[\"HLS\",\"RTMP\"]}]},\"VideoEncodersInfo\":{\"hash\":\"v1\",\"encoders\":[" +
                        video + "]},\"AudioEncodersInfo\":{\"hash\":\"a1\",\"encoders\":[" + audio + "]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 256\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged("TranscoderMainThread started"); }, 30s))
        << MainLog();
  }

  void Publish(int seconds, const std::string& stream = "src") {
    auto publisher = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=f=1000:r=48000",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t",
                                 std::to_string(seconds), "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/" + stream});
    (publisher_ ? second_publisher_ : publisher_) = std::move(publisher);
  }

  // ffprobe's stream lines of an HLS output ("codec_type=...|codec_name=...").
  std::string ProbeHls(const std::string& stream) {
    return test::Run("/usr/bin/ffprobe",
                     {"-v", "error", "-rw_timeout", "5000000", "-show_entries",
                      "stream=codec_type,codec_name,width,height", "-of", "compact=p=0",
                      "http://127.0.0.1:" + std::to_string(port_) + "/live/" + stream + "/playlist.m3u8"},
                     30s)
        .output;
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
  std::unique_ptr<test::ChildProcess> second_publisher_;
};

}  // namespace

TEST_F(TranscoderCodecFallbacksProgramTest, MissingLibrariesLogTheirLinesAndFallBack) {
  unsetenv("TARVEX_TRANSCODER_PATH");
  const std::string video = Element("qdec", "quicksync", Output("out", "h264", "x264", kUltrafast)) + "," +
                            Element("qenc", "", Output("qsv", "h264", "quicksync")) + "," +
                            Element("svt", "", Output("svt", "h265", "libsvthevc")) + "," +
                            Element("nenc", "", Output("nv", "h264", "nvenc"));
  const std::string audio = Element("fdec", "libfdk_aac", Output("out", "AAC", "FFmpeg")) + "," +
                            Element("fenc", "", Output("fdk", "AAC", "libfdk_aac"));
  ASSERT_NO_FATAL_FAILURE(StartServer(video, audio));
  Publish(40);

  ASSERT_TRUE(test::WaitFor([&] { return Logged("quicksync decoder is unavailable, using default decoder for [live/src]"); },
                            40s))
      << MainLog();
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("libfdk_aac decoder is unavailable, using default audio decoder for [live/src]"); }, 20s))
      << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("quick sync is not available"); }, 20s)) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("nvenc is not available"); }, 20s)) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("libfdk_aac encoder is unavailable for live/fdk"); }, 20s))
      << MainLog();
  // libsvthevc runs in the encoder worker by default: its lines come back
  // through the worker's log pipe.
  EXPECT_TRUE(test::WaitFor([&] { return Logged("libsvthevc is unavailable"); }, 20s)) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("stream=live/svt status=3"); }, 20s)) << MainLog();

  // The fallback decoders feed the output, which plays with both tracks.
  std::string probe;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        probe = ProbeHls("out");
        return probe.find("codec_name=h264") != std::string::npos && probe.find("codec_name=aac") != std::string::npos;
      },
      40s))
      << probe << MainLog();
  EXPECT_NE(probe.find("width=320|height=240"), std::string::npos) << probe;
  // Outputs whose encoder cannot be made never come to exist.
  for (const char* output : {"nv", "qsv"}) {
    EXPECT_EQ(ProbeHls(output).find("codec_name="), std::string::npos) << output;
  }
}

// Without an NVIDIA driver both NVIDIA decoder choices fall back to the
// software decoder (Debian's FFmpeg lists h264_cuvid even without a GPU).
TEST_F(TranscoderCodecFallbacksProgramTest, NvidiaDecodersFallBackToSoftware) {
  unsetenv("TARVEX_TRANSCODER_PATH");
  const std::string video = Element("ndec", "NVENC", Output("nvd", "h264", "x264", kUltrafast)) + "," +
                            Element("fdec", "NVENC-ffmpeg", Output("nvf", "h264", "x264", kUltrafast), "src2");
  ASSERT_NO_FATAL_FAILURE(StartServer(video, ""));
  Publish(40);
  Publish(40, "src2");
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("nvidia decoder is unavailable, using default decoder for [live/src]"); }, 40s))
      << MainLog();
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("h264_cuvid decoder is unavailable, using default decoder for [live/src2]"); }, 40s))
      << MainLog();
  for (const char* output : {"nvd", "nvf"}) {
    std::string probe;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          probe = ProbeHls(output);
          return probe.find("codec_name=h264") != std::string::npos;
        },
        40s))
        << output << ": " << probe << MainLog();
    EXPECT_NE(probe.find("width=320|height=240"), std::string::npos) << output << ": " << probe;
  }
}

TEST_F(TranscoderCodecFallbacksProgramTest, SvtHevcStandInEncodesOutOfProcess) {
  test::TranscoderDir dir(true, {test::FakeLibraryDir("svthevc") + "/libSvtHevcEnc.so.1"});
  const std::string fixture = dir_.File("fixture.hevc");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x240:rate=25", "-frames:v", "50", "-pix_fmt", "yuv420p", "-c:v",
                                   "libx265", "-x265-params", "bframes=0:keyint=25:log-level=error", "-f", "hevc"},
                                  "hevc", fixture, &error))
      << error;
  setenv("TARVEX_TRANSCODER_PATH", dir.path().c_str(), 1);
  setenv("TARVEX_FAKE_SVT_HEVC", fixture.c_str(), 1);
  const std::string video = Element("svt", "", Output("hevc", "h265", "libsvthevc"));
  const std::string audio = Element("a", "", Output("hevc", "AAC", "FFmpeg"));
  ASSERT_NO_FATAL_FAILURE(StartServer(video, audio));
  Publish(40);

  std::string probe;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        probe = ProbeHls("hevc");
        return probe.find("codec_name=hevc") != std::string::npos;
      },
      60s))
      << probe << MainLog();
  EXPECT_NE(probe.find("codec_name=hevc|codec_type=video|width=320|height=240"), std::string::npos) << probe;
  const std::string log = MainLog();
  EXPECT_NE(log.find("out of process video encoder started id="), std::string::npos) << log;
  EXPECT_NE(log.find("stream=live/hevc encoder=libsvthevc codec=h265"), std::string::npos) << log;
  EXPECT_EQ(log.find("libsvthevc is unavailable"), std::string::npos) << log;
}

TEST_F(TranscoderCodecFallbacksProgramTest, NvencStandInEncodesTheFixture) {
  const std::string fixture = dir_.File("fixture.h264");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x240:rate=25", "-frames:v", "50", "-pix_fmt", "yuv420p", "-c:v",
                                   "libx264", "-bf", "0", "-g", "25", "-f", "h264"},
                                  "h264", fixture, &error))
      << error;
  const std::string calls = dir_.File("nvidia-calls");
  // Read by the dynamic loader at the server's start, and inherited by the
  // encoder worker.
  setenv("LD_LIBRARY_PATH", test::FakeLibraryDir("nvidia").c_str(), 1);
  setenv("TARVEX_FAKE_NVENC_STREAM", fixture.c_str(), 1);
  setenv("TARVEX_FAKE_NVML_CALLS", calls.c_str(), 1);
  const std::string video = Element("nv", "", Output("nv", "h264", "nvenc"));
  const std::string audio = Element("a", "", Output("nv", "AAC", "FFmpeg"));
  ASSERT_NO_FATAL_FAILURE(StartServer(video, audio));
  Publish(40);

  std::string probe;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        probe = ProbeHls("nv");
        return probe.find("codec_name=h264") != std::string::npos;
      },
      60s))
      << probe << MainLog();
  EXPECT_NE(probe.find("codec_name=h264|codec_type=video|width=320|height=240"), std::string::npos) << probe;
  const std::string log = MainLog();
  EXPECT_NE(log.find("Fake GPU 0 nvenc device 0 found"), std::string::npos) << log;
  EXPECT_EQ(log.find("nvenc is not available"), std::string::npos) << log;
  const std::string recorded = test::ReadFile(calls);
  EXPECT_NE(recorded.find("nvEncInitializeEncoder version=0xf105000b 320x240"), std::string::npos) << recorded;
  // Without reordering each session needs one slot: its input buffer is
  // made on the first picture and reused for every later one.
  EXPECT_GE(test::CountOccurrences(recorded, "nvEncEncodePicture"), 25u);
  EXPECT_EQ(test::CountOccurrences(recorded, "nvEncCreateInputBuffer version=0x7101000b 320x256 heap=2 format=0x10"),
            test::CountOccurrences(recorded, "nvEncInitializeEncoder"))
      << recorded;
}

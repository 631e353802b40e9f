// The codec library loader against Debian's FFmpeg 5.1, x264 and LAME and
// against stand-ins built with the tests: which groups load, what an
// operator reads in the log when one does not, that a failed required group
// leaves nothing mapped, and FFmpeg's log routed through the real av_log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <ffnvcodec/nvEncodeAPI.h>

#include "codec_library_fixture.h"
#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "platform/dynamic_loader.h"
#include "support/main_log.h"

namespace {

void SetFfmpegLogLevel(const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam("ffmpeg_log_level", value, GetConfig(), block), ConfigParamResult::kApplied) << value;
}

TEST(CodecLibraries, DebianLibrariesLoadInOrderAndOnlyLameOfTheOptionalGroups) {
  test::MainLog log;
  unsetenv("TARVEX_TRANSCODER_PATH");
  EXPECT_EQ(GetTranscoderLibDir(), "");
  ASSERT_TRUE(InitTranscoding());
  EXPECT_TRUE(IsLameAvailable());
  EXPECT_FALSE(IsQuickSyncAvailable());
  EXPECT_FALSE(IsNvencAvailable());
  EXPECT_FALSE(IsCuvidAvailable());
  EXPECT_FALSE(IsNvmlAvailable());
  EXPECT_FALSE(IsFdkAvailable());
  EXPECT_FALSE(IsSvtHevcAvailable());
  EXPECT_TRUE(test::ProcessMaps("libavcodec.so.59"));

  // FFmpeg 5 dropped these: bound as absent, not as a failure.
  EXPECT_EQ(AvFormatApi().av_register_all, nullptr);
  EXPECT_EQ(AvCodecApi().av_codec_set_pkt_timebase, nullptr);
  EXPECT_NE(X264Api().x264_encoder_open, nullptr);
  EXPECT_NE(AvUtilApi().av_channel_layout_default, nullptr);
  EXPECT_NE(AvUtilApi().av_dict_set, nullptr);

  EXPECT_TRUE(HasMjpegEncoder());
  EXPECT_EQ(GetFFmpegEncoderCodecId("libx264"), AV_CODEC_ID_H264);
  EXPECT_EQ(GetFFmpegEncoderCodecId("no-such-encoder"), AV_CODEC_ID_NONE);

  const std::string text = log.Text();
  size_t previous = 0;
  for (const char* name : {"libavfilter.so.8", "libavformat.so.59", "libavcodec.so.59", "libavutil.so.57",
                           "libswscale.so.6", "libswresample.so.4", "libx264.so.164", "libmp3lame.so.0"}) {
    const size_t at = text.find(std::string("loaded lib_name='") + name + "' dl_=0x");
    ASSERT_NE(at, std::string::npos) << name << "\n" << text;
    EXPECT_GT(at, previous) << name << " out of order\n" << text;
    previous = at;
  }
  // Absent optional groups are normal here: a debug line each, no error.
  EXPECT_NE(text.find("LoadTranscodingLibraries exception what()='failed to load lib='libcuda.so.1' e="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(" E: "), std::string::npos) << text;

  UnloadTranscodingLibraries();
  EXPECT_FALSE(LibAVCodec::Instance().IsLoaded());
  EXPECT_EQ(AvCodecApi().avcodec_open2, nullptr);
  EXPECT_EQ(Mp3LameApi().lame_init, nullptr);
  // The flags describe the run, not the moment.
  EXPECT_TRUE(IsLameAvailable());
}

TEST(CodecLibraries, MissingX264TurnsTranscodingOffAndUnloadsFfmpeg) {
  test::MainLog log;
  test::TranscoderDir dir(false, {test::SystemLibrary("libmp3lame.so.0")});
  EXPECT_FALSE(dir.Init());
  EXPECT_FALSE(LibAVCodec::Instance().IsLoaded());
  EXPECT_EQ(AvCodecApi().avcodec_open2, nullptr);
  EXPECT_EQ(AvUtilApi().av_log_set_callback, nullptr);
  // No optional group is tried after the required one failed.
  EXPECT_FALSE(LibMp3Lame::Instance().IsLoaded());
  EXPECT_FALSE(IsLameAvailable());
  if (!Platform::ClosedLibrariesStayMapped()) {
    EXPECT_FALSE(test::ProcessMaps("libavcodec.so.59"));
  }

  const std::string text = log.Text();
  const std::string what =
      "LoadTranscodingLibraries exception what()='failed to load lib='" + dir.lib() + "/libx264.so.164' e=";
  EXPECT_EQ(test::CountOccurrences(text, what), 2u) << text;  // debug and error
  EXPECT_NE(text.find("libx264.so.164: cannot open shared object file"), std::string::npos) << text;
  EXPECT_NE(text.find("loaded lib_name='" + dir.lib() + "/libavcodec.so.59'"), std::string::npos) << text;
}

TEST(CodecLibraries, LameWithoutOneFunctionIsAbsentWithOnlyTheLookupError) {
  test::MainLog log;
  test::TranscoderDir dir(true, {test::FakeLibraryDir("lame") + "/libmp3lame.so.0"});
  ASSERT_TRUE(dir.Init());
  EXPECT_FALSE(IsLameAvailable());
  EXPECT_FALSE(LibMp3Lame::Instance().IsLoaded());
  EXPECT_EQ(Mp3LameApi().lame_init, nullptr);
  const std::string text = log.Text();
  EXPECT_EQ(test::CountOccurrences(text, "symbol='lame_set_VBR_hard_min' error="), 1u) << text;
  EXPECT_NE(text.find("GetProcAddress failed for dl_=0x"), std::string::npos) << text;
  EXPECT_EQ(text.find("GetProcAddress failed to get lame_set_VBR_hard_min"), std::string::npos) << text;
  // The lookup line is the only error line of the whole load.
  EXPECT_EQ(test::CountOccurrences(text, " E: "), 1u) << text;
}

// The NVIDIA libraries are loaded by bare name, which the dynamic loader
// resolves through LD_LIBRARY_PATH as read at process start: each case runs
// this test again in a child process with the stand-ins' directory in it.
TEST(CodecLibraries, NvidiaGroupsFollowInitAndInstanceResults) {
  const char* child = getenv("TARVEX_NVIDIA_CHILD");
  if (child != nullptr) {
    test::MainLog log;
    unsetenv("TARVEX_TRANSCODER_PATH");
    ASSERT_TRUE(InitTranscoding());
    const bool nvml = std::string(getenv("TARVEX_FAKE_NVML_INIT")) == "0";
    const bool nvenc = std::string(getenv("TARVEX_FAKE_NVENC_STATUS")) == "0";
    EXPECT_EQ(IsNvmlAvailable(), nvml);
    EXPECT_TRUE(LibNVML::Instance().IsLoaded());  // kept after a failed init too
    EXPECT_EQ(IsNvencAvailable(), nvenc);
    // Both libraries of the group go when either fails.
    EXPECT_EQ(LibNVCUDA::Instance().IsLoaded(), nvenc);
    EXPECT_EQ(LibNVENC::Instance().IsLoaded(), nvenc);
    EXPECT_EQ(NvCudaApi().cuInit != nullptr, nvenc);
    if (nvenc) {
      EXPECT_EQ(GetNvencFunctionList().version, kNvencFunctionListVersion);
      EXPECT_NE(GetNvencFunctionList().nvEncOpenEncodeSessionEx, nullptr);
    }
    EXPECT_TRUE(IsCuvidAvailable());  // its stand-in is in the same directory
    UnloadTranscodingLibraries();
    EXPECT_FALSE(LibNVML::Instance().IsLoaded());
    const std::string text = log.Text();
    EXPECT_EQ(text.find("E: failed to init nvml, res=9") != std::string::npos, !nvml) << text;
    EXPECT_EQ(text.find("E: failed to create nvenc api instance(code=15)") != std::string::npos, !nvenc) << text;
    EXPECT_EQ(text.find("D: LoadTranscodingLibraries exception what()='failed to create nvenc api instance'") !=
                  std::string::npos,
              !nvenc)
        << text;
    return;
  }
  const struct {
    const char* nvml_init;
    const char* nvenc_status;
    const char* calls;
  } cases[] = {
      {"9", "0", "NvEncodeAPICreateInstance version=0x7102000b\nnvmlInit_v2\n"},
      {"0", "0", "NvEncodeAPICreateInstance version=0x7102000b\nnvmlInit_v2\nnvmlShutdown\n"},
      {"0", "15", "NvEncodeAPICreateInstance version=0x7102000b\nnvmlInit_v2\nnvmlShutdown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nvml_init) + " " + c.nvenc_status);
    test::TempDir scratch;
    const std::string calls = scratch.File("calls");
    setenv("LD_LIBRARY_PATH", test::FakeLibraryDir("nvidia").c_str(), 1);
    setenv("TARVEX_NVIDIA_CHILD", "1", 1);
    setenv("TARVEX_FAKE_NVML_INIT", c.nvml_init, 1);
    setenv("TARVEX_FAKE_NVENC_STATUS", c.nvenc_status, 1);
    setenv("TARVEX_FAKE_NVML_CALLS", calls.c_str(), 1);
    const test::RunResult result =
        test::Run("/proc/self/exe", {"--gtest_filter=CodecLibraries.NvidiaGroupsFollowInitAndInstanceResults"},
                  std::chrono::seconds(60));
    for (const char* name : {"LD_LIBRARY_PATH", "TARVEX_NVIDIA_CHILD", "TARVEX_FAKE_NVML_INIT",
                             "TARVEX_FAKE_NVENC_STATUS", "TARVEX_FAKE_NVML_CALLS"}) {
      unsetenv(name);
    }
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
    EXPECT_EQ(test::ReadFile(calls), c.calls);
  }
}

TEST(CodecLibraries, TranscoderDirectoryComesFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    const char* directory;
  } cases[] = {{nullptr, ""}, {"", ""}, {"/opt/tarvex", "/opt/tarvex/lib"}, {"/opt/tarvex/", "/opt/tarvex/lib"}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("TARVEX_TRANSCODER_PATH", c.value, 1);
    } else {
      unsetenv("TARVEX_TRANSCODER_PATH");
    }
    EXPECT_EQ(GetTranscoderLibDir(), c.directory) << (c.value != nullptr ? c.value : "(unset)");
  }
  unsetenv("TARVEX_TRANSCODER_PATH");
}

TEST(CodecLibraries, FfmpegLogGoesThroughTheSettingAndItsFormat) {
  test::MainLog log(kLogError);  // FFmpeg's lines ignore the server's level
  ASSERT_TRUE(InitTranscoding());
  struct Case {
    const char* setting;
    int level;
    std::string message;
    std::string line;  // expected in the log; empty: nothing of the message
  };
  const std::string long_text(300, 'x');
  const Case cases[] = {
      {"info", AV_LOG_WARNING, "warn-info\n", "FFMPEG WARNING: warn-info\n"},
      {"verbose", AV_LOG_WARNING, "warn-verbose\n", "FFMPEG WARNING: warn-verbose\n"},
      {"debug", AV_LOG_WARNING, "warn-debug", "FFMPEG WARNING: warn-debug\n"},
      {"none", AV_LOG_WARNING, "warn-none\n", ""},
      {"error", AV_LOG_WARNING, "warn-error\n", ""},
      {"error", AV_LOG_ERROR, "err-error\n", "FFMPEG ERROR: err-error\n"},
      {"none", AV_LOG_PANIC, "panic-none\n", "FFMPEG PANIC: panic-none"},
      {"info", AV_LOG_INFO, long_text, "FFMPEG INFO: " + std::string(254, 'x') + "\n"},
      {"info", AV_LOG_INFO, "\n", "FFMPEG INFO: \n"},
      {"debug", AV_LOG_TRACE, "trace-debug", "FFMPEG TRACE: trace-debug\n"},
      {"info", 20, "odd-level", "FFMPEG UNKNOWN: odd-level\n"},
      {"verbose", AV_LOG_DEBUG, "debug-verbose", ""},
  };
  for (const Case& c : cases) {
    SetFfmpegLogLevel(c.setting);
    AvUtilApi().av_log(nullptr, c.level, "%s", c.message.c_str());
  }
  const std::string text = log.Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.message);
    if (c.line.empty()) {
      EXPECT_EQ(text.find(c.message.substr(0, c.message.find('\n'))), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
  EXPECT_EQ(text.find(std::string(255, 'x')), std::string::npos);
  // Only the panic is an error line.
  EXPECT_EQ(test::CountOccurrences(text, "FFMPEG PANIC:"), 1u);
}

TEST(CodecLibraries, PacketAndContextHelpers) {
  ASSERT_TRUE(InitTranscoding());
  for (int size : {0, -1}) {
    AVPacket packet;
    packet.data = reinterpret_cast<uint8_t*>(&packet);
    packet.size = 7;
    InitPacket(&packet, size);
    EXPECT_EQ(packet.data, nullptr) << size;
    EXPECT_EQ(packet.size, 0) << size;
    UnrefPacket(&packet);
  }
  AVPacket packet;
  InitPacket(&packet, 0);
  InitPacket(&packet, 100);
  ASSERT_NE(packet.data, nullptr);
  EXPECT_EQ(packet.size, 100);
  UnrefPacket(&packet);
  EXPECT_EQ(packet.data, nullptr);

  const AVCodec* codec = AvCodecApi().avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* context = AvCodecApi().avcodec_alloc_context3(codec);
  ASSERT_NE(context, nullptr);
  SetPacketTimeBase(context, AVRational{1, 90000});
  EXPECT_EQ(context->pkt_timebase.den, 90000);
  FreeCodecContext(context);
  EXPECT_EQ(context, nullptr);
  FreeCodecContext(context);  // an empty slot stays alone
}

TEST(CodecLibraries, FindFilterInOutMatchesWholeNamesAndSkipsUnnamed) {
  char in[] = "in", in2[] = "in2", out[] = "out";
  AVFilterInOut third{};
  third.name = out;
  AVFilterInOut second{};
  second.name = nullptr;
  second.next = &third;
  AVFilterInOut first{};
  first.name = in2;
  first.next = &second;
  EXPECT_EQ(FindFilterInOut(&first, "out"), &third);
  EXPECT_EQ(FindFilterInOut(&first, "in2"), &first);
  EXPECT_EQ(FindFilterInOut(&first, in), nullptr);
  EXPECT_EQ(FindFilterInOut(nullptr, "out"), nullptr);
}

}  // namespace

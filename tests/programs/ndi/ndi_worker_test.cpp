// tarvex_ndi against a test playing the server (log, frame and sender
// pipes of its own pipe directory) with the stand-in NDI runtime.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ndi_worker_harness.h"
#include "workers/pipe_test_support.h"

namespace {

using namespace ndi_test;
using namespace std::chrono_literals;

constexpr uint8_t kVideo = static_cast<uint8_t>(PipeMessageType::VideoFrame);
constexpr uint8_t kAudio = static_cast<uint8_t>(PipeMessageType::AudioFrame);
constexpr uint8_t kNone = static_cast<uint8_t>(PipeMessageType::NoFrame);
// "Camera 1" in Base64.
const std::string kCamera1 = "--ndi-name=Q2FtZXJhIDE=";
const std::vector<std::string> kPlayerArgs = {"--id=1", "--type=player", kCamera1, "--tarvex-logging=debug"};

class NdiWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearNdiEnvironment(); }
  void UseFake(const std::string& variant = "fake_ndi") { setenv("NDI_RUNTIME_DIR_V5", FakeDir(variant).c_str(), 1); }
};

// --- start-up ---

TEST_F(NdiWorkerTest, StartUpFailuresBeforeTheLogPipeGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case cases[] = {{{"--type=player"}, "invalid id\n"},
                        {{"--type=sender", "--id=0"}, "invalid id\n"},
                        {{"--type=sender", "--id=3"}, "failed to open ndi log pipe id=3\n"},
                        {{"--type=player", "--id=3"}, "failed to open ndi log pipe id=3\n"}};
  for (const Case& c : cases) {
    WorkerHarness worker(c.args, Role::kNone);
    ASSERT_TRUE(worker.Start(false));
    EXPECT_EQ(worker.child().Wait(kWait), 255) << c.args.back();
    EXPECT_EQ(worker.Stderr(), c.stderr_text) << c.args.back();
  }
}

TEST_F(NdiWorkerTest, RuntimeFailuresAreLoggedAndEndWithOne) {
  struct Case {
    const char* what;
    const char* variant;  // null: no runtime directory
    const char* switch_name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no runtime", nullptr, nullptr, {"failed to load NDI library, id=1"}},
      {"no loader",
       "fake_ndi_noload",
       nullptr,
       {"GetProcAddress failed for dl_=", "symbol='NDIlib_v4_load'", "failed to load NDI library, id=1"}},
      {"null table", "fake_ndi", "FAKE_NDI_NULL_TABLE", {"failed to load NDI functions"}},
      {"failed init", "fake_ndi", "FAKE_NDI_INIT_FAIL", {"failed to init NDI lib"}},
  };
  for (const Case& c : cases) {
    ClearNdiEnvironment();
    if (c.variant != nullptr) UseFake(c.variant);
    if (c.switch_name != nullptr) setenv(c.switch_name, "1", 1);
    WorkerHarness worker({"--id=1", "--type=player", kCamera1, "--tarvex-logging=info"}, Role::kPlayer);
    ASSERT_TRUE(worker.Start()) << c.what;
    const std::string& log = worker.DrainLog();
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find("out of process ndi_player started id=1 ndi_name=Camera 1"), std::string::npos) << log;
    EXPECT_EQ(worker.child().Wait(kWait), 1) << c.what;
  }
}

// The transcoder's library directory is the only place looked in once it is
// installed, even when the runtime is missing there; an empty
// NDI_RUNTIME_DIR_V5 names no directory.
TEST_F(NdiWorkerTest, TheTranscoderDirectoryBeatsTheRuntimeVariable) {
  test::TempDir install;
  const std::string lib = install.File("lib");
  ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
  for (const char* name : {"libavfilter.so.8", "libavformat.so.59", "libavcodec.so.59", "libavutil.so.57",
                           "libswscale.so.6", "libswresample.so.4", "libx264.so.164"}) {
    ASSERT_EQ(symlink((std::string("/usr/lib/x86_64-linux-gnu/") + name).c_str(), (lib + "/" + name).c_str()), 0);
  }
  for (const bool installed : {true, false}) {
    ClearNdiEnvironment();
    if (installed) {
      setenv("TARVEX_TRANSCODER_PATH", install.path().c_str(), 1);
      UseFake();
    } else {
      setenv("NDI_RUNTIME_DIR_V5", "", 1);
    }
    WorkerHarness worker({"--id=1", "--type=player", kCamera1, "--tarvex-logging=debug"}, Role::kPlayer);
    ASSERT_TRUE(worker.Start());
    const std::string& log = worker.DrainLog();
    const std::string looked =
        installed ? "failed to load lib='" + lib + "/libndi.so.5'" : "failed to load lib='libndi.so.5'";
    EXPECT_NE(log.find(looked), std::string::npos) << log;
    EXPECT_NE(log.find("failed to load NDI library, id=1"), std::string::npos) << log;
    EXPECT_EQ(worker.child().Wait(kWait), 1);
  }
}

// A table without one of the entries the worker calls is refused instead of
// being called into.
TEST_F(NdiWorkerTest, ATableMissingAnEntryIsRefused) {
  UseFake();
  setenv("FAKE_NDI_MISSING", "101", 1);
  WorkerHarness worker({"--id=1", "--type=sender", kCamera1, "--tarvex-logging=error"}, Role::kSender);
  ASSERT_TRUE(worker.Start());
  const std::string& log = worker.DrainLog();
  EXPECT_NE(log.find("ndi function table has no entry 101"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to load NDI functions"), std::string::npos) << log;
  EXPECT_EQ(worker.child().Wait(kWait), 1);
}

TEST_F(NdiWorkerTest, AnUnknownLoggingWordLogsNothing) {
  WorkerHarness worker({"--id=1", "--type=player", kCamera1, "--tarvex-logging=loud"}, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  EXPECT_EQ(worker.DrainLog(), "");
  EXPECT_EQ(worker.child().Wait(kWait), 1);
}

// --- player ---

struct PlayedFrames {
  std::vector<int64_t> video_pts;
  std::vector<uint8_t> key;
  std::vector<uint64_t> audio_layouts;
  int none = 0;
  uint8_t first_type = 0xff;
};

// Reads messages until count video frames arrived.
PlayedFrames Play(WorkerHarness& worker, size_t count) {
  PlayedFrames out;
  for (int i = 0; i < 5000 && out.video_pts.size() < count; ++i) {
    PipeMessage message;
    if (!worker.frames().Next(message)) break;
    if (out.first_type == 0xff) out.first_type = message.type;
    if (message.type == kVideo) {
      out.video_pts.push_back(static_cast<int64_t>(Field(message.body, 0, 8)));
      out.key.push_back(static_cast<uint8_t>(Field(message.body, 44, 1)));
    } else if (message.type == kAudio) {
      out.audio_layouts.push_back(Field(message.body, 28, 8));
    } else if (message.type == kNone) {
      ++out.none;
    }
  }
  return out;
}

TEST_F(NdiWorkerTest, PlayerStepsPtsByTheFrameDurationThroughJitterAndMarksEachSecond) {
  UseFake();
  setenv("FAKE_NDI_SOURCES", "STUDIO-PC (Camera 1)|10.0.0.1:5961", 1);
  setenv("FAKE_NDI_REALTIME", "0", 1);
  // Late by up to 30 ms: jittering, yet never before the previous frame.
  setenv("FAKE_NDI_JITTER_MS", "30", 1);
  setenv("FAKE_NDI_AUDIO_CHANNELS", "10", 1);
  WorkerHarness worker(kPlayerArgs, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectFrames());
  const PlayedFrames played = Play(worker, 100);
  EXPECT_EQ(played.first_type, kNone);
  ASSERT_EQ(played.video_pts.size(), 100u);
  int keys = 0;
  for (size_t i = 1; i < played.video_pts.size(); ++i) {
    EXPECT_EQ(played.video_pts[i] - played.video_pts[i - 1], 3003) << i;
    const bool new_second = played.video_pts[i] / 90000 != played.video_pts[i - 1] / 90000;
    EXPECT_EQ(played.key[i], new_second ? 1 : 0) << i;
    keys += played.key[i];
  }
  EXPECT_EQ(played.key[0], 1);
  EXPECT_GE(keys, 2);
  ASSERT_FALSE(played.audio_layouts.empty());
  for (uint64_t layout : played.audio_layouts) EXPECT_EQ(std::popcount(layout), 8);
  EXPECT_TRUE(worker.WaitLog("found ndi full name: STUDIO-PC (Camera 1)")) << worker.log_text();
}

TEST_F(NdiWorkerTest, PlayerFollowsAJumpOf150MsAndAbsorbsOneOf90) {
  UseFake();
  setenv("FAKE_NDI_SOURCES", "STUDIO-PC (Camera 1)|10.0.0.1:5961", 1);
  setenv("FAKE_NDI_REALTIME", "0", 1);
  setenv("FAKE_NDI_AUDIO_CHANNELS", "0", 1);
  setenv("FAKE_NDI_JUMPS", "60:150,120:90", 1);
  WorkerHarness worker(kPlayerArgs, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectFrames());
  const PlayedFrames played = Play(worker, 130);
  ASSERT_EQ(played.video_pts.size(), 130u);
  // The stand-in's source time starts at 1000 s.
  EXPECT_EQ(played.video_pts[0], 90000000);
  EXPECT_EQ(played.video_pts[59], 90000000 + 59 * 3003);
  EXPECT_EQ(played.video_pts[60], 90000000 + 60 * 3003 + 13500);
  for (size_t i = 61; i < played.video_pts.size(); ++i) {
    EXPECT_EQ(played.video_pts[i] - played.video_pts[i - 1], 3003) << i;
  }
}

TEST_F(NdiWorkerTest, PlayerChoosesItsSource) {
  struct Case {
    const char* sources;
    const char* receiver;
  };
  const Case cases[] = {{"STUDIO-PC (Camera 1)|a;Camera 1|b", "receiver Camera 1"},
                        {"Camera 1|b;STUDIO-PC (Camera 1)|a", "receiver Camera 1"},
                        {"A (Camera 1)|a;B (Camera 1)|b", "receiver A (Camera 1)"}};
  for (const Case& c : cases) {
    ClearNdiEnvironment();
    UseFake();
    test::TempDir dir;
    setenv("FAKE_NDI_SOURCES", c.sources, 1);
    setenv("FAKE_NDI_REALTIME", "0", 1);
    setenv("FAKE_NDI_SEND_LOG", dir.File("sends").c_str(), 1);
    WorkerHarness worker(kPlayerArgs, Role::kPlayer);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(worker.ConnectFrames());
    EXPECT_EQ(Play(worker, 3).video_pts.size(), 3u) << c.sources;
    EXPECT_EQ(test::ReadFile(dir.File("sends")), std::string(c.receiver) + "\n") << c.sources;
  }
}

TEST_F(NdiWorkerTest, PlayerWithoutAMatchSendsOneNoFramePerSecond) {
  UseFake();
  setenv("FAKE_NDI_SOURCES", "STUDIO-PC (Camera 2)|a", 1);
  WorkerHarness worker(kPlayerArgs, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectFrames());
  const auto start = steady_clock::now();
  int none = 0;
  PipeMessage message;
  while (steady_clock::now() - start < 3500ms && worker.frames().Next(message, 3s)) {
    EXPECT_EQ(message.type, kNone);
    ++none;
  }
  // The first NoFrame, then one per quiet second of finding.
  EXPECT_GE(none, 3);
  EXPECT_LE(none, 6);
}

TEST_F(NdiWorkerTest, PlayerDropsAVanishedSourceAfterTenEmptyCapturesAndFindsAgain) {
  UseFake();
  setenv("FAKE_NDI_SOURCES", "STUDIO-PC (Camera 1)|a", 1);
  setenv("FAKE_NDI_SOURCES_GONE_MS", "300", 1);
  setenv("FAKE_NDI_FRAMES", "5", 1);
  setenv("FAKE_NDI_EMPTY_MS", "20", 1);
  setenv("FAKE_NDI_REALTIME", "0", 1);
  WorkerHarness worker(kPlayerArgs, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectFrames());
  int none_after_video = 0;
  bool seen_video = false;
  PipeMessage message;
  for (int i = 0; i < 200 && none_after_video < 14 && worker.frames().Next(message, 5s); ++i) {
    seen_video = seen_video || message.type == kVideo;
    if (seen_video && message.type == kNone) ++none_after_video;
  }
  EXPECT_TRUE(seen_video);
  EXPECT_GE(none_after_video, 11);
  EXPECT_TRUE(worker.WaitLog("ndi receiver stopped, id=1, ndi_name=STUDIO-PC (Camera 1)")) << worker.log_text();
}

// --- senders ---

AVFrameWrapperPtr YuvFrame(int64_t pts, bool interlaced, bool top_first) {
  AVFrameWrapperPtr frame = test::MakeVideoFrame(kPipePixYuv420p, 320, 240, {320, 160, 160}, pts);
  frame->frame->interlaced_frame = interlaced ? 1 : 0;
  frame->frame->top_field_first = top_first ? 1 : 0;
  frame->frame_duration = AVRational{1, 25};
  return frame;
}

AVFrameWrapperPtr FltpFrame(int64_t pts) { return test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, 3, 2, 1024, 4096, 2, pts); }

std::vector<std::string> SendLines(const std::string& path, const std::string& prefix) {
  std::vector<std::string> lines;
  const std::string text = test::FileExists(path) ? test::ReadFile(path) : "";
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class NdiSenderTest : public NdiWorkerTest {
 protected:
  void SetUp() override {
    NdiWorkerTest::SetUp();
    ASSERT_TRUE(test::LoadFfmpeg());
    UseFake();
    sends_ = dir_.File("sends");
    setenv("FAKE_NDI_SEND_LOG", sends_.c_str(), 1);
  }
  test::TempDir dir_;
  std::string sends_;
};

TEST_F(NdiSenderTest, SenderPublishesI420AndFltpAndEndsOnABottomFieldFirstFrame) {
  WorkerHarness worker({"--id=1", "--type=sender", kCamera1, "--tarvex-logging=debug"}, Role::kSender);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectSender());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker.sender().WriteVideoFrame(YuvFrame(i * 3600, i == 1, true), i == 0, AV_NOPTS_VALUE));
    ASSERT_TRUE(worker.sender().WriteAudioFrame(FltpFrame(i * 1024), AV_NOPTS_VALUE));
    ASSERT_TRUE(worker.sender().WriteSeiTimecode(1234567));
  }
  ASSERT_TRUE(worker.sender().WriteVideoFrame(YuvFrame(4 * 3600, true, false), false, AV_NOPTS_VALUE));
  EXPECT_TRUE(
      worker.WaitLog("ndi only supports tff interlaced frames, add fieldorder=tff into video pipeline, id=1, "
                     "ndi_name=\"FAKE-HOST (Camera 1)\""))
      << worker.log_text();
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  const std::vector<std::string> video = SendLines(sends_, "video ");
  ASSERT_EQ(video.size(), 3u) << test::ReadFile(sends_);
  EXPECT_EQ(video[0].rfind("video I420 320x240 size=115200 timecode=0 ", 0), 0u) << video[0];
  EXPECT_NE(video[0].find("format=1 rate=25/1"), std::string::npos) << video[0];
  EXPECT_NE(video[1].find("format=0"), std::string::npos) << video[1];
  const std::vector<std::string> audio = SendLines(sends_, "audio ");
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0].rfind("audio FLTp 2x1024 rate=48000 size=8192 timecode=0 ", 0), 0u) << audio[0];
  EXPECT_EQ(SendLines(sends_, "sender ")[0], "sender Camera 1 clock_video=0");
}

TEST_F(NdiSenderTest, SenderRefusesAnUnknownPixelFormatFromThePipe) {
  WorkerHarness worker({"--id=1", "--type=sender", kCamera1, "--tarvex-logging=error"}, Role::kSender);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectSender());
  // A VideoFrame of pixel format 4, written as the server would frame it.
  std::vector<uint8_t> body{kVideo};
  auto put = [&body](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) body.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(0, 8), put(1, 4), put(90000, 4), put(1, 4), put(25, 4), put(16, 4), put(16, 4), put(4, 4), put(0, 4), put(0, 4);
  body.push_back(1);
  put(48, 4);
  body.resize(body.size() + 48 * 16, 0);
  put(0, 4);
  std::vector<uint8_t> message;
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
  message.insert(message.end(), body.begin(), body.end());
  ASSERT_TRUE(worker.sender().WriteRawMessage(message.data(), message.size()));
  EXPECT_TRUE(worker.WaitLog("failed to read video frame, id=1, ndi_name=\"FAKE-HOST (Camera 1)\""))
      << worker.log_text();
  EXPECT_EQ(worker.child().Wait(kWait), 0);
}

TEST_F(NdiSenderTest, ASenderWhoseServerNeverConnectsEndsWithOne) {
  WorkerHarness worker({"--id=1", "--type=sender_cbr", kCamera1, "--tarvex-logging=error"}, Role::kSender);
  ASSERT_TRUE(worker.Start());
  EXPECT_TRUE(worker.WaitLog("failed listen sender_pipe, id=1")) << worker.log_text();
  EXPECT_EQ(worker.child().Wait(kWait), 1);
}

TEST_F(NdiSenderTest, SenderCbrSendsEveryFrameProgressiveAtItsPace) {
  WorkerHarness worker({"--id=1", "--type=sender_cbr", kCamera1, "--tarvex-logging=info"}, Role::kSender);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectSender());
  // 14 frames of 40 ms, the first bottom field first: the newest lies 520 ms
  // past the first, so the ring is primed and no correction speeds it up.
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(worker.sender().WriteVideoFrame(YuvFrame(i * 3600, i == 0, false), i == 0, AV_NOPTS_VALUE));
    ASSERT_TRUE(worker.sender().WriteSeiTimecode(1234567));
  }
  ASSERT_TRUE(test::WaitFor([&] { return SendLines(sends_, "video ").size() >= 10; }, kWait)) << worker.log_text();
  const std::vector<std::string> video = SendLines(sends_, "video ");
  EXPECT_NE(video[0].find("format=1"), std::string::npos) << video[0];
  EXPECT_EQ(video[0].rfind("video I420 320x240 size=115200 timecode=0 ", 0), 0u) << video[0];
  // Paced: ten frames take about 360 ms, not the moment it takes to read them.
  auto steady = [](const std::string& line) {
    return std::strtoll(line.c_str() + line.find("steady=") + 7, nullptr, 10);
  };
  EXPECT_GE(steady(video[9]) - steady(video[0]), 300 * 1000000LL);
  EXPECT_TRUE(worker.WaitLog("buffer empty, wait for buffer refill")) << worker.log_text();
  worker.sender().Close();
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  EXPECT_NE(worker.DrainLog().find("stop ndi sender threads, id=1"), std::string::npos);
}

// --- sender_sei_timecode ---

TEST_F(NdiSenderTest, SeiTimecodeSenderWaitsForTheFirstTimecodeAndThenAVideoFrame) {
  WorkerHarness worker({"--id=1", "--type=sender_sei_timecode", kCamera1, "--tarvex-logging=debug"}, Role::kSender);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectSender());
  NamedPipeWriter& pipe = worker.sender();
  ASSERT_TRUE(pipe.WriteVideoFrame(YuvFrame(0, false, false), true, AV_NOPTS_VALUE));
  ASSERT_TRUE(pipe.WriteAudioFrame(FltpFrame(0), AV_NOPTS_VALUE));
  // Now plus 2 s, in 100-ns ticks since 1970: the worker drops a frame
  // whose time has passed as too late, and on a loaded machine it took more
  // than 300 ms to get the frames through.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t time_point =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) + 20000000;
  ASSERT_TRUE(pipe.WriteSeiTimecode(time_point));
  ASSERT_TRUE(pipe.WriteAudioFrame(FltpFrame(1024), AV_NOPTS_VALUE));                      // no anchor pts yet
  ASSERT_TRUE(pipe.WriteVideoFrame(YuvFrame(3600, false, false), false, AV_NOPTS_VALUE));  // the anchor
  ASSERT_TRUE(pipe.WriteAudioFrame(FltpFrame(2048), AV_NOPTS_VALUE));
  ASSERT_TRUE(pipe.WriteVideoFrame(YuvFrame(7200, false, false), false, AV_NOPTS_VALUE));
  // Fifteen seconds past the anchor: no system time.
  ASSERT_TRUE(pipe.WriteVideoFrame(YuvFrame(7200 + 15 * 90000, false, false), false, AV_NOPTS_VALUE));
  EXPECT_TRUE(worker.WaitLog("failed to get system timecode for video pts=")) << worker.log_text();
  ASSERT_TRUE(test::WaitFor(
      [&] { return SendLines(sends_, "video ").size() >= 2 && SendLines(sends_, "audio ").size() >= 1; }, kWait));
  pipe.Close();
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  const std::string& log = worker.DrainLog();
  EXPECT_EQ(test::CountOccurrences(
                log, "skip video frame till first video frame with sei timecode, id=1, ndi_name=\"Camera 1\""),
            1u)
      << log;
  EXPECT_EQ(test::CountOccurrences(log, "skip audio frame till first video frame with sei timecode"), 2u) << log;
  const std::vector<std::string> video = SendLines(sends_, "video ");
  const std::vector<std::string> audio = SendLines(sends_, "audio ");
  ASSERT_EQ(video.size(), 2u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_NE(video[0].find("timecode=3600 "), std::string::npos) << video[0];
  EXPECT_NE(video[1].find("timecode=7200 "), std::string::npos) << video[1];
  EXPECT_NE(audio[0].find("timecode=2048 "), std::string::npos) << audio[0];
}

// --- capture and replay ---

struct Record {
  uint8_t type = 0;
  std::string body;
};

std::vector<Record> Records(const std::string& bytes) {
  std::vector<Record> records;
  size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const uint64_t length = GetLE(reinterpret_cast<const uint8_t*>(bytes.data()) + at, 8);
    if (length == 0 || at + 8 + length > bytes.size()) break;
    records.push_back({static_cast<uint8_t>(bytes[at + 8]), bytes.substr(at + 9, length - 1)});
    at += 8 + length;
  }
  return records;
}

std::string Framed(uint8_t type, const std::string& body) {
  std::string out(8, '\0');
  PutLE(reinterpret_cast<uint8_t*>(out.data()), body.size() + 1, 8);
  out += static_cast<char>(type);
  return out + body;
}

std::string VersionRecord(uint32_t version) {
  std::string body(4, '\0');
  PutLE(reinterpret_cast<uint8_t*>(body.data()), version, 4);
  return Framed(static_cast<uint8_t>(PipeMessageType::CaptureVersion), body);
}

class NdiCaptureTest : public NdiWorkerTest {
 protected:
  void SetUp() override {
    NdiWorkerTest::SetUp();
    UseFake();
  }
  // A capture of 20 video frames (with audio), then empty captures.
  std::string Capture() {
    setenv("FAKE_NDI_FRAMES", "20", 1);
    setenv("FAKE_NDI_EMPTY_MS", "50", 1);
    const std::string file = dir_.File("capture.ndi");
    WorkerHarness worker({"--capture-frames=STUDIO-PC (Camera 1)", "--output-file=" + file}, Role::kNone);
    EXPECT_TRUE(worker.Start(false));
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::vector<Record> records = Records(test::FileExists(file) ? test::ReadFile(file) : "");
          return !records.empty() && records.back().type == kNone;
        },
        kWait));
    worker.child().Signal(SIGINT);
    EXPECT_EQ(worker.child().Wait(kWait), 0);
    const std::string out = worker.Stdout();
    EXPECT_NE(out.find("ndi capture file created ndi_name=STUDIO-PC (Camera 1)\nPress CTRL+C to stop capturing\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ndi capture complete.\naudio frames="), std::string::npos) << out;
    EXPECT_NE(out.find(", video frames=20\ncapture time = "), std::string::npos) << out;
    unsetenv("FAKE_NDI_FRAMES");
    return test::ReadFile(file);
  }
  test::TempDir dir_;
};

TEST_F(NdiCaptureTest, ACaptureIsReplayedWithContinuousTimesPassAfterPass) {
  const std::string captured = Capture();
  const std::vector<Record> records = Records(captured);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].type, static_cast<uint8_t>(PipeMessageType::CaptureVersion));
  EXPECT_EQ(Field(records[0].body, 0, 4), 1u);
  size_t video = 0, audio = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].type == kVideo || records[i].type == kAudio || records[i].type == kNone) << i;
    video += records[i].type == kVideo;
    audio += records[i].type == kAudio;
  }
  EXPECT_EQ(video, 20u);
  EXPECT_GT(audio, 0u);

  // Without its version record and behind two NoFrames: those are not
  // forwarded at the start of a pass.
  const std::string file = dir_.File("replay.ndi");
  std::string replay = Framed(kNone, "") + Framed(kNone, "");
  replay += captured.substr(8 + 1 + 4);
  test::WriteFile(file, replay);
  setenv("NDI_RUNTIME_DIR_V5", FakeDir().c_str(), 1);
  WorkerHarness worker({"--id=1", "--type=player", "--ndi-file=" + file, "--tarvex-logging=debug"}, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectFrames());
  PipeMessage message;
  ASSERT_TRUE(worker.frames().Next(message));
  EXPECT_EQ(message.type, kNone);
  ASSERT_TRUE(worker.frames().Next(message));
  EXPECT_NE(message.type, kNone);
  std::vector<int64_t> pts;
  if (message.type == kVideo) pts.push_back(static_cast<int64_t>(Field(message.body, 0, 8)));
  for (int i = 0; i < 2000 && pts.size() < 45 && worker.frames().Next(message); ++i) {
    if (message.type == kVideo) pts.push_back(static_cast<int64_t>(Field(message.body, 0, 8)));
  }
  ASSERT_EQ(pts.size(), 45u);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 3003) << i;
  EXPECT_TRUE(worker.WaitLog("video synced, file=" + file)) << worker.log_text();
  EXPECT_NE(worker.log_text().find("initial ndi none frame ignored, file=" + file), std::string::npos);
}

TEST_F(NdiCaptureTest, BadRecordsEndTheReplayWithTheirError) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  std::string zero = VersionRecord(1) + std::string(8, '\0');
  std::string huge = VersionRecord(1) + std::string("\xff\xff\xff\xff\0\0\0\0", 8) + "x";
  std::string past = VersionRecord(1) + std::string("\x01\0\0\x01\0\0\0\0", 8) + "x";
  std::string shortvideo = VersionRecord(1) + Framed(kVideo, "12345");
  const Case cases[] = {
      {VersionRecord(2), "unsupported version=2, file="},
      {Framed(static_cast<uint8_t>(PipeMessageType::CaptureVersion), "ab"), "failed to read version, file="},
      {zero, "failed to read msg, file="},
      {huge, "failed to alloc buffer msg_size=4294967295, file="},
      {past, "failed to alloc buffer msg_size=16777217, file="},
      {shortvideo, "failed to read video frame, file="},
      {"", "no ndi records in file="}};
  for (const Case& c : cases) {
    const std::string file = dir_.File("bad.ndi");
    test::WriteFile(file, c.bytes);
    WorkerHarness worker({"--id=1", "--type=player", "--ndi-file=" + file, "--tarvex-logging=debug"}, Role::kPlayer);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(worker.ConnectFrames());
    PipeMessage message;
    ASSERT_TRUE(worker.frames().Next(message));
    EXPECT_EQ(message.type, kNone);
    // The version record is forwarded only once accepted.
    int forwarded = 0;
    while (worker.frames().Next(message, 5s)) ++forwarded;
    EXPECT_EQ(worker.child().Wait(kWait), 0) << c.line;
    EXPECT_TRUE(worker.WaitLog(c.line + file)) << worker.log_text();
    EXPECT_LE(forwarded, 1) << c.line;
    if (c.line.rfind("unsupported", 0) == 0) {
      EXPECT_EQ(forwarded, 0);
    }
  }
}

// The stop signal only raises the flag; the line about it is logged once
// the mode returned.
TEST_F(NdiWorkerTest, SigintStopsThePlayerAndIsLoggedAfterwards) {
  UseFake();
  setenv("FAKE_NDI_SOURCES", "STUDIO-PC (Camera 1)|a", 1);
  WorkerHarness worker({"--id=1", "--type=player", kCamera1, "--tarvex-logging=info"}, Role::kPlayer);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(worker.ConnectFrames());
  EXPECT_EQ(Play(worker, 5).video_pts.size(), 5u);
  worker.child().Signal(SIGINT);
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  const std::string& log = worker.DrainLog();
  const size_t signal_line = log.find("signal handler: (signal=2)");
  ASSERT_NE(signal_line, std::string::npos) << log;
  EXPECT_NE(log.find("tarvex ndi stopped, id=1", signal_line), std::string::npos) << log;
}

// --- console ---

TEST_F(NdiWorkerTest, ConsoleListingWithoutSourcesSaysSoOnceAndEndsOnSigint) {
  UseFake();
  WorkerHarness worker({}, Role::kNone);
  ASSERT_TRUE(worker.Start(false));
  ASSERT_TRUE(test::WaitFor([&] { return worker.Stdout().find("Found no NDI sources.") != std::string::npos; }, kWait));
  std::this_thread::sleep_for(1500ms);  // a further quiet second prints nothing
  worker.child().Signal(SIGINT);
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  EXPECT_EQ(worker.Stdout(), "Found no NDI sources.\n");
}

TEST_F(NdiWorkerTest, ConsoleListingPrintsTheSources) {
  UseFake();
  setenv("FAKE_NDI_SOURCES", "A (Cam)|10.0.0.1:5961;B (Cam)", 1);
  WorkerHarness worker({"--type=LIST"}, Role::kNone);
  ASSERT_TRUE(worker.Start(false));
  ASSERT_TRUE(test::WaitFor([&] { return worker.Stdout().find("B (Cam)") != std::string::npos; }, kWait));
  worker.child().Signal(SIGINT);
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  EXPECT_EQ(worker.Stdout(), "\nFound 2 NDI sources:\n    A (Cam)    10.0.0.1:5961\n    B (Cam)    (null)\n");
}

TEST_F(NdiWorkerTest, TheLastModeOptionWinsAndFramesAreShown) {
  UseFake();
  WorkerHarness worker({"--type=player", "--show-frames=STUDIO-PC (Camera 1)"}, Role::kNone);
  ASSERT_TRUE(worker.Start(false));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string out = worker.Stdout();
        return out.find("video: timecode=") != std::string::npos && out.find("audio: timecode=") != std::string::npos;
      },
      kWait));
  worker.child().Signal(SIGINT);
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  const std::string out = worker.Stdout();
  EXPECT_NE(out.find(" fps=30000/1001 format_type=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" no_samples=1024 sample_rate=48000\n"), std::string::npos) << out;
}

TEST_F(NdiWorkerTest, TheTimeSyncedTestSenderPacesSmallFrames) {
  UseFake();
  test::TempDir dir;
  setenv("FAKE_NDI_SEND_LOG", dir.File("sends").c_str(), 1);
  WorkerHarness worker(
      {"--send-frames=T", "--width=64", "--height=32", "--fps_n=1", "--fps_d=50", "--sync=time", "--width=x"},
      Role::kNone);
  ASSERT_TRUE(worker.Start(false));
  ASSERT_TRUE(test::WaitFor([&] { return SendLines(dir.File("sends"), "video ").size() >= 10; }, kWait));
  worker.child().Signal(SIGINT);
  EXPECT_EQ(worker.child().Wait(kWait), 0);
  EXPECT_EQ(worker.Stderr(), "bad lexical cast: --width=x\n");
  EXPECT_EQ(worker.Stdout(),
            "sender start with time sync: ndi_name=\"FAKE-HOST (T)\", width=64, height=32, fps=1/50\nsender stop\n"
            "free buffers\n");
  const std::vector<std::string> video = SendLines(dir.File("sends"), "video ");
  EXPECT_EQ(video[0].rfind("video NV12 64x32 size=3072 timecode=0 ", 0), 0u) << video[0];
  EXPECT_NE(video[0].find("rate=50/1"), std::string::npos) << video[0];
  EXPECT_EQ(SendLines(dir.File("sends"), "sender ")[0], "sender T clock_video=0");
  auto steady = [](const std::string& line) {
    return std::strtoll(line.c_str() + line.find("steady=") + 7, nullptr, 10);
  };
  // Frame 9 is due 180 ms after frame 0.
  EXPECT_GE(steady(video[9]) - steady(video[0]), 170 * 1000000LL);
}

}  // namespace

// The encoder proxies against a recording stand-in worker (tests/tools
// encoder_worker_stub): the worker's command line and pipes, the messages it
// receives, the 2-second waits for its ready marker, its standard output,
// and who may connect to the proxy's pipes.
#include "transcoder/encoder_proxies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/thread_names.h"
#include "core/server/shared_io_context.h"
#include "platform/named_pipe.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "workers/pipe_messages.h"
#include "../workers/pipe_test_support.h"

namespace {

class NullVideoWriter : public AvcPacketWriter {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t*, uint32_t) override {}
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr&) override { return true; }
};

class NullAudioWriter : public AudioPacketWriter {
 public:
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr&) override { return true; }
  bool SetAudioConfig(const uint8_t*, uint32_t) override { return true; }
  void SetAudioFormat(int32_t) override {}
  void SetSampleRate(int32_t) override {}
  void SetChannelCount(int32_t) override {}
};

AVFrameWrapperPtr Picture() { return test::MakeVideoFrame(0, 16, 16, {16, 8, 8}); }

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadFfmpeg());
    record = dir.File("record.txt");
    setenv("STUB_RECORD", record.c_str(), 1);
    setenv("STUB_MODE", "", 1);
  }
  // The stub's record lines once it wrote "eof" (or the time ran out).
  std::vector<std::string> Lines(bool wait_eof = true) {
    if (wait_eof) test::WaitFor([&] { return test::ReadFile(record).find("eof") != std::string::npos; });
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFile(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const std::string& line : Lines()) {
      if (line.rfind("msg ", 0) == 0) messages.push_back(line.substr(4));
    }
    return messages;
  }
  std::vector<std::string> Args() {
    std::vector<std::string> args;
    for (const std::string& line : Lines(false)) {
      if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
    }
    return args;
  }
  std::unique_ptr<VideoEncoderProxy> Video(const std::string& stream = "live/cam") {
    auto proxy = std::make_unique<VideoEncoderProxy>("x264", "h264", std::make_shared<NullVideoWriter>(), stub);
    proxy->SetName(stream);
    return proxy;
  }
  // The worker's log lines, relayed on the shared context (no
  // "pipelogger" thread runs in a test).
  void RelayWorkerLog() {
    SharedIoContext().restart();
    SharedIoContext().run_for(std::chrono::milliseconds(300));
  }

  test::MainLog log;
  test::TempDir dir;
  std::string record;
  const std::string stub = test::ToolPath("encoder_worker_stub");
  const std::string tid = std::to_string(Utils::CurrentThreadId());
};

}  // namespace

TEST(EncoderWorkerProgram, DefaultIsBesideTheServer) {
  EXPECT_EQ(DefaultEncoderWorkerProgram(), GetExecutableDir() + "tarvex_encoder");
  EXPECT_EQ(GetExecutableDir().back(), '/');
}

// The worker's arguments, directory and message sequence; the pipes are
// named by the feeding thread and gone from the directory once connected.
TEST_F(ProxyTest, VideoWorkerGetsItsArgumentsSettingsAndFrames) {
  auto proxy = Video();
  proxy->SetParameters({{"preset", "ultrafast"}, {"tarvex-keep-stdout", "TRUE"}});
  ASSERT_TRUE(proxy->Encode(Picture(), false, AV_NOPTS_VALUE));
  // Connected: the proxy's sockets are unlinked, the worker's frame pipe too.
  const std::string pipes = Platform::PipeDirectory();
  struct stat info {};
  ASSERT_EQ(stat(pipes.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* channel : {"log", "pkt", "frame"}) {
    // The worker accepts its frame pipe's connection a moment later.
    const std::string path = pipes + "/tarvex.video." + channel + "." + tid;
    EXPECT_TRUE(test::WaitFor([&] { return !test::FileExists(path); }, std::chrono::seconds(2))) << channel;
  }
  ASSERT_TRUE(proxy->WriteKeyFrame(Picture(), 90000));
  ASSERT_TRUE(proxy->Write(Picture()));
  proxy->SetParameters({{"late", "1"}});
  ASSERT_TRUE(proxy->Write(Picture()));
  EXPECT_TRUE(proxy->Flush());
  EXPECT_EQ(proxy->GetWidth(), -1);
  EXPECT_EQ(proxy->GetHeight(), -1);
  proxy.reset();

  EXPECT_EQ(Args(), (std::vector<std::string>{"--id=" + tid, "--stream=live/cam", "--encoder=x264", "--codec=h264",
                                              "--type=video"}));
  const std::vector<std::string> expected = {
      "5 " + std::to_string(GetConfig().GetLogLevel()), "6 preset=ultrafast", "7 0", "8 key=0", "8 key=1", "8 key=0",
      "8 key=0"};
  EXPECT_EQ(Messages(), expected);
  const std::vector<std::string> lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dir " + pipes), lines.end());
  RelayWorkerLog();
  const std::string text = log.Text();
  EXPECT_NE(text.find("start encoder: " + stub + " --id=" + tid +
                      " --stream=live/cam --encoder=x264 --codec=h264 --type=video"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<- "), std::string::npos);
  EXPECT_NE(text.find("stub worker started id=" + tid), std::string::npos) << text;
  EXPECT_NE(text.find("wait=0"), std::string::npos);
}

TEST_F(ProxyTest, AudioWorkerGetsNoCaptionFlag) {
  auto proxy = std::make_unique<AudioEncoderProxy>("FFmpeg", "aac", std::make_shared<NullAudioWriter>(), stub);
  proxy->SetName("live/cam");
  proxy->SetParameters({{"b", "64k"}, {"tarvex-keep-stdout", "true"}});
  EXPECT_FALSE(proxy->Encode(nullptr));
  const AVFrameWrapperPtr sound = test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 2);
  ASSERT_TRUE(proxy->Write(sound));
  ASSERT_TRUE(proxy->Write(sound));
  proxy.reset();
  EXPECT_EQ(Args().back(), "--type=audio");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"5 " + std::to_string(GetConfig().GetLogLevel()), "6 b=64k",
                                                  "11", "11"}));
  EXPECT_NE(log.Text().find("start audio encoder: "), std::string::npos);
}

// A stream name with blanks and an option inside stays one argument.
TEST_F(ProxyTest, StreamNameCannotInjectOptions) {
  auto proxy = Video("live/a b --type=audio");
  ASSERT_TRUE(proxy->Encode(Picture(), false, AV_NOPTS_VALUE));
  proxy.reset();
  const std::vector<std::string> args = Args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "--stream=live/a b --type=audio");
  EXPECT_EQ(args.back(), "--type=video");
}

// Without the ready marker every call fails after the 2-second wait; a
// worker slower than that over its first frame fails the second call.
struct WaitCase {
  const char* mode;
  std::vector<bool> results;
};

TEST_F(ProxyTest, ReadyMarkerWaits) {
  const WaitCase cases[] = {{"silent", {false, false}}, {"slow_first", {true, false}}};
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("STUB_MODE", c.mode, 1);
    auto proxy = Video();
    for (size_t i = 0; i < c.results.size(); ++i) {
      const auto begin = std::chrono::steady_clock::now();
      EXPECT_EQ(proxy->Write(Picture()), c.results[i]) << i;
      if (!c.results[i]) {
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
      }
    }
    proxy.reset();
    const std::string text = log.Text();
    EXPECT_NE(text.find("tarvex.video.pkt." + tid + " pipe timeout expired"), std::string::npos) << text;
  }
}

// "tarvex-keep-stdout" keeps the worker's standard output only for "true".
TEST_F(ProxyTest, WorkerStandardOutput) {
  setenv("STUB_MODE", "stdout", 1);
  const std::pair<const char*, bool> cases[] = {{"TRUE", false}, {"1", false}, {"", false}, {"true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::string captured = dir.File(std::string("stdout_") + std::to_string(&c - cases));
    fflush(stdout);
    const int saved = dup(1);
    const int file = open(captured.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);
    {
      auto proxy = Video();
      proxy->SetParameters({{"tarvex-keep-stdout", c.first}});
      EXPECT_TRUE(proxy->Write(Picture()));
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(test::ReadFile(captured).find("stub standard output") != std::string::npos, c.second);
  }
  EXPECT_EQ(test::CountOccurrences(test::ReadFile(record), "msg 6\n"), 4u);
}

// Released before its first frame: no pipe, no process, no wait.
TEST_F(ProxyTest, ReleasedBeforeTheFirstFrameStartsNothing) {
  auto proxy = Video();
  proxy->SetParameters({{"preset", "ultrafast"}});
  proxy.reset();
  const std::string text = log.Text();
  EXPECT_EQ(text.find("start encoder"), std::string::npos);
  EXPECT_EQ(text.find("wait="), std::string::npos);
  EXPECT_FALSE(test::FileExists(record));
  EXPECT_FALSE(test::FileExists(Platform::PipeDirectory() + "/tarvex.video.pkt." + tid));
}

// A stranger that connects to the log pipe first is turned away; the
// worker's own connection is accepted.
TEST_F(ProxyTest, OnlyTheStartedWorkerMayConnect) {
  setenv("STUB_MODE", "late_log", 1);
  const std::string path = Platform::PipeDirectory() + "/tarvex.video.log." + tid;
  std::atomic<int> stranger{-1};
  std::thread intruder([&] {
    for (int i = 0; i < 500 && stranger.load() < 0; ++i) {
      std::string error;
      const int fd = Platform::PipeConnect(path, &error);
      if (fd >= 0) {
        stranger = fd;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto proxy = Video();
  const bool written = proxy->Write(Picture());
  intruder.join();
  ASSERT_GE(stranger.load(), 0) << "the test never reached the pipe";
  EXPECT_TRUE(written);
  // The stranger's connection was closed by the proxy.
  char byte = 0;
  EXPECT_EQ(read(stranger.load(), &byte, 1), 0);
  close(stranger.load());
  proxy.reset();
  EXPECT_EQ(Messages().size(), 4u);
}

namespace {

class KeepingVideoWriter : public AvcPacketWriter {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override { config.assign(bytes, bytes + length); }
  void SetTimeBase(AVRational value) override { time_base = value; }
  bool WritePacket(const AVPacketWrapperPtr&) override {
    ++packets;
    return true;
  }
  std::vector<uint8_t> config;
  AVRational time_base{0, 0};
  int packets = 0;
};

std::string RealWorker() {
  const std::string server = test::TarvexBinary();
  return server.substr(0, server.rfind('/')) + "/tarvex_encoder";
}

}  // namespace

// With the real worker: what it encodes comes back to the packet writer
// inside the following calls; an encoder it cannot make fails the call
// after the one that delivered the frame.
TEST_F(ProxyTest, RealWorker) {
  auto writer = std::make_shared<KeepingVideoWriter>();
  auto proxy = std::make_unique<VideoEncoderProxy>("x264", "h264", writer, RealWorker());
  proxy->SetName("live/cam");
  proxy->SetParameters({{"preset", "ultrafast"}, {"tune", "zerolatency"}});
  for (int i = 0; i < 10; ++i) {
    AVFrameWrapperPtr frame = test::MakeVideoFrame(0, 64, 64, {64, 32, 32}, i * 3600);
    ASSERT_TRUE(proxy->Write(frame)) << i << log.Text();
  }
  EXPECT_GT(writer->packets, 0);
  EXPECT_LT(writer->packets, 10) << "the last frame's packets come only with a next call";
  EXPECT_FALSE(writer->config.empty());
  EXPECT_GT(writer->time_base.den, 0);
  proxy.reset();

  auto hevc = std::make_unique<VideoEncoderProxy>("libsvthevc", "h265", std::make_shared<KeepingVideoWriter>(),
                                                  RealWorker());
  hevc->SetName("live/cam");
  EXPECT_TRUE(hevc->Write(Picture()));
  EXPECT_FALSE(hevc->Write(Picture()));
  hevc.reset();
  RelayWorkerLog();
  EXPECT_NE(log.Text().find("libsvthevc is unavailable"), std::string::npos) << log.Text();
}

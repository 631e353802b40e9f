// The NDI and Dante writers against the stand-in workers (ndi_worker_stub
// and dante_worker_stub in sender mode): their argument vectors by mode and
// setting, the frames the worker reads, the Dante writer's video that never
// starts it, its ports, a worker that never creates its sender pipe (one
// start, failed writes) or never connects its log (ended and reaped at
// once), and the ids of the factories.
#include "workers/frame_pipe_senders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "workers/dante_options.h"
#include "workers/pipe_test_support.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class FramePipeSendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadFfmpeg());
    record = dir.File("record");
    setenv("STUB_RECORD", record.c_str(), 1);
    setenv("STUB_MODE", "", 1);
    // The Dante companion lives in <transcoder>/lib.
    std::filesystem::create_directories(dir.File("tp/lib"));
    std::filesystem::copy_file(test::ToolPath("dante_worker_stub"), dir.File("tp/lib/tarvex_dante"));
    setenv("TARVEX_TRANSCODER_PATH", dir.File("tp").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARVEX_TRANSCODER_PATH");
    SetConfig("ndi_sender_cbr_enabled", "false");
  }

  Lines Read(const std::string& prefix) {
    Lines lines;
    std::istringstream in(test::ReadFile(record));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }
  // Once the worker saw the end of its input.
  Lines Messages() {
    EXPECT_TRUE(test::WaitFor([&] { return !Read("eof").empty(); }, 5s));
    return Read("msg ");
  }
  void Truncate() { test::WriteFile(record, ""); }

  static AVFrameWrapperPtr Video() { return test::MakeVideoFrame(0, 16, 16, {16, 8, 8}); }
  static AVFrameWrapperPtr Audio() {
    return test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 2);
  }

  test::MainLog log;
  test::TempDir dir;
  std::string record;
  const std::string ndi_stub = test::ToolPath("ndi_worker_stub");
};

TEST_F(FramePipeSendersTest, NdiSenderModes) {
  struct Case {
    bool cbr;
    bool sei;
    const char* type;
  };
  int32_t id = 20;
  for (const Case& c : {Case{false, false, "--type=sender"}, Case{true, false, "--type=sender_cbr"},
                        Case{true, true, "--type=sender_sei_timecode"}}) {
    SCOPED_TRACE(c.type);
    Truncate();
    SetConfig("ndi_sender_cbr_enabled", c.cbr ? "true" : "false");
    NDIWriter writer(++id, "out1", ndi_stub);
    ASSERT_TRUE(writer.SetSeiTimecodeMode(c.sei));
    ASSERT_TRUE(writer.WriteVideoFrame(Video(), 0));
    ASSERT_TRUE(writer.WriteAudioFrame(Audio(), 0));
    if (c.sei) {
      ASSERT_TRUE(writer.WriteSeiTimecode(5));
    }
    ASSERT_TRUE(writer.WriteVideoFrame(Video(), 400000));
    writer.Stop();
    EXPECT_EQ(Read("arg "),
              (Lines{ndi_stub, "--id=" + std::to_string(id), c.type, "--ndi-name=b3V0MQ==", "--tarvex-logging=debug"}));
    EXPECT_EQ(Messages(), c.sei ? (Lines{"8 key=1", "11 format=8", "21 5", "8 key=1"})
                                : (Lines{"8 key=1", "11 format=8", "8 key=1"}));
  }
}

TEST_F(FramePipeSendersTest, AWorkerWithoutItsSenderPipeStartsOnceAndWritesFail) {
  setenv("STUB_MODE", "no_sender_pipe", 1);
  auto writer = std::make_unique<NDIWriter>(30, "out1", ndi_stub);
  EXPECT_FALSE(writer->WriteVideoFrame(Video(), 0));
  EXPECT_EQ(writer->state(), FramePipeWriterStartFailed);
  EXPECT_FALSE(writer->WriteVideoFrame(Video(), 1));
  EXPECT_FALSE(writer->WriteAudioFrame(Audio(), 1));
  EXPECT_EQ(Read("pid ").size(), 1u);
  // The worker stays until the writer goes; then it is ended.
  writer.reset();
  EXPECT_NE(log.Text().find("encoder terminated"), std::string::npos) << log.Text();
  EXPECT_EQ(Read("pid ").size(), 1u);
}

// The log pipe waits a second for the worker; one that never connects it
// fails the start and is killed and reaped, not left a zombie.
TEST_F(FramePipeSendersTest, AWorkerThatNeverConnectsItsLogIsEndedAndReapedAtOnce) {
  setenv("STUB_MODE", "no_log_pipe", 1);
  auto writer = std::make_unique<NDIWriter>(31, "out1", ndi_stub);
  EXPECT_FALSE(writer->WriteVideoFrame(Video(), 0));
  EXPECT_EQ(writer->state(), FramePipeWriterStartFailed);
  const Lines pids = Read("pid ");
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = std::atoi(pids[0].c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "worker " << pid << " is still there";
  EXPECT_NE(log.Text().find("failed to connect log pipe"), std::string::npos) << log.Text();
  EXPECT_FALSE(writer->WriteVideoFrame(Video(), 1));
  EXPECT_EQ(Read("pid ").size(), 1u);
}

TEST_F(FramePipeSendersTest, DanteSender) {
  auto writer = std::make_unique<DanteWriter>(40, "dout");
  writer->SetParameters({{"i", "eth0"}, {"b", "64k"}});
  // Video alone never starts the companion and is not an error.
  EXPECT_TRUE(writer->WriteVideoFrame(Video(), 0));
  EXPECT_EQ(writer->state(), FramePipeWriterNotStarted);
  EXPECT_FALSE(test::FileExists(record));
  ASSERT_TRUE(writer->WriteAudioFrame(Audio(), 0));
  ASSERT_TRUE(writer->WriteVideoFrame(Video(), 0));
  ASSERT_TRUE(writer->WriteAudioFrame(Audio(), 100));
  const Lines args = Read("arg ");
  ASSERT_EQ(args.size(), 17u);
  EXPECT_EQ(Lines(args.begin(), args.begin() + 9),
            (Lines{dir.File("tp/lib/tarvex_dante"), "-type=sender", "-sender_cache_ms=500", "-id=40", "-n=0x646f7574",
                   "-tarvex-logging=debug", "-b=64k", "-i=0x65746830", "-arcp=" + std::to_string(writer->ports()[0])}));
  EXPECT_EQ(writer->ports().size(), 273u);
  writer.reset();
  EXPECT_EQ(Messages(), (Lines{"11 format=8", "8 key=1", "11 format=8"}));

  // SEI-timecode mode: no cache option.
  Truncate();
  DanteWriter sei(41, "dout");
  ASSERT_TRUE(sei.SetSeiTimecodeMode(true));
  ASSERT_TRUE(sei.WriteAudioFrame(Audio(), 0));
  EXPECT_EQ(Read("arg ")[1], "-type=sender_sei_timecode");
  EXPECT_EQ(Read("arg ")[2], "-id=41");
}

TEST_F(FramePipeSendersTest, DanteSenderFailures) {
  struct Case {
    const char* what;
    bool lib_path;
    const char* max_port;
    const char* line;
  };
  int32_t id = 50;
  for (const Case& c : {Case{"no transcoder path", false, "20000", "failed to get transcoding lib path"},
                        Case{"range too small", true, "10100", "unable to auto assign 273 dante ports"}}) {
    SCOPED_TRACE(c.what);
    if (!c.lib_path) unsetenv("TARVEX_TRANSCODER_PATH");
    if (c.lib_path) setenv("TARVEX_TRANSCODER_PATH", dir.File("tp").c_str(), 1);
    SetConfig("max_dante_port", c.max_port);
    DanteWriter writer(++id, "dout");
    EXPECT_FALSE(writer.WriteAudioFrame(Audio(), 0));
    EXPECT_FALSE(writer.WriteAudioFrame(Audio(), 1));
    EXPECT_EQ(writer.state(), FramePipeWriterStartFailed);
    EXPECT_EQ(test::CountOccurrences(log.Text(), c.line), 1u) << log.Text();
  }
  SetConfig("max_dante_port", "20000");
  EXPECT_FALSE(test::FileExists(record));
}

TEST_F(FramePipeSendersTest, EachClassCountsItsOwnIdsFromOne) {
  EXPECT_EQ(NDIWriter::Create("a")->id(), 1);
  EXPECT_EQ(DanteWriter::Create("a")->id(), 1);
  EXPECT_EQ(NDIWriter::Create("b")->id(), 2);
  const auto dante = DanteWriter::Create("b");
  EXPECT_EQ(dante->id(), 2);
  EXPECT_EQ(dante->name(), "b");
}

}  // namespace

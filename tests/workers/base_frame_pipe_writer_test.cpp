// The frame pipe writer's lifecycle with a subclass that starts the
// recording stand-in worker (tests/tools encoder_worker_stub) as its sender:
// the lazy single start, the SEI-timecode mode fixed by it, the messages the
// worker receives and the stop that closes the pipe before it waits.
#include "workers/base_frame_pipe_writer.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/main_log.h"
#include "support/test_support.h"
#include "workers/pipe_messages.h"
#include "workers/pipe_test_support.h"
#include "workers/worker_process.h"

namespace {

class StubSenderWriter final : public BaseFramePipeWriter {
 public:
  explicit StubSenderWriter(int32_t id, bool fail = false)
      : BaseFramePipeWriter(id, "stub", DanteSenderFramePipeName(id)), fail_(fail) {}
  ~StubSenderWriter() override = default;

  int starts = 0;
  pid_t pid = 0;

 protected:
  bool Start() override {
    ++starts;
    if (fail_) return false;
    const std::vector<std::string> argv = {test::ToolPath("encoder_worker_stub"),
                                           "--frame-pipe=" + DanteSenderFramePipeName(id()),
                                           sei_timecode_mode() ? "--type=sender_sei_timecode" : "--type=sender"};
    std::string error;
    auto process = StartWorkerProcess(argv, WorkerProcessOptions{}, &error);
    if (!process) return false;
    pid = static_cast<pid_t>(process->id());
    SetWorkerProcess(std::move(process));
    // The worker creates the pipe: bounded wait for it.
    for (int i = 0; i < 200; ++i) {
      if (frame_pipe().Open()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  bool fail_;
};

class FramePipeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadFfmpeg());
    record = dir.File("record.txt");
    setenv("STUB_RECORD", record.c_str(), 1);
    setenv("STUB_MODE", "", 1);
  }
  std::vector<std::string> Lines() {
    test::WaitFor([&] { return test::ReadFile(record).find("eof") != std::string::npos; }, std::chrono::seconds(5));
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
  bool Recorded(const std::string& line) {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  test::MainLog log;
  test::TempDir dir;
  std::string record;
};

}  // namespace

// The mode is the worker's from its start on; every video frame goes as a
// key frame, audio frames and timecodes as their own messages.
TEST_F(FramePipeWriterTest, StartsOnceInTheModeSetBefore) {
  auto writer = std::make_unique<StubSenderWriter>(11);
  EXPECT_TRUE(writer->SetSeiTimecodeMode(true));
  EXPECT_EQ(writer->state(), FramePipeWriterNotStarted);
  ASSERT_TRUE(writer->WriteSeiTimecode(77));
  EXPECT_EQ(writer->state(), FramePipeWriterRunning);
  EXPECT_FALSE(writer->SetSeiTimecodeMode(false));
  EXPECT_TRUE(writer->SetSeiTimecodeMode(true));
  EXPECT_TRUE(writer->sei_timecode_mode());
  ASSERT_TRUE(writer->WriteVideoFrame(test::MakeVideoFrame(0, 16, 16, {16, 8, 8}), AV_NOPTS_VALUE));
  ASSERT_TRUE(writer->WriteVideoFrame(test::MakeVideoFrame(23, 16, 16, {16, 16}), 400000));
  ASSERT_TRUE(writer->WriteAudioFrame(
      test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 2), AV_NOPTS_VALUE));
  writer->Stop();
  EXPECT_EQ(writer->state(), FramePipeWriterStopped);
  EXPECT_FALSE(writer->WriteVideoFrame(test::MakeVideoFrame(0, 16, 16, {16, 8, 8}), AV_NOPTS_VALUE));
  EXPECT_EQ(writer->starts, 1);
  EXPECT_TRUE(Recorded("arg --type=sender_sei_timecode"));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"21 77", "8 key=1", "8 key=1", "11"}));
}

// A failed start is final; a stop before any write starts nothing later.
TEST_F(FramePipeWriterTest, FailedStartAndEarlyStopAreFinal) {
  StubSenderWriter failing(12, true);
  EXPECT_FALSE(failing.WriteVideoFrame(test::MakeVideoFrame(0, 16, 16, {16, 8, 8}), AV_NOPTS_VALUE));
  EXPECT_FALSE(failing.WriteAudioFrame(
      test::MakeAudioFrame(AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2, 1024, 4096, 2), AV_NOPTS_VALUE));
  EXPECT_EQ(failing.starts, 1);
  EXPECT_EQ(failing.state(), FramePipeWriterStartFailed);
  EXPECT_FALSE(failing.SetSeiTimecodeMode(true));

  StubSenderWriter idle(13);
  idle.Stop();
  EXPECT_EQ(idle.state(), FramePipeWriterStopped);
  EXPECT_FALSE(idle.WriteSeiTimecode(1));
  EXPECT_EQ(idle.starts, 0);
  EXPECT_FALSE(test::FileExists(record));
  EXPECT_EQ(log.Text().find("encoder terminated"), std::string::npos);
}

// Destroying a running writer closes the pipe first; a worker that stays
// on after its end of input is terminated after the 2000 ms.
TEST_F(FramePipeWriterTest, DestructionClosesThePipeThenEndsTheWorker) {
  setenv("STUB_MODE", "ignore_eof", 1);
  auto writer = std::make_unique<StubSenderWriter>(14);
  ASSERT_TRUE(writer->WriteVideoFrame(test::MakeVideoFrame(0, 16, 16, {16, 8, 8}), AV_NOPTS_VALUE));
  const pid_t pid = writer->pid;
  ASSERT_GT(pid, 0);
  writer.reset();
  EXPECT_TRUE(Recorded("eof"));
  EXPECT_NE(log.Text().find("encoder terminated"), std::string::npos);
  EXPECT_NE(kill(pid, 0), 0) << "the worker still runs";
}

// The NDI reader against a stand-in worker (ndi_worker_stub): the worker's
// arguments, the live stream registered while frames arrive and dropped on
// NoFrame, frames handed to subscribers, bad frames dropped while reading
// goes on, the end of reading on an empty message or a worker that exits,
// the stop landing within the check period plus the worker's exit, and a
// worker that does not connect its pipes ended and reaped.
#include "transcoder/ndi_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "core/server/shared_io_context.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

// The stop check runs once a second and the worker then gets 2 s to end;
// the rest is room for a loaded machine. A reader that misses the stop
// runs until its worker's minute-long hold ends.
constexpr int64_t kStopBoundMs = 5000;

const std::string kStreamName = std::string("0dfb801d-b3e0-4414-8349-c1a2708d62b6/") + "cam1";

struct RecordingWriter : FrameWriter {
  bool Write(const AVFrameWrapperPtr& frame) override {
    std::lock_guard<std::mutex> guard(mutex);
    frames.push_back(frame);
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return frames.size();
  }
  std::mutex mutex;
  std::vector<AVFrameWrapperPtr> frames;
};

class NdiReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitTranscoding());
    LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    record = dir.path() + "/record";
    setenv("STUB_RECORD", record.c_str(), 1);
  }
  void TearDown() override {
    if (reader) {
      reader->RequestStop();
      reader->Join();
    }
  }

  void Start(const std::string& script, const std::string& name = "cam1", bool subscribe = true) {
    setenv("STUB_SCRIPT", script.c_str(), 1);
    reader = std::make_shared<NDIReader>(&server, 7, name, stub);
    if (subscribe) {
      reader->AddVideoDecoder(sync, {video});
      reader->AddAudioDecoder(sync, {audio});
    }
    ASSERT_TRUE(reader->Start());
  }
  // The milliseconds from the stop request to the end of the thread.
  int64_t StopAndMeasure() {
    const auto begin = std::chrono::steady_clock::now();
    reader->RequestStop();
    reader->Join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  }
  std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    const std::string text = test::ReadFile(record);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
      start = end + 1;
    }
    return args;
  }
  void RelayWorkerLog() {
    SharedIoContext().restart();
    SharedIoContext().run_for(std::chrono::milliseconds(300));
  }

  test::MainLog log;
  test::TempDir dir;
  std::string record;
  const std::string stub = test::ToolPath("ndi_worker_stub");
  Server server;
  std::shared_ptr<NDIReader> reader;
  SourceSwitchSyncPtr sync = std::make_shared<SourceSwitchSync>();
  std::shared_ptr<RecordingWriter> video = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> audio = std::make_shared<RecordingWriter>();
};

TEST(NdiPlayerArguments, NamesTravelInBase64AndCaptureFilesStayOneArgument) {
  EXPECT_EQ(NdiPlayerArguments("/opt/tarvex_ndi", 1, "cam1", "debug"),
            (std::vector<std::string>{"/opt/tarvex_ndi", "--id=1", "--type=player", "--ndi-name=Y2FtMQ==",
                                      "--tarvex-logging=debug"}));
  EXPECT_EQ(NdiPlayerArguments("/x", 2, "--ndi-file=/tmp/x.ndi --type=list", "info")[3],
            "--ndi-file=/tmp/x.ndi --type=list");
  EXPECT_EQ(NdiPlayerArguments("/x", 2, "--ndi-file=/tmp/x.ndi --type=list", "info").size(), 5u);
  // Blanks and dashes inside an ordinary name stay inside the Base64 text.
  EXPECT_EQ(NdiPlayerArguments("/x", 3, "A (B) --type=list", "info")[3], "--ndi-name=QSAoQikgLS10eXBlPWxpc3Q=");
}

TEST_F(NdiReaderTest, FramesReachSubscribersWhileTheStreamIsRegistered) {
  Start("noframe,uyvy*3,audio*2,noframe,sleep,bgra*2,hold");
  ASSERT_TRUE(test::WaitFor([&] { return video->Count() >= 5 && audio->Count() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(Arguments(), (std::vector<std::string>{stub, "--id=7", "--type=player", "--ndi-name=Y2FtMQ==",
                                                   "--tarvex-logging=debug"}));
  LiveStreamInfoPtr stream = LiveStreamManager::GetInstance().FindStream(kStreamName);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetProtocol(), 5u);
  EXPECT_TRUE(stream->IsNotRemovable());
  {
    std::lock_guard<std::mutex> guard(video->mutex);
    const AVFrame* first = video->frames[0]->frame;
    EXPECT_EQ(first->width, 320);
    EXPECT_EQ(first->height, 240);
    EXPECT_EQ(first->format, 15);
    EXPECT_EQ(first->key_frame, 1);
    EXPECT_EQ(video->frames[1]->frame->key_frame, 0);
    EXPECT_EQ(video->frames[1]->frame->pts - first->pts, 3600);
    EXPECT_EQ(video->frames[0]->time_base.den, 90000);
    EXPECT_EQ(video->frames[0]->frame_duration.den, 25);
    EXPECT_EQ(video->frames[3]->frame->format, 28);
    // The pictures stay readable after the reader moved on.
    EXPECT_EQ(first->data[0][0], 128);
    EXPECT_NE(video->frames[0]->keep_alive, nullptr);
  }
  {
    std::lock_guard<std::mutex> guard(audio->mutex);
    EXPECT_EQ(audio->frames[0]->frame->nb_samples, 1024);
    EXPECT_EQ(audio->frames[0]->frame->sample_rate, 48000);
    EXPECT_EQ(audio->frames[1]->frame->pts, 1024);
  }
  // The worker stays; the stop lands within the check period and the
  // worker's exit.
  EXPECT_LT(StopAndMeasure(), kStopBoundMs);
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream(kStreamName), nullptr);
  RelayWorkerLog();
  const std::string text = log.Text();
  EXPECT_NE(text.find("] <- "), std::string::npos) << text;
  EXPECT_NE(text.find("ndi stub started id=7"), std::string::npos);
  // Registered at the first frame, dropped at the NoFrame, registered again.
  const std::string unregister = "LiveStreamManager::unregisterStream name='" + kStreamName + "'";
  EXPECT_EQ(test::CountOccurrences(text, unregister), 2u) << text;
  EXPECT_EQ(test::CountOccurrences(text, "LiveStreamManager::registerStream name='" + kStreamName + "'"), 2u);
}

TEST_F(NdiReaderTest, BadFramesAreDroppedAndReadingGoesOn) {
  Start("uyvy,badline,uyvy,bgra0,uyvy,format0,uyvy,bigcaption,uyvy,audio10,audio,hold");
  ASSERT_TRUE(test::WaitFor([&] { return video->Count() >= 5 && audio->Count() >= 1; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(video->Count(), 5u);
  EXPECT_EQ(audio->Count(), 1u);
  {
    std::lock_guard<std::mutex> guard(video->mutex);
    // The good frames are the 1st, 3rd, 5th, 7th and 9th the worker sent.
    for (size_t i = 0; i < video->frames.size(); ++i) EXPECT_EQ(video->frames[i]->frame->pts, 7200 * i);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("refused ndi video frame 320x240 format=15 line size=600"), std::string::npos) << text;
  EXPECT_NE(text.find("refused ndi video frame 320x0 format=28"), std::string::npos);
  EXPECT_NE(text.find("refused ndi video frame caption size=1073741824"), std::string::npos);
}

TEST_F(NdiReaderTest, EndOfReading) {
  struct Case {
    const char* script;
    bool ends_by_itself;
  };
  // An empty message ends the reading but not the thread; a worker that
  // exits ends both.
  for (const Case& c : {Case{"uyvy,empty,uyvy*3,hold", false}, Case{"uyvy*2,exit", true}}) {
    SCOPED_TRACE(c.script);
    video = std::make_shared<RecordingWriter>();
    Start(c.script);
    ASSERT_TRUE(test::WaitFor([&] { return video->Count() >= 1; }, std::chrono::seconds(5)));
    const bool ended = test::WaitFor([&] { return reader->IsFinished(); }, std::chrono::milliseconds(1500));
    EXPECT_EQ(ended, c.ends_by_itself);
    if (!c.ends_by_itself) {
      EXPECT_EQ(video->Count(), 1u);
      EXPECT_LT(StopAndMeasure(), kStopBoundMs);
    } else {
      reader->Join();
    }
    EXPECT_EQ(LiveStreamManager::GetInstance().FindStream(kStreamName), nullptr);
    reader.reset();
  }
}

// Each pipe waits a second for the worker; one that does not connect ends
// the reading, and its worker is killed and reaped, not left a zombie.
TEST_F(NdiReaderTest, AWorkerThatDoesNotConnectItsPipesIsEndedAndReaped) {
  for (const char* mode : {"no_log_pipe", "no_frame_pipe"}) {
    SCOPED_TRACE(mode);
    setenv("STUB_MODE", mode, 1);
    Start("uyvy*2,hold");
    ASSERT_TRUE(test::WaitFor([&] { return reader->IsFinished(); }, std::chrono::seconds(10)));
    reader->Join();
    const std::string text = test::ReadFile(record);
    const size_t at = text.rfind("pid ");
    ASSERT_NE(at, std::string::npos) << text;
    const pid_t pid = std::atoi(text.c_str() + at + 4);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "worker " << pid << " is still there";
    EXPECT_EQ(video->Count(), 0u);
    EXPECT_EQ(LiveStreamManager::GetInstance().FindStream(kStreamName), nullptr);
    reader.reset();
  }
  unsetenv("STUB_MODE");
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to connect log pipe"), 1u) << log.Text();
}

TEST_F(NdiReaderTest, CaptureFileNamesStayOneArgument) {
  Start("uyvy*2,hold", "--ndi-file=/tmp/x.ndi --type=list", false);
  const std::string name = std::string("0dfb801d-b3e0-4414-8349-c1a2708d62b6/") + "--ndi-file=/tmp/x.ndi --type=list";
  ASSERT_TRUE(test::WaitFor([&] { return LiveStreamManager::GetInstance().FindStream(name) != nullptr; },
                            std::chrono::seconds(5)));
  EXPECT_EQ(Arguments(), (std::vector<std::string>{stub, "--id=7", "--type=player", "--ndi-file=/tmp/x.ndi --type=list",
                                                   "--tarvex-logging=debug"}));
  EXPECT_LT(StopAndMeasure(), kStopBoundMs);
}

TEST_F(NdiReaderTest, ARefusedRegistrationIsLoggedOnceAndTheStopStillLands) {
  Start("uyvy*4,hold", "cam\\1");
  ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(test::ReadFile(record), "arg ") >= 5; },
                            std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(reader->IsFinished());
  EXPECT_EQ(video->Count(), 0u);
  EXPECT_LT(StopAndMeasure(), kStopBoundMs);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to register ndi stream"), 1u) << log.Text();
}

TEST_F(NdiReaderTest, WithoutSubscribersTheStreamStillRegisters) {
  Start("uyvy*2,hold", "cam1", false);
  ASSERT_TRUE(test::WaitFor([&] { return LiveStreamManager::GetInstance().FindStream(kStreamName) != nullptr; },
                            std::chrono::seconds(5)));
  EXPECT_LT(StopAndMeasure(), kStopBoundMs);
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream(kStreamName), nullptr);
}

}  // namespace

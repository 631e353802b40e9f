// The Dante reader against a stand-in companion (dante_worker_stub as
// <transcoder>/lib/tarvex_dante): its argument vector with the source's
// parameters and auto-assigned ports, the live stream registered from the
// first audio frame, audio handed to subscribers while video is skipped,
// the stop, ports held until the reader goes, and the start failures.
#include "transcoder/dante_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/logger.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

// The stop check runs once a second and the worker then gets 2 s to end;
// the rest is room for a loaded machine. A reader that misses the stop
// runs until its worker's minute-long hold ends.
constexpr int64_t kStopBoundMs = 5000;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string kApp = "f6ac06f4-7773-11ed-a1eb-0242ac1200022";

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

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class DanteReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The codec libraries load from the system; the companion from tp/lib.
    ASSERT_TRUE(InitTranscoding());
    LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    record = dir.File("record");
    setenv("STUB_RECORD", record.c_str(), 1);
    std::filesystem::create_directories(dir.File("tp/lib"));
    std::filesystem::copy_file(test::ToolPath("dante_worker_stub"), companion);
    setenv("TARVEX_TRANSCODER_PATH", dir.File("tp").c_str(), 1);
  }
  void TearDown() override {
    for (auto& reader : readers) {
      reader->RequestStop();
      reader->Join();
    }
    unsetenv("TARVEX_TRANSCODER_PATH");
    SetConfig("max_dante_port", "20000");
  }

  std::shared_ptr<DanteReader> Start(const std::string& script, int32_t id,
                                     std::map<std::string, std::string> params = {}) {
    setenv("STUB_SCRIPT", script.c_str(), 1);
    auto reader = std::make_shared<DanteReader>(&server, id, "dsrc", std::move(params));
    reader->AddAudioDecoder(sync, {audio});
    EXPECT_TRUE(reader->Start());
    readers.push_back(reader);
    return reader;
  }
  int64_t StopAndMeasure(const std::shared_ptr<DanteReader>& reader) {
    const auto begin = std::chrono::steady_clock::now();
    reader->RequestStop();
    reader->Join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  }
  // The arguments of each start.
  std::vector<Lines> Starts() {
    std::vector<Lines> starts;
    std::istringstream in(test::ReadFile(record));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("arg ", 0) != 0) continue;
      if (line == "arg " + companion) starts.emplace_back();
      if (!starts.empty()) starts.back().push_back(line.substr(4));
    }
    return starts;
  }

  test::MainLog log;
  test::TempDir dir;
  std::string record;
  const std::string companion = dir.File("tp/lib/tarvex_dante");
  Server server;
  std::vector<std::shared_ptr<DanteReader>> readers;
  SourceSwitchSyncPtr sync = std::make_shared<SourceSwitchSync>();
  std::shared_ptr<RecordingWriter> audio = std::make_shared<RecordingWriter>();
};

TEST_F(DanteReaderTest, AudioReachesSubscribersWhileTheStreamIsRegistered) {
  auto reader = Start("audio*2,video,empty,audio*2,hold", 7, {{"i", "eth0"}, {"mdns", "5353"}});
  ASSERT_TRUE(test::WaitFor([&] { return audio->Count() >= 2; }, 5s)) << log.Text();
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0],
            (Lines{companion, "-type=player", "-id=7", "-n=0x64737263", "-tarvex-logging=debug", "-i=0x65746830",
                   "-mdns=5353", "-arcp=10000", "-arcplocal=10001", "-audiobase=10002", "-cmcp=10258",
                   "-conmonchannel=10259", "-conmonclient=10269", "-dbcp=10270", "-domain=10271"}));
  LiveStreamInfoPtr stream = LiveStreamManager::GetInstance().FindStream(kApp + "/dsrc");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->GetProtocol(), 8u);
  EXPECT_TRUE(stream->IsNotRemovable());
  {
    std::lock_guard<std::mutex> guard(audio->mutex);
    EXPECT_EQ(audio->frames[0]->frame->nb_samples, 1024);
    EXPECT_EQ(audio->frames[0]->frame->format, 8);
    EXPECT_EQ(audio->frames[1]->frame->pts, 1024);
  }
  // The empty message ends the reading; the thread stays until stopped.
  EXPECT_FALSE(test::WaitFor([&] { return audio->Count() > 2 || reader->IsFinished(); }, 500ms));
  EXPECT_EQ(reader->GetParams().at("mdns"), "5353");
  EXPECT_LT(StopAndMeasure(reader), kStopBoundMs);
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream(kApp + "/dsrc"), nullptr);
  EXPECT_NE(log.Text().find("start dante player: " + companion + " -type=player -id=7"), std::string::npos);
}

TEST_F(DanteReaderTest, VideoIsSkippedAndReadingGoesOn) {
  auto reader = Start("audio,video*3,audio*2,hold", 8);
  ASSERT_TRUE(test::WaitFor([&] { return audio->Count() >= 3; }, 5s)) << log.Text();
  EXPECT_LT(StopAndMeasure(reader), kStopBoundMs);
}

// A worker that never pauses between messages: a message read before the
// stop check canceled the pipe completes after the cancel, and the reader
// must not ask for another one then.
TEST_F(DanteReaderTest, StopEndsTheRunWhileTheWorkerFloods) {
  for (int round = 0; round < 3; ++round) {
    auto reader = Start("burst*100000,hold", 20 + round);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(StopAndMeasure(reader), kStopBoundMs) << round;
  }
}

// Ports stay taken while a reader object lives, even after its run ended,
// and come back when it goes.
TEST_F(DanteReaderTest, PortsAreHeldUntilTheReaderGoes) {
  SetConfig("max_dante_port", "10272");  // exactly one companion's worth
  auto first = Start("audio,hold", 1);
  ASSERT_TRUE(test::WaitFor([&] { return audio->Count() >= 1; }, 5s)) << log.Text();
  auto second = Start("audio,hold", 2);
  ASSERT_TRUE(test::WaitFor([&] { return second->IsFinished(); }, 5s));
  EXPECT_NE(log.Text().find("unable to auto assign 273 dante ports"), std::string::npos);
  EXPECT_EQ(Starts().size(), 1u);
  StopAndMeasure(first);
  second->Join();
  readers.clear();
  first.reset();
  second.reset();
  auto third = Start("audio,hold", 3);
  ASSERT_TRUE(test::WaitFor([&] { return Starts().size() == 2; }, 5s)) << log.Text();
  EXPECT_EQ(Starts()[1][5], "-arcp=10000");
}

TEST_F(DanteReaderTest, StartFailuresEndTheThread) {
  unsetenv("TARVEX_TRANSCODER_PATH");
  auto reader = Start("audio,hold", 9);
  ASSERT_TRUE(test::WaitFor([&] { return reader->IsFinished(); }, 5s));
  EXPECT_NE(log.Text().find("failed to get transcoding lib path"), std::string::npos);
  // A companion that exits at once: no log connection in time.
  setenv("TARVEX_TRANSCODER_PATH", dir.File("tp").c_str(), 1);
  std::filesystem::remove(companion);
  test::WriteFile(companion, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(companion, std::filesystem::perms::owner_all);
  auto quick = Start("audio,hold", 10);
  ASSERT_TRUE(test::WaitFor([&] { return quick->IsFinished(); }, 5s));
  EXPECT_NE(log.Text().find("failed to connect log pipe"), std::string::npos) << log.Text();
  EXPECT_FALSE(LiveStreamManager::GetInstance().FindStream(kApp + "/dsrc"));
}

}  // namespace

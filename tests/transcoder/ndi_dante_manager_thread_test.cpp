// The NDI source manager with a transcoder manager of the test's own and
// stand-in readers: which sources get a reader and with which parameters,
// what restarts a reader and what does not, failed starts retried at the
// next list update, and every reader stopped and joined at the end. Also
// the transcoder main thread starting and stopping it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/server/server.h"
#include "scenario_set_fixture.h"
#include "support/main_log.h"
#include "transcoder/ndi_dante_manager_thread.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/transcoder_main_thread.h"

namespace {

class StubReader final : public BaseTranscoderThread, public VideoFramePipeReader {
 public:
  StubReader(Server* server, int32_t id, std::string source, ReaderSourceParams params, bool ends_at_once)
      : BaseTranscoderThread(server, std::string()),
        id(id),
        source(std::move(source)),
        params(std::move(params)),
        ends_at_once_(ends_at_once) {}
  int Run() override {
    // Bounded: a reader nobody stops ends after 10 s.
    for (int i = 0; i < 1000 && !ends_at_once_ && !IsStopRequested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  void AddAudioDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}
  void AddVideoDecoder(const SourceSwitchSyncPtr&, const std::vector<FrameWriterPtr>&) override {}

  const int32_t id;
  const std::string source;
  const ReaderSourceParams params;

 private:
  const bool ends_at_once_;
};

std::string Input(const std::string& app, const std::string& stream, const std::string& param) {
  return "{\"id\":\"i" + stream + "\",\"app\":\"" + app + "\",\"stream\":\"" + stream +
         "\",\"params\":[{\"name\":\"p\",\"value\":\"" + param + "\"}]}";
}

// One element per input (an element without a filter has one input).
std::vector<ScenarioElementInfo> Elements(const std::vector<std::string>& inputs, bool video) {
  std::string json = "[";
  for (size_t i = 0; i < inputs.size(); ++i) {
    json += std::string(i > 0 ? "," : "") + "{\"id\":\"e" + std::to_string(i) + "\",\"hash\":\"1\",\"inputs\":[" +
            inputs[i] + "],\"outputs\":[{\"id\":\"o\",\"app\":\"live\",\"stream\":\"out" + std::to_string(i) +
            "\",\"codec\":\"" + (video ? "h264\",\"encoder\":\"x264\"" : "AAC\",\"encoder\":\"FFmpeg\"") + "}]}";
  }
  json += "]";
  std::vector<ScenarioElementInfo> elements = test::Elements(json);
  EXPECT_EQ(elements.size(), inputs.size()) << json;
  return elements;
}

class NdiManagerTest : public ::testing::Test {
 protected:
  NdiManagerTest()
      : thread_(&server_, &manager_,
                [this](int32_t id, const std::string& source, const ReaderSourceParams& params) {
                  return Make(id, source, params);
                },
                &registry_,
                [this](int32_t id, const std::string& source, const ReaderSourceParams& params) {
                  RegisteredReader<VideoFramePipeReader> made = Make(id, source, params);
                  RegisteredReader<AudioFramePipeReader> entry;
                  entry.face = made.face;
                  entry.thread = made.thread;
                  return entry;
                },
                &dante_registry_) {}
  ~NdiManagerTest() override {
    thread_.Finish();
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& reader : made_) {
      reader->RequestStop();
      reader->Join();
    }
  }

  RegisteredReader<VideoFramePipeReader> Make(int32_t id, const std::string& source,
                                              const ReaderSourceParams& params) {
    auto reader = std::make_shared<StubReader>(&server_, id, source, params, ends_at_once.load());
    if (fail_starts.load()) reader->Start();  // a second start fails
    std::lock_guard<std::mutex> guard(mutex_);
    made_.push_back(reader);
    RegisteredReader<VideoFramePipeReader> entry;
    entry.face = reader;
    entry.thread = reader;
    return entry;
  }
  std::shared_ptr<StubReader> Running(const std::string& source) {
    return std::static_pointer_cast<StubReader>(registry_.Find(source));
  }
  size_t MadeCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return made_.size();
  }
  // Bounded wait for the readers to end by themselves.
  void WaitFinished() {
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (const auto& entry : registry_.Snapshot()) all = all && std::static_pointer_cast<StubReader>(entry.second)->IsFinished();
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::atomic<bool> ends_at_once{false};
  std::atomic<bool> fail_starts{false};
  Server server_;
  TranscoderManager manager_;
  NDIReaderRegistry registry_;
  DanteReaderRegistry dante_registry_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<StubReader>> made_;
  NDIAndDanteStreamManagerThread thread_;
};

const std::string kNdi = kNdiInputAppId;

TEST_F(NdiManagerTest, OneReaderPerSourceWithTheVideoInputsParameters) {
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", Elements({Input(kNdi, "cam1", "video"), Input("live", "x", "")}, true),
                                         true));
  ASSERT_TRUE(manager_.StoreEncodersInfo(
      "a1", Elements({Input(kNdi, "cam1", "audio"), Input(kNdi, "mic", "audio")}, false), false));
  StreamOverrideSetting empty_override;
  empty_override.app = "live";
  empty_override.stream = "x";
  empty_override.over_app = kNdi;
  StreamOverrideSetting named_override = empty_override;
  named_override.over_stream = "backup";
  ASSERT_TRUE(manager_.StoreStreamOverrideSettings("o1", {empty_override, named_override}));
  thread_.UpdateSources();

  const auto running = registry_.Snapshot();
  ASSERT_EQ(running.size(), 3u);  // cam1, mic, backup; no reader for the empty over_stream
  ASSERT_NE(Running("cam1"), nullptr);
  EXPECT_EQ(Running("cam1")->params.at("p"), "video");
  EXPECT_EQ(Running("mic")->params.at("p"), "audio");
  EXPECT_NE(Running("backup"), nullptr);
  EXPECT_EQ(registry_.Find("x"), nullptr);
  EXPECT_EQ(MadeCount(), 3u);

  // Only the parameters change: nobody restarts.
  ASSERT_TRUE(manager_.StoreEncodersInfo("v2", Elements({Input(kNdi, "cam1", "other")}, true), true));
  thread_.UpdateSources();
  EXPECT_EQ(MadeCount(), 3u);
  EXPECT_EQ(Running("cam1")->params.at("p"), "video");

  // The last scenario using a source goes: its reader is stopped and joined.
  auto mic = Running("mic");
  ASSERT_TRUE(manager_.StoreEncodersInfo("a2", Elements({Input("live", "y", "")}, false), false));
  thread_.UpdateSources();
  EXPECT_EQ(registry_.Find("mic"), nullptr);
  EXPECT_TRUE(mic->IsStopRequested());
  EXPECT_TRUE(mic->IsFinished());

  // Nothing changed: nothing is made or stopped.
  thread_.UpdateSources();
  EXPECT_EQ(MadeCount(), 3u);

  // The end stops and joins every reader.
  auto cam = Running("cam1");
  thread_.Finish();
  EXPECT_TRUE(registry_.Snapshot().empty());
  EXPECT_TRUE(cam->IsFinished());
}

TEST_F(NdiManagerTest, AReaderThatKeepsEndingIsRestartedWithTheNextIds) {
  ends_at_once = true;
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", Elements({Input(kNdi, "cam1", "v")}, true), true));
  thread_.UpdateSources();
  std::vector<int32_t> ids;
  for (int round = 0; round < 3; ++round) {
    ASSERT_NE(Running("cam1"), nullptr);
    ids.push_back(Running("cam1")->id);
    WaitFinished();
    thread_.RestartCheck();
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Running("cam1")->params.at("p"), "v");
  // A running reader is left alone.
  ends_at_once = false;
  WaitFinished();
  thread_.RestartCheck();
  auto current = Running("cam1");
  thread_.RestartCheck();
  EXPECT_EQ(Running("cam1"), current);
}

TEST_F(NdiManagerTest, AFailedStartIsRetriedAtTheNextListUpdate) {
  fail_starts = true;
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", Elements({Input(kNdi, "cam1", "v")}, true), true));
  thread_.UpdateSources();
  EXPECT_EQ(registry_.Find("cam1"), nullptr);
  EXPECT_EQ(MadeCount(), 1u);
  // The emptied markers hand the unchanged list out again.
  fail_starts = false;
  thread_.UpdateSources();
  ASSERT_NE(Running("cam1"), nullptr);
  EXPECT_EQ(Running("cam1")->id, 2);

  // A replacement that fails to start leaves the source without a reader
  // until the next update.
  ends_at_once = true;
  thread_.Finish();
  ASSERT_TRUE(manager_.StoreEncodersInfo("v2", Elements({Input(kNdi, "cam2", "v")}, true), true));
  thread_.UpdateSources();
  WaitFinished();
  fail_starts = true;
  thread_.RestartCheck();
  EXPECT_EQ(registry_.Find("cam2"), nullptr);
  fail_starts = false;
  ends_at_once = false;
  thread_.UpdateSources();
  EXPECT_NE(registry_.Find("cam2"), nullptr);
}

// Dante sources come from audio inputs and overrides only, keep their
// parameters through restarts, and have ids of their own registry.
TEST_F(NdiManagerTest, DanteSourcesFromAudioListsAndOverrides) {
  const std::string dante = kDanteInputAppId;
  ASSERT_TRUE(manager_.StoreEncodersInfo("v1", Elements({Input(dante, "vid", "v"), Input(kNdi, "cam1", "v")}, true),
                                         true));
  ASSERT_TRUE(manager_.StoreEncodersInfo(
      "a1", Elements({Input(dante, "dsrc", "first"), Input(dante, "dsrc", "second"), Input(kNdi, "mic", "a")}, false),
      false));
  StreamOverrideSetting entry;
  entry.app = "live";
  entry.stream = "x";
  entry.over_app = dante;
  entry.over_stream = "dbackup";
  entry.params = {{"p", "override"}};
  ASSERT_TRUE(manager_.StoreStreamOverrideSettings("o1", {entry}));
  thread_.UpdateSources();
  const auto running = dante_registry_.Snapshot();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(dante_registry_.Find("vid"), nullptr);
  auto dsrc = std::static_pointer_cast<StubReader>(dante_registry_.Find("dsrc"));
  ASSERT_NE(dsrc, nullptr);
  EXPECT_EQ(dsrc->params.at("p"), "first");
  EXPECT_EQ(std::static_pointer_cast<StubReader>(dante_registry_.Find("dbackup"))->params.at("p"), "override");
  EXPECT_EQ(registry_.Snapshot().size(), 2u);  // cam1, mic

  // A Dante reader that ended comes back with the next id and its parameters.
  const int32_t first_id = dsrc->id;
  dsrc->RequestStop();
  dsrc->Join();
  thread_.RestartCheck();
  auto again = std::static_pointer_cast<StubReader>(dante_registry_.Find("dsrc"));
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, dsrc);
  EXPECT_EQ(again->id, 3);
  EXPECT_LT(first_id, again->id);
  EXPECT_EQ(again->params.at("p"), "first");

  // Gone from the lists: stopped; the end stops the rest.
  ASSERT_TRUE(manager_.StoreStreamOverrideSettings("o2", {}));
  thread_.UpdateSources();
  EXPECT_EQ(dante_registry_.Find("dbackup"), nullptr);
  thread_.Finish();
  EXPECT_TRUE(dante_registry_.Snapshot().empty());
  EXPECT_TRUE(again->IsFinished());
}

TEST(NdiManagerThread, RunsFromTheTranscoderMainThreadAndLogsItsEnd) {
  test::MainLog log;
  Server server;
  TranscoderManager manager;
  class FixedTime : public ITimeService {
   public:
    int64_t Now() override { return 1; }
  } time;
  auto main = std::make_unique<TranscoderMainThread>(&server, &time, std::make_shared<test::ScenarioRecordingFactory>(),
                                                     &manager);
  ASSERT_TRUE(main->Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  main->RequestStop();
  main->Join();
  const std::string text = log.Text();
  EXPECT_NE(text.find("NDIStreamManagerThread started"), std::string::npos) << text;
  EXPECT_NE(text.find("NDIStreamManagerThread stoped"), std::string::npos) << text;
  EXPECT_LT(text.find("NDIStreamManagerThread stoped"), text.find("TranscoderMainThread stopped"));
}

}  // namespace

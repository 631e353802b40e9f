// The transcoder main thread running on its own thread while another
// thread keeps changing what the manager holds (element lists, override
// settings, streams coming and going), as the panel sync thread and the
// ingest threads do. Afterwards every thread the sets made was asked to
// stop and was joined: churn leaves nothing running behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/server/server.h"
#include "scenario_set_fixture.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/transcoder_main_thread.h"

namespace {

class WallTime : public ITimeService {
 public:
  int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

std::vector<ScenarioElementInfo> Ladder(bool video, int variant) {
  const std::string v = std::to_string(variant);
  if (video) {
    return test::Elements(
        "[{\"id\":\"ladder\",\"hash\":\"" + v +
        "\",\"filterchain\":\"[in]split[a][b]\",\"inputs\":[{\"id\":\"in\",\"app\":\"live\",\"stream\":\"cam\"}],"
        "\"outputs\":[{\"id\":\"a\",\"stream\":\"{STREAM}_a" + v +
        "\",\"codec\":\"h264\",\"encoder\":\"x264\"},{\"id\":\"b\",\"stream\":\"{STREAM}_b\",\"codec\":\"h264\","
        "\"encoder\":\"x264\"}]},{\"id\":\"all\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\"}],"
        "\"outputs\":[{\"id\":\"o\",\"stream\":\"{STREAM}_sd\",\"codec\":\"h264\",\"encoder\":\"x264\"}]}]");
  }
  return test::Elements("[{\"id\":\"aac\",\"hash\":\"" + v +
                        "\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\",\"stream\":\"cam\"}],\"outputs\":[{\"id\":"
                        "\"o\",\"stream\":\"cam_b\",\"codec\":\"AAC\",\"encoder\":\"FFmpeg\"}]}]");
}

TEST(TranscoderMainThreadRace, ChurnInTheManagerLeavesNoThreadBehind) {
  std::vector<RtmpStreamBufferPtr> kept;  // outlive the manager
  Server server;
  WallTime time;
  TranscoderManager manager;
  auto factory = std::make_shared<test::ScenarioRecordingFactory>();
  TranscoderMainThread main(&server, &time, factory, &manager);
  ASSERT_TRUE(main.Start());

  std::map<std::string, RtmpStreamBufferPtr> live;
  const char* names[] = {"cam", "backup", "other"};
  for (int round = 0; round < 60; ++round) {
    const std::string name = names[round % 3];
    auto found = live.find(name);
    if (found != live.end() && round % 2 == 0) {
      manager.OnStreamRemoved(found->second);
      live.erase(found);
    } else if (found == live.end()) {
      RtmpStreamBufferPtr stream = test::Stream("live", name, 1280, 720);
      kept.push_back(stream);
      manager.OnStreamAdded(stream);
      live[name] = stream;
    }
    if (round % 5 == 0) manager.StoreEncodersInfo("v" + std::to_string(round), Ladder(true, round % 3), true);
    if (round % 7 == 0) manager.StoreEncodersInfo("a" + std::to_string(round), Ladder(false, round % 2), false);
    if (round % 11 == 0) {
      StreamOverrideSetting setting;
      setting.app = "live";
      setting.stream = "cam";
      setting.over_app = "live";
      setting.over_stream = round % 2 == 0 ? "backup" : "other";
      manager.StoreStreamOverrideSettings("o" + std::to_string(round), {setting});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  main.RequestStop();
  for (int i = 0; i < 200 && !main.IsFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(main.IsFinished());
  main.Join();

  size_t made = 0;
  auto check = [&made](const auto& threads) {
    for (const auto& thread : threads) {
      ++made;
      EXPECT_TRUE(thread->stop_requested) << thread->Describe();
      EXPECT_TRUE(test::HasLine(thread->journal_view(), "join " + thread->Describe())) << thread->Describe();
    }
  };
  check(factory->decoders);
  check(factory->filters);
  check(factory->encoders);
  EXPECT_GT(made, 3u);
  EXPECT_TRUE(factory->outputs.empty());
}

}  // namespace

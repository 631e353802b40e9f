// Streams come, go and change size on four threads while the panel's
// lists and overrides are stored and the transcoder polls: the lock order
// registry, manager, ring holds and no state is shared unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/live/rtmp_stream_buffer_registry.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/settings/registered_manager.h"

namespace {

using namespace std::chrono_literals;

ScenarioElementInfo Element(const std::string& app, const std::string& stream) {
  ScenarioElementInfo element;
  element.id = app + stream;
  ScenarioInputInfo input;
  input.id = "i";
  input.app = app;
  input.stream = stream;
  element.inputs.push_back(input);
  ScenarioOutputInfo output;
  output.id = "o";
  output.stream = "{STREAM}_out";
  output.codec = "h264";
  output.encoder = "libx264";
  element.outputs.push_back(output);
  element.Finalize();
  return element;
}

TEST(TranscoderManagerRaces, StreamsListsAndPollsAcrossThreads) {
  TranscoderManager* manager = NewRegisteredManager();
  RtmpStreamBufferRegistry& registry = RtmpStreamBufferRegistry::Instance();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto running = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<uint64_t> polls_delivered{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, &running, t] {
      std::vector<RtmpStreamBufferPtr> held;
      for (int i = 0; i < 20000 && running(); ++i) {
        // Names repeat across threads, so republishes overlap removals.
        const std::string stream = "s" + std::to_string(i % 5);
        RtmpStreamBufferPtr ring = registry.Create(t % 2 == 0 ? "live" : "radio", stream, "", i % 7 == 0);
        ring->SetResolution(320 + static_cast<uint64_t>(i % 3) * 16, 240);
        held.push_back(ring);
        if (held.size() > 3) {
          held.front()->SetResolution(640, 360);
          registry.Remove(held.front());
          held.erase(held.begin());
        }
      }
      for (const RtmpStreamBufferPtr& ring : held) registry.Remove(ring);
    });
  }
  threads.emplace_back([manager, &running] {
    for (int i = 0; i < 20000 && running(); ++i) {
      const std::string hash = std::to_string(i);
      std::vector<ScenarioElementInfo> video = {Element("live", "s" + std::to_string(i % 5))};
      if (i % 2 == 0) video.push_back(Element("radio", ""));
      manager->StoreEncodersInfo(hash, video, true);
      manager->StoreEncodersInfo(hash, {Element(i % 3 == 0 ? "radio" : "live", "")}, false);
      const StreamOverrideSetting catch_all{"", "", "live", "s" + std::to_string(i % 5), i % 2 == 0, {}};
      manager->StoreStreamOverrideSettings(hash, {catch_all, {"radio", "", "radio", "s1", false, {}}});
      std::this_thread::yield();
    }
  });
  threads.emplace_back([manager, &running, &polls_delivered] {
    std::string video_hash;
    std::string audio_hash;
    std::string sources_hash;
    std::string override_hash;
    std::vector<RtmpStreamBufferPtr> rings;
    std::vector<ScenarioElementInfo> elements;
    std::vector<StreamOverrideSetting> entries;
    StreamOverrideTable normal;
    StreamOverrideTable emergency;
    for (int i = 0; i < 200000 && running(); ++i) {
      if (manager->GetScenariosIfChanged(video_hash, true, rings, elements)) ++polls_delivered;
      for (const RtmpStreamBufferPtr& ring : rings) {
        uint64_t width = 0;
        uint64_t height = 0;
        ring->GetResolution(width, height);
      }
      manager->GetScenariosIfChanged(audio_hash, false, rings, elements);
      manager->GetSourcesIfChanged(sources_hash, i % 2 == 0, elements);
      manager->GetOverrideSettingsIfChanged(override_hash, entries);
      if (manager->GetStreamOverridesIfChanged(normal, emergency, i % 10 == 0)) {
        const RtmpStreamBufferPtr source = emergency.Find("live/s1");
        if (source) {
          EXPECT_FALSE(source->GetApp().empty());
        }
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(polls_delivered.load(), 0u);

  // Every ring was removed: nothing feeds an input any more.
  std::string hash;
  std::vector<RtmpStreamBufferPtr> rings;
  std::vector<ScenarioElementInfo> elements;
  manager->GetScenariosIfChanged(hash, true, rings, elements);
  EXPECT_TRUE(rings.empty());
  hash.clear();
  manager->GetScenariosIfChanged(hash, false, rings, elements);
  EXPECT_TRUE(rings.empty());
  StreamOverrideTable normal;
  StreamOverrideTable emergency;
  manager->GetStreamOverridesIfChanged(normal, emergency, true);
  EXPECT_EQ(normal.Find("live/s1"), nullptr);
  EXPECT_EQ(emergency.Find("live/s1"), nullptr);
}

}  // namespace

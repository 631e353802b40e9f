// The ring registry: keys, replacement by a newer ring of the same name, and
// what the stream observers hear. Each test case runs in a fresh process,
// so the registry starts empty.
#include "core/live/rtmp_stream_buffer_registry.h"

#include "core/base/config_loader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct RecordingObserver : LiveStreamObserver {
  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override { events.push_back("+" + ring->GetKey()); }
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override {
    events.push_back(std::string(ring->IsRemoved() ? "-" : "!") + ring->GetKey());
  }
  std::vector<std::string> events;
};

TEST(RingRegistry, SameNameTwice) {
  auto& registry = RtmpStreamBufferRegistry::Instance();
  RecordingObserver observer;
  registry.AddObserver(&observer);

  RtmpStreamBufferPtr first = registry.Create("live", "s1", "", false);
  RtmpStreamBufferPtr second = registry.Create("live", "s1", "k=v", true);
  EXPECT_EQ(first->GetKey(), "0/live/s1");
  EXPECT_EQ(second->GetKey(), "1/live/s1");
  EXPECT_EQ(second->GetSource(), "k=v");
  EXPECT_TRUE(second->IsTranscoderOutput());
  EXPECT_EQ(registry.Find("live", "s1"), second);
  EXPECT_FALSE(registry.Find("live", "s2"));
  EXPECT_FALSE(registry.Find("live/s1", ""));

  // Removing the replaced ring tells the observers, marked removed, and
  // leaves the newer ring in place.
  registry.Remove(first);
  EXPECT_TRUE(first->IsRemoved());
  EXPECT_FALSE(second->IsRemoved());
  EXPECT_EQ(registry.Find("live", "s1"), second);
  registry.Remove(second);
  EXPECT_FALSE(registry.Find("live", "s1"));
  EXPECT_EQ(observer.events, (std::vector<std::string>{"+0/live/s1", "+1/live/s1", "-0/live/s1", "-1/live/s1"}));

  // A removed ring stays readable for the readers that hold it.
  EXPECT_EQ(first->GetWriteCounter(), 0u);
}

TEST(RingRegistry, ObserverRegistration) {
  auto& registry = RtmpStreamBufferRegistry::Instance();
  RtmpStreamBufferPtr early = registry.Create("live", "early", "", false);

  RecordingObserver late;
  registry.AddObserver(&late);
  registry.AddObserver(&late);
  registry.AddObserver(nullptr);
  RtmpStreamBufferPtr later = registry.Create("app", "later", "", false);
  EXPECT_EQ(late.events, std::vector<std::string>{"+1/app/later"});

  late.events.clear();
  registry.Remove(nullptr);
  EXPECT_TRUE(late.events.empty());

  registry.Remove(later);
  EXPECT_EQ(late.events, std::vector<std::string>{"-1/app/later"});
  EXPECT_EQ(registry.Find("live", "early"), early);
}

TEST(RingRegistry, RingsTakeTheDefaultSettings) {
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Create("live", "cap", "", false);
  EXPECT_EQ(ring->GetCapacity(), 1024u);
  ring->SetHevcSequenceHeader(nullptr, nullptr, 0, nullptr, 0);
  EXPECT_EQ(ring->GetVideoSequenceHeader()->GetData()[0], 0x90);  // Enhanced RTMP
}

// The smallest accepted ring with the default DVR lag of 512: the DVR
// reader starts just after the oldest item and reads on without overruns.
TEST(RingRegistry, RingsTakeTheConfiguredSettings) {
  std::istringstream conf(
      "rtmp_buffer_items = 500\n"
      "enhanced_rtmp_enabled = false\n"
      "decoder_buffer_initial_offset = 10\n"
      "kwiq_add_steady_timestamps = true\n");
  ASSERT_EQ(LoadConfigFile(conf), 0);
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Create("live", "cfg", "", false);
  EXPECT_EQ(ring->GetCapacity(), 500u);
  ring->SetHevcSequenceHeader(nullptr, nullptr, 0, nullptr, 0);
  EXPECT_EQ(ring->GetVideoSequenceHeader()->GetData()[0], 0x1C);

  const uint8_t tag[2] = {0xAF, 0x01};
  for (int i = 1; i <= 1200; ++i) ring->AddAudioFrame(tag, 2, tag, 2, 20 * i);
  int64_t position = -1;
  RtmpBufferItemPtr item;
  ASSERT_EQ(ring->NextForDvr(position, item), kRingItem);
  EXPECT_EQ(position, 1201 - 499);
  int read = 0;
  while (ring->NextChecked(position, item) == kRingItem) ++read;
  EXPECT_EQ(read, 498);
  EXPECT_EQ(position, 1200);

  position = -1;
  ASSERT_EQ(ring->NextForDecoder(position, item), kRingItem);
  EXPECT_EQ(position, 1201 - 10);
  EXPECT_NE(item->GetSteadyTime(), 0u);
}

}  // namespace

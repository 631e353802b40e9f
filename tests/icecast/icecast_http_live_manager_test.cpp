// The Icecast HTTP live output: kind 6, and a stream's Icecast metadata
// forgotten with its chunks when the registry drops the stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "icecast/icecast_http_live_manager.h"

namespace {

class OneChunkRing final : public ILiveChunkRing {
 public:
  void AddChunk(const std::string&, const std::string&, uint64_t start, uint64_t, uint64_t, const uint8_t*, uint32_t,
                int) override {
    sequence_ = start;
    filled_ = true;
  }
  void GetOldestChunkName(std::string& name, uint64_t& sequence) const override { GetNewestChunkName(name, sequence); }
  void GetNewestChunkName(std::string& name, uint64_t& sequence) const override {
    if (!filled_) return;
    name = "c";
    sequence = sequence_;
  }
  void FindNextChunk(uint64_t after, std::string&, uint64_t& sequence) const override { sequence = after; }

 private:
  bool filled_ = false;
  uint64_t sequence_ = 0;
};

struct Worker : IHTTPStreamsObserver {
  void StreamUnregistered(int kind, const std::string& key) override { heard += std::to_string(kind) + key + ";"; }
  void StreamChunkAdded(int, const std::string&) override {}
  std::string heard;
};

TEST(IcecastHttpLiveManager, UnregisterForgetsMetadataAndChunks) {
  SetLiveChunkRingFactory([](uint64_t, bool, uint8_t) { return std::make_unique<OneChunkRing>(); });
  IcecastHttpLiveManager& manager = IcecastHttpLiveManager::Instance();
  EXPECT_EQ(manager.GetKind(), 6);
  EXPECT_EQ(&manager, &IcecastHttpLiveManager::Instance());

  Worker worker;
  manager.AddObserver("live/radio", &worker);
  const uint8_t bytes[] = {0xFF, 0xF1};
  manager.AddChunk("live", "radio", 1, 1, 0, bytes, sizeof(bytes), 4);
  manager.SetIcyMetadata("live/radio", "StreamTitle='x';");
  manager.SetIcyMetadata("live/other", "StreamTitle='y';");
  std::string block;
  ASSERT_TRUE(manager.GetIcyMetadata("live/radio", block));

  IIcecastLiveOutput& output = manager;
  output.UnregisterStream("live/radio");
  EXPECT_FALSE(manager.GetIcyMetadata("live/radio", block));
  EXPECT_FALSE(manager.HasStream("live", "radio"));
  EXPECT_EQ(worker.heard, "6live/radio;");
  ASSERT_TRUE(manager.GetIcyMetadata("live/other", block));
  EXPECT_EQ(block, "StreamTitle='y';");
  manager.RemoveObserver("live/radio", &worker);
}

}  // namespace

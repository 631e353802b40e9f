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

TEST(IcecastHttpLiveManager, StreamDescriptions) {
  IcecastHttpLiveManager& manager = IcecastHttpLiveManager::Instance();
  IcecastStreamInfo info;
  info.bitrate = "56";
  info.audio_info = "bitrate=56";
  info.public_flag = 1;
  IIcecastLiveOutput& output = manager;
  output.SetStreamInfo("radio", "a", info, "");
  output.SetStreamInfo("radio", "b", info, "Fixed title");
  IcecastStreamInfo kept;
  ASSERT_EQ(manager.GetStreamSettings("radio/a", kept), 1);
  EXPECT_EQ(kept, info);
  ASSERT_EQ(manager.GetStreamSettings("radio/b", kept), 1);
  EXPECT_EQ(kept.stream_title, "Fixed title");
  EXPECT_EQ(kept.public_flag, 1);
  EXPECT_EQ(manager.GetStreamSettings("radio/c", kept), 0);
  output.UnregisterStream("radio/a");
  EXPECT_EQ(manager.GetStreamSettings("radio/a", kept), 0);
  EXPECT_EQ(manager.GetStreamSettings("radio/b", kept), 1);
}

}  // namespace

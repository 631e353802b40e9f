// The Icecast HTTP live output: kind 6, and a stream's Icecast metadata
// forgotten with its chunks when the registry drops the stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  const std::string x("StreamTitle='x';", 16);
  const std::string y("StreamTitle='y';", 16);
  manager.SetIcyMetadata("live", "radio", reinterpret_cast<const uint8_t*>(x.data()), 16, nullptr, false, false);
  manager.SetIcyMetadata("live", "other", reinterpret_cast<const uint8_t*>(y.data()), 16, nullptr, false, false);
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

// A stand-in bit rate gives way to the measured one; a declared one stays.
// The title a stream's metadata carries is part of its description.
TEST(IcecastHttpLiveManager, MeasuredBitRateAndCurrentTitle) {
  IcecastHttpLiveManager& manager = IcecastHttpLiveManager::Instance();
  IIcecastLiveOutput& output = manager;
  IcecastStreamInfo estimated;
  estimated.bitrate = "56";
  estimated.audio_info = "bitrate=56";
  estimated.bitrate_estimated = true;
  IcecastStreamInfo declared = estimated;
  declared.bitrate = "96";
  declared.audio_info = "bitrate=96;channels=2";
  declared.bitrate_estimated = false;
  output.SetStreamInfo("radio", "m1", estimated, "");
  output.SetStreamInfo("radio", "m2", declared, "");
  output.SetMeasuredBitrate("radio/m1", 128);
  output.SetMeasuredBitrate("radio/m2", 128);
  output.SetMeasuredBitrate("radio/none", 128);
  IcecastStreamInfo kept;
  ASSERT_EQ(manager.GetStreamSettings("radio/m1", kept), 1);
  EXPECT_EQ(kept.bitrate, "128");
  EXPECT_EQ(kept.audio_info, "bitrate=128");
  ASSERT_EQ(manager.GetStreamSettings("radio/m2", kept), 1);
  EXPECT_EQ(kept.bitrate, "96");
  EXPECT_EQ(kept.audio_info, "bitrate=96;channels=2");
  EXPECT_EQ(kept.stream_title, "");
  const std::string block("StreamTitle='Now playing';\0\0\0\0\0\0", 32);
  manager.SetIcyMetadata("radio", "m2", reinterpret_cast<const uint8_t*>(block.data()), 32, nullptr, true, false);
  ASSERT_EQ(manager.GetStreamSettings("radio/m2", kept), 1);
  EXPECT_EQ(kept.stream_title, "Now playing");
  output.UnregisterStream("radio/m1");
  output.UnregisterStream("radio/m2");
}

// A ring that keeps every chunk's bytes.
class KeepingRing final : public ILiveChunkRing {
 public:
  explicit KeepingRing(std::vector<std::vector<uint8_t>>* chunks) : chunks_(chunks) {}
  void AddChunk(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t, const uint8_t* data,
                uint32_t size, int) override {
    chunks_->emplace_back(data, data + size);
  }
  void GetOldestChunkName(std::string&, uint64_t&) const override {}
  void GetNewestChunkName(std::string&, uint64_t&) const override {}
  void FindNextChunk(uint64_t after, std::string&, uint64_t& sequence) const override { sequence = after; }

 private:
  std::vector<std::vector<uint8_t>>* chunks_;
};

uint64_t Le(const std::vector<uint8_t>& bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

// (position, text) of every index entry of a framed chunk, as the listener
// pump walks them.
std::vector<std::pair<uint64_t, std::string>> Index(const std::vector<uint8_t>& chunk) {
  std::vector<std::pair<uint64_t, std::string>> entries;
  EXPECT_GT(chunk.size(), 12u);
  const uint64_t at_index = Le(chunk, 8, 4);
  EXPECT_LE(at_index, chunk.size());
  for (size_t at = at_index; at + 9 <= chunk.size();) {
    const size_t length = chunk[at + 8] * 16u;
    EXPECT_LE(at + 9 + length, chunk.size());
    entries.emplace_back(Le(chunk, at, 8), std::string(chunk.begin() + at + 9, chunk.begin() + at + 9 + length));
    at += 9 + length;
  }
  return entries;
}

TEST(IcecastHttpLiveManager, ChunksFramedWhenTheStreamHasAMetadataInterval) {
  std::vector<std::vector<uint8_t>> chunks;
  SetLiveChunkRingFactory([&](uint64_t, bool, uint8_t) { return std::make_unique<KeepingRing>(&chunks); });
  IcecastHttpLiveManager& manager = IcecastHttpLiveManager::Instance();
  IcecastStreamInfo framed;
  framed.metadata_interval = 8192;
  manager.SetStreamInfo("live", "framed", framed, "");
  manager.SetStreamInfo("live", "titled", framed, "Station");
  manager.SetStreamInfo("live", "plain", IcecastStreamInfo(), "");

  const std::vector<uint8_t> audio = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0xBF, 0xFC, 0x21};
  std::vector<IcyMetadataBlock> blocks(4);
  blocks[0] = {1000, std::string("StreamTitle='Artist - Song';StreamUrl='';\0\0\0\0\0\0\0", 48)};
  blocks[1] = {1004, std::string(20, 'x')};    // not a multiple of 16: left out
  blocks[2] = {1005, std::string()};           // empty: left out
  blocks[3] = {1006, std::string(4080, 'y')};  // the largest block
  manager.AddChunkWithMetadata("live", "framed", 0, 2, 0, audio.data(), 8, 4, blocks, 1000);
  ASSERT_EQ(chunks.size(), 1u);
  const std::vector<uint8_t>& chunk = chunks[0];
  EXPECT_EQ(Le(chunk, 0, 8), 1000u);
  EXPECT_EQ(Le(chunk, 8, 4), 20u);
  EXPECT_EQ(std::vector<uint8_t>(chunk.begin() + 12, chunk.begin() + 20), audio);
  const auto index = Index(chunk);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].first, 1000u);
  EXPECT_EQ(chunk[20 + 8], 3);
  EXPECT_EQ(index[0].second, blocks[0].text);
  EXPECT_EQ(index[1].first, 1006u);
  EXPECT_EQ(index[1].second.size(), 4080u);
  EXPECT_EQ(chunk.size(), 20u + 9 + 48 + 9 + 4080);

  // The fixed title, at the chunk's first byte.
  const std::vector<std::pair<uint64_t, uint64_t>> frames = {{500, 0}, {504, 90000}};
  manager.AddChunkWithTitle("live", "titled", 0, 2, 0, audio.data(), 8, 4, frames);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(Le(chunks[1], 0, 8), 500u);
  const auto titled = Index(chunks[1]);
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(titled[0].first, 500u);
  EXPECT_EQ(titled[0].second, std::string("StreamTitle='Station';StreamUrl='';\0\0\0\0\0\0\0\0\0\0\0\0\0", 48));

  // Without an interval (or a description) the item is the audio alone.
  manager.AddChunkWithMetadata("live", "plain", 0, 2, 0, audio.data(), 8, 5, blocks, 1000);
  manager.AddChunkWithTitle("live", "unknown", 0, 2, 0, audio.data(), 8, 5, frames);
  manager.AddPlainChunk("live", "framed", 0, 2, 0, audio.data(), 8, 4);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[2], audio);
  EXPECT_EQ(chunks[3], audio);
  EXPECT_EQ(chunks[4], audio);
  SetLiveChunkRingFactory(nullptr);
}

// The chunk being built carries the entries its finished chunk's index
// will have: the blocks that apply so far (usable ones only), or the fixed
// title at its first byte; a stream without an interval has none.
TEST(IcecastHttpLiveManager, TheChunkBeingBuiltHasItsMetadataEntries) {
  std::vector<std::vector<uint8_t>> chunks;
  SetLiveChunkRingFactory([&](uint64_t, bool, uint8_t) { return std::make_unique<KeepingRing>(&chunks); });
  IcecastHttpLiveManager& manager = IcecastHttpLiveManager::Instance();
  IcecastStreamInfo framed;
  framed.metadata_interval = 8192;
  manager.SetStreamInfo("live", "open-framed", framed, "");
  manager.SetStreamInfo("live", "open-titled", framed, "Station");
  manager.SetStreamInfo("live", "open-plain", IcecastStreamInfo(), "");
  const std::vector<uint8_t> audio = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0xBF, 0xFC, 0x21};
  const std::string song("StreamTitle='Artist - Song';StreamUrl='';\0\0\0\0\0\0\0", 48);
  std::vector<IcyMetadataBlock> blocks = {{1000, song}, {1004, std::string(20, 'x')}};
  for (const char* stream : {"open-framed", "open-titled", "open-plain"}) {
    manager.AddOpenChunkAudio("live", stream, audio.data(), 8, 0, 1000, 4, blocks);
  }
  blocks.push_back({1006, std::string(32, 'z')});
  for (const char* stream : {"open-framed", "open-titled", "open-plain"}) {
    manager.AddOpenChunkAudio("live", stream, audio.data(), 8, 8, 1000, 4, blocks);
  }
  uint64_t at = 0;
  std::string block;
  const auto open = manager.GetOpenChunk("live/open-framed");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Size(), 16u);
  ASSERT_TRUE(open->FindMetadata(1005, at, block));
  EXPECT_EQ(at, 1000u);
  EXPECT_EQ(block, std::string(1, '\3') + song);
  ASSERT_TRUE(open->FindMetadata(1006, at, block));
  EXPECT_EQ(block, std::string(1, '\2') + std::string(32, 'z'));

  const auto titled = manager.GetOpenChunk("live/open-titled");
  ASSERT_NE(titled, nullptr);
  ASSERT_TRUE(titled->FindMetadata(2000, at, block));
  EXPECT_EQ(at, 1000u);
  EXPECT_EQ(block, std::string(1, '\3') + std::string("StreamTitle='Station';StreamUrl='';\0\0\0\0\0\0\0\0\0\0\0\0\0", 48));

  const auto plain = manager.GetOpenChunk("live/open-plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Size(), 16u);
  EXPECT_FALSE(plain->FindMetadata(2000, at, block));
  for (const char* key : {"live/open-framed", "live/open-titled", "live/open-plain"}) manager.UnregisterStream(key);
  EXPECT_TRUE(open->IsClosed());
  SetLiveChunkRingFactory(nullptr);
}

TEST(IcecastHttpLiveManager, RawBlocksAndTheirTitles) {
  IcecastHttpLiveManager& manager = IcecastHttpLiveManager::Instance();
  const std::string block("StreamTitle='A - B';StreamUrl='http://u';\0\0\0\0\0\0\0", 48);
  manager.SetIcyMetadata("live", "r", reinterpret_cast<const uint8_t*>(block.data()), 48, nullptr, true, false);
  std::string title, url, kept;
  ASSERT_TRUE(manager.GetIcyTitle("live/r", title, url));
  EXPECT_EQ(title, "A - B");
  EXPECT_EQ(url, "http://u");
  ASSERT_TRUE(manager.GetIcyMetadata("live/r", kept));
  EXPECT_EQ(kept, block);
  // Without the parse flag the title stays; malformed blocks change nothing.
  const std::string other("StreamTitle='C';", 16);
  manager.SetIcyMetadata("live", "r", reinterpret_cast<const uint8_t*>(other.data()), 16, nullptr, false, false);
  const std::string odd(20, 'z');
  manager.SetIcyMetadata("live", "r", reinterpret_cast<const uint8_t*>(odd.data()), 20, nullptr, true, false);
  const std::string big(4096, 'z');
  manager.SetIcyMetadata("live", "r", reinterpret_cast<const uint8_t*>(big.data()), 4096, nullptr, true, false);
  ASSERT_TRUE(manager.GetIcyTitle("live/r", title, url));
  EXPECT_EQ(title, "A - B");
  ASSERT_TRUE(manager.GetIcyMetadata("live/r", kept));
  EXPECT_EQ(kept, other);
}

}  // namespace

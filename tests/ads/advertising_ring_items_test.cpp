// What the inline advertisement players ask of live ring items: the item
// kinds, the return-to-network cue in SCTE-35 items written by the
// project's own writer and by the live registry's operator cues, the
// expiry of splice-started breaks, and the live picture size that picks an
// advertisement's size variant.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "ads/advertising_ring_items.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/avc_config.h"
#include "formats/scte35.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Type = RtmpBufferItemType;

RtmpBufferItemPtr Item(const std::vector<uint8_t>& bytes, Type type) {
  return RtmpBufferItem::MakeData(bytes.data(), uint32_t(bytes.size()), type, 0);
}

std::vector<uint8_t> SpliceInsert(bool out_of_network) {
  std::vector<uint8_t> section(kMaxSpliceInsertSectionSize);
  const uint32_t size =
      WriteSpliceInfoSection(section.data(), uint32_t(section.size()), 5, out_of_network, true, 30 * 90000, 0);
  EXPECT_NE(size, 0u);
  section.resize(size);
  return section;
}

TEST(AdvertisingRingItemsTest, ItemKinds) {
  const std::set<uint32_t> inter = {4, 7, 10, 12, 14, 16};
  const std::set<uint32_t> video = {3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::set<uint32_t> audio = {5, 17, 18, 19};
  for (uint32_t code = 0; code <= 28; ++code) {
    const Type type = static_cast<Type>(code);
    EXPECT_EQ(IsVideoInterFrameItem(type), inter.count(code) != 0) << code;
    EXPECT_EQ(IsVideoItemType(type), video.count(code) != 0) << code;
    EXPECT_EQ(IsAudioItemType(type), audio.count(code) != 0) << code;
  }
}

TEST(AdvertisingRingItemsTest, ReturnToNetworkCues) {
  test::MainLog log;
  std::vector<uint8_t> encrypted = SpliceInsert(false);
  encrypted[4] |= 0x80;  // encrypted_packet
  const std::shared_ptr<SpliceOutContCommand> continuation = SpliceOutContCommand::Create(5000, 30000, 90000);
  ASSERT_TRUE(continuation);
  const std::vector<uint8_t> time_signal(continuation->GetSectionData(),
                                         continuation->GetSectionData() + continuation->GetSectionSize());
  std::vector<uint8_t> cut = SpliceInsert(false);
  cut.resize(cut.size() - 8);
  struct Case {
    const char* name;
    RtmpBufferItemPtr item;
    bool cue_in;
  };
  const Case cases[] = {
      {"out of network", Item(SpliceInsert(true), Type::SpliceInfo), false},
      {"back to the network", Item(SpliceInsert(false), Type::SpliceInfo), true},
      {"time_signal", Item(time_signal, Type::SpliceInfo), false},
      {"encrypted", Item(encrypted, Type::SpliceInfo), false},
      {"cut short", Item(cut, Type::SpliceInfo), false},
      {"not a splice item", Item(SpliceInsert(false), Type::Metadata), false},
      {"no item", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractSpliceEvents(c.item, "live", "s1"), c.cue_in) << c.name;
}

TEST(AdvertisingRingItemsTest, ExpiredSpliceBreaks) {
  auto entry = [](uint64_t time, bool on_splice_in) {
    AdvertisingScheduledContent content;
    content.time = time;
    content.group.break_on_splice_in = on_splice_in;
    return content;
  };
  struct Case {
    uint64_t now;
    uint64_t scale;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {
      {9999, 1000, {0, 10, 20, 1000000}},  // only the flagged break at 0 has started
      {10000, 1000, {0, 20, 1000000}},     // the flagged break at 10 s starts now
      {20 * 90000, 90000, {0, 1000000}},   // 90 kHz stream time
      {UINT64_MAX, 90000, {0, 1000000}},   // no overflow of time x scale
      {UINT64_MAX, UINT64_MAX, {0, 10, 20, 1000000}},  // 10 x scale is past now
  };
  for (const Case& c : cases) {
    // Flagged at 0, 10 and 20 s; never-flagged at 0 and far in the past or future.
    std::vector<AdvertisingScheduledContent> list = {entry(0, false), entry(0, true), entry(10, true),
                                                     entry(20, true), entry(1000000, false)};
    RemoveExpiredSpliceEvents(list, c.now, c.scale);
    std::vector<uint64_t> left;
    for (const auto& e : list) left.push_back(e.time);
    EXPECT_EQ(left, c.left) << c.now << " / " << c.scale;
  }
}

TEST(AdvertisingRingItemsTest, ShortSequenceHeaderGivesNoSize) {
  test::MainLog log;
  const std::vector<uint8_t> header = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1f, 0xff};
  uint32_t width = 7;
  uint32_t height = 7;
  AvcSpsInfo info;
  EXPECT_FALSE(GetVideoItemResolution(Item(header, Type::AvcSequenceHeader), width, height, info));
  EXPECT_NE(log.Text().find("[VM] wrong message size 10"), std::string::npos);
  EXPECT_FALSE(GetVideoItemResolution(nullptr, width, height, info));

  LiveRingSettings settings;
  RtmpStreamBuffer ring("live", "s1", "", false, 1, settings);
  std::vector<AdvertisingContentPtr> variants = {std::make_shared<AdvertisingContent>("a", ""),
                                                 std::make_shared<AdvertisingContent>("b", "")};
  variants[0]->SetHeight(1080);
  variants[1]->SetHeight(360);
  // No video yet: the first variant.
  EXPECT_EQ(SelectContentVariantForStream(variants, ring), variants[0]);
  ring.SetAvcSequenceHeader(header.data() + 5, uint32_t(header.size() - 5), header.data() + 5,
                            uint32_t(header.size() - 5));
  EXPECT_EQ(SelectContentVariantForStream(variants, ring), variants[0]);
}

// The live registry's operator cues on a real stream's ring, and the
// stream's picture size read from the ring's sequence header.
TEST(AdvertisingRingItemsTest, OperatorCuesOnALiveRing) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  std::istringstream settings_text("scte35_processing_enabled = true\n");
  ASSERT_EQ(LoadConfigFile(settings_text, GetConfig()), 0);
  const test::FlvMedia media = test::MakeFlv(
      dir, "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=r=48000 -t 3 -c:v libx264 -g 25 -pix_fmt yuv420p "
           "-c:a aac -ac 2");
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamSettings global;
  global.protocols = 0;
  registry.SetRtmpSettings("h1", RtmpInterfaceList{}, global, {}, AbrSettings());
  std::shared_ptr<LiveStreamInfo> stream =
      AsLiveStreamInfo(registry.registerStream("live", "t", kLiveProtocolRtmp, false, false, "", "127.0.0.1", ""));
  ASSERT_TRUE(stream);
  const size_t half = media.tags.size() / 2;
  test::FeedFlv(*stream, std::vector<test::FlvTag>(media.tags.begin(), media.tags.begin() + half / 2));
  SpliceRequest out;
  out.duration.Set(30, 0);
  ASSERT_EQ(registry.AddSpliceCommand("live/t", out), 1);
  test::FeedFlv(*stream, std::vector<test::FlvTag>(media.tags.begin() + half / 2, media.tags.begin() + half));
  SpliceRequest in;
  in.out = false;
  ASSERT_EQ(registry.AddSpliceCommand("live/t", in), 1);
  test::FeedFlv(*stream, std::vector<test::FlvTag>(media.tags.begin() + half, media.tags.end()));

  // The ring as a sender walks it: two SCTE-35 items, the second ends the
  // break; frames are told apart.
  const RtmpStreamBuffer& ring = *stream->GetRing();
  std::vector<bool> cues;
  size_t video = 0;
  size_t audio = 0;
  int64_t position = -1;
  RtmpBufferItemPtr item;
  for (int i = 0; i < 100000 && ring.NextChecked(position, item) == kRingItem; ++i) {
    if (item->GetType() == Type::SpliceInfo) cues.push_back(ExtractSpliceEvents(item, "live", "t"));
    if (IsVideoItemType(item->GetType())) ++video;
    if (IsAudioItemType(item->GetType())) ++audio;
  }
  EXPECT_EQ(cues, (std::vector<bool>{false, true}));
  EXPECT_EQ(video, 75u);
  EXPECT_GT(audio, 100u);

  uint32_t width = 0;
  uint32_t height = 0;
  AvcSpsInfo info;
  ASSERT_TRUE(GetVideoItemResolution(ring.GetVideoSequenceHeader(), width, height, info));
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 360u);
  std::vector<AdvertisingContentPtr> variants;
  for (int h : {1080, 720, 360, 240}) {
    variants.push_back(std::make_shared<AdvertisingContent>(std::to_string(h), ""));
    variants.back()->SetHeight(h);
  }
  EXPECT_EQ(SelectContentVariantForStream(variants, ring)->GetId(), "360");
  registry.unregisterStream(stream);
}

}  // namespace

// Item layouts as the ring writers build them: tag header bytes, timing
// fields, the zero tail and the size, for every item type.
#include "core/live/rtmp_buffer_item.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/live/ring_test_util.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/mpeg2ts_descriptor.h"

namespace {

using ringtest::Bytes;
using ringtest::Header;
using T = RtmpBufferItemType;

const std::vector<uint8_t> kPayload = Bytes({0xDE, 0xAD, 0xBE, 0xEF, 0x42});
const uint8_t* P() { return kPayload.data(); }
uint32_t N() { return static_cast<uint32_t>(kPayload.size()); }

struct ItemCase {
  const char* name;
  std::function<void(RtmpStreamBuffer&)> write;
  T type;
  std::vector<uint8_t> header;
  uint64_t timestamp;
  uint64_t timestamp_ms;
  uint32_t composition_offset;
  uint32_t tail;
  bool enhanced = true;
  uint32_t video_timescale = 1000;
};

std::vector<ItemCase> Cases() {
  const auto subtitle_descriptor = std::make_shared<Mpeg2tsDescriptor>(
      Bytes({0x59, 0x08, 'e', 'n', 'g', 0x10, 0, 1, 0, 1}).data(), 10);
  const std::vector<uint8_t> hvc1 = Bytes({'h', 'v', 'c', '1'});
  auto with = [](std::vector<uint8_t> head, const std::vector<uint8_t>& more) {
    head.insert(head.end(), more.begin(), more.end());
    return head;
  };
  return {
      {"metadata", [](auto& r) { r.setMetadata(P(), N(), false); }, T::Metadata, {}, 0, 0, 0, 0},
      {"aac header",
       [](auto& r) { r.SetAacSequenceHeader(Bytes({0xAF, 0x00}).data(), P(), N(), 2, 4, 2); },
       T::AacSequenceHeader, Bytes({0xAF, 0x00}), 0, 0, 0, 0},
      {"avc header", [](auto& r) { r.SetAvcSequenceHeader(P(), N(), P(), N()); }, T::AvcSequenceHeader,
       Bytes({0x17, 0, 0, 0, 0}), 0, 0, 0, 0},
      {"avc key", [](auto& r) { r.AddAvcFrame(P(), N(), 1000, 40, 1); }, T::AvcKeyFrame,
       Bytes({0x17, 0x01, 0, 0, 40}), 1000, 1000, 40, 64},
      {"avc inter", [](auto& r) { r.AddAvcFrame(P(), N(), 1040, 0x12345, 2); }, T::AvcInterFrame,
       Bytes({0x27, 0x01, 0x01, 0x23, 0x45}), 1040, 1040, 0x12345, 64},
      {"audio", [](auto& r) { r.AddAudioFrame(Bytes({0xAF, 0x01}).data(), 2, P(), N(), 1021); }, T::AudioFrame,
       Bytes({0xAF, 0x01}), 1021, 1021, 0, 64},
      {"hevc header", [](auto& r) { r.SetHevcSequenceHeader(nullptr, P(), N(), nullptr, 0); },
       T::HevcSequenceHeader, with(Bytes({0x90}), hvc1), 0, 0, 0, 0},
      {"hevc inter", [](auto& r) { r.AddHevcFrame(P(), N(), 2000, 80, 2); }, T::HevcInterFrame,
       with(with(Bytes({0xA1}), hvc1), Bytes({0, 0, 80})), 2000, 2000, 80, 64},
      {"hevc inter 0 ms", [](auto& r) { r.AddHevcFrame(P(), N(), 2000, 0, 2); }, T::HevcInterFrame,
       with(Bytes({0xA3}), hvc1), 2000, 2000, 0, 64},
      {"hevc key", [](auto& r) { r.AddHevcFrame(P(), N(), 2000, 80, 1); }, T::HevcKeyFrame,
       with(with(Bytes({0x91}), hvc1), Bytes({0, 0, 80})), 2000, 2000, 80, 64},
      {"hevc key 0 ms", [](auto& r) { r.AddHevcFrame(P(), N(), 2000, 0, 1); }, T::HevcKeyFrame,
       with(Bytes({0x93}), hvc1), 2000, 2000, 0, 64},
      // 45 ticks of 90 kHz are half a millisecond: 0 ms, no composition time.
      {"hevc inter rounds to 0 ms", [](auto& r) { r.AddHevcFrame(P(), N(), 180000, 45, 2); }, T::HevcInterFrame,
       with(Bytes({0xA3}), hvc1), 180000, 2000, 45, 64, true, 90000},
      {"hevc header legacy", [](auto& r) { r.SetHevcSequenceHeader(nullptr, P(), N(), nullptr, 0); },
       T::HevcSequenceHeader, Bytes({0x1C, 0, 0, 0, 0}), 0, 0, 0, 0, false},
      {"hevc inter legacy", [](auto& r) { r.AddHevcFrame(P(), N(), 2000, 80, 2); }, T::HevcInterFrame,
       Bytes({0x2C, 0x01, 0, 0, 80}), 2000, 2000, 80, 64, false},
      {"hevc key legacy", [](auto& r) { r.AddHevcFrame(P(), N(), 2000, 0, 1); }, T::HevcKeyFrame,
       Bytes({0x1C, 0x01, 0, 0, 0}), 2000, 2000, 0, 64, false},
      // A 90 kHz offset goes into CT24 in ms and stays in 90 kHz in the item.
      {"avc key 90 kHz", [](auto& r) { r.AddAvcFrame(P(), N(), 180000, 3600, 1); }, T::AvcKeyFrame,
       Bytes({0x17, 0x01, 0, 0, 40}), 180000, 2000, 3600, 64, true, 90000},
      {"mpeg2 key", [](auto& r) { r.AddMpeg2VideoFrame(P(), N(), 90000, 3600, 1); }, T::Mpeg2VideoKeyFrame, {},
       90000, 0, 3600, 64, true, 90000},
      {"mpeg2 other", [](auto& r) { r.AddMpeg2VideoFrame(P(), N(), 93600, 0, 0); }, T::Mpeg2VideoFrame, {},
       93600, 0, 0, 64, true, 90000},
      {"vp6 key", [](auto& r) { r.AddVp6Frame(P(), N(), 500, 1); }, T::Vp6KeyFrame, Bytes({0x14}), 500, 500, 0,
       64},
      {"vp6 inter", [](auto& r) { r.AddVp6Frame(P(), N(), 540, 2); }, T::Vp6InterFrame, Bytes({0x24}), 540, 540,
       0, 64},
      {"vp8 key", [](auto& r) { r.AddVp8Frame(P(), N(), 500, true); }, T::Vp8KeyFrame, {}, 500, 500, 0, 64},
      {"vp8 inter", [](auto& r) { r.AddVp8Frame(P(), N(), 540, false); }, T::Vp8InterFrame, {}, 540, 540, 0, 64},
      {"vp9 key", [](auto& r) { r.AddVp9Frame(P(), N(), 500, true); }, T::Vp9KeyFrame, {}, 500, 500, 0, 64},
      {"vp9 inter", [](auto& r) { r.AddVp9Frame(P(), N(), 540, false); }, T::Vp9InterFrame, {}, 540, 540, 0, 64},
      {"ac3", [](auto& r) { r.AddAc3Frame(P(), N(), 32, 0x2F); }, T::Ac3Frame, Bytes({0x2F}), 32, 32, 0, 64},
      {"eac3", [](auto& r) { r.AddEac3Frame(P(), N(), 32, 0x3F); }, T::Eac3Frame, Bytes({0x3F}), 32, 32, 0, 64},
      {"g711", [](auto& r) { r.AddG711Frame(P(), N(), 20); }, T::G711Frame, {}, 20, 20, 0, 64},
      {"splice", [](auto& r) { r.AddSpliceInfo(P(), N()); }, T::SpliceInfo, {}, 0, 0, 0, 0},
      {"subtitle", [=](auto& r) { r.AddSubtitle(subtitle_descriptor, P(), N(), 7000, 900); }, T::Subtitle,
       Bytes({0x59, 0x08, 'e', 'n', 'g', 0x10, 0, 1, 0, 1}), 7000, 0, 900, 0},
      {"icy", [](auto& r) { r.AddIcyMetadata(P(), N()); }, T::IcyMetadata, {}, 0, 0, 0, 0},
      {"klv", [](auto& r) { r.AddKlv(3, P(), N(), 7000, 10); }, T::Klv, Bytes({3}), 7000, 0, 10, 0},
      {"opus head", [](auto& r) { r.SetOpusHeader(P(), N()); }, T::OpusHeader, {}, 0, 0, 0, 0},
      {"opus", [](auto& r) { r.AddOpusFrame(P(), N(), 60); }, T::OpusFrame, {}, 60, 60, 0, 64},
      {"av1 header", [](auto& r) { r.SetAv1SequenceHeader(P(), N()); }, T::Av1SequenceHeader,
       Bytes({0x90, 'a', 'v', '0', '1'}), 0, 0, 0, 0},
      {"av1 inter", [](auto& r) { r.AddAv1Frame(P(), N(), 3000, 2); }, T::Av1InterFrame,
       Bytes({0xA1, 'a', 'v', '0', '1'}), 3000, 3000, 0, 64},
      {"av1 key", [](auto& r) { r.AddAv1Frame(P(), N(), 3000, 1); }, T::Av1KeyFrame,
       Bytes({0x91, 'a', 'v', '0', '1'}), 3000, 3000, 0, 64},
  };
}

TEST(RtmpBufferItem, LayoutOfEveryType) {
  std::set<T> covered;
  for (const ItemCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto ring = ringtest::MakeRing(16, c.enhanced);
    ring->SetVideoTimescale(c.video_timescale);
    c.write(*ring);
    int64_t position = -1;
    RtmpBufferItemPtr item;
    ASSERT_EQ(ring->GetLast(position, item), kRingItem);
    EXPECT_EQ(item->GetType(), c.type);
    EXPECT_EQ(Header(*item), c.header);
    EXPECT_EQ(item->GetHeaderSize(), c.header.size());
    EXPECT_EQ(item->GetSize(), c.header.size() + kPayload.size());
    EXPECT_EQ(std::vector<uint8_t>(item->GetPayload(), item->GetPayload() + item->GetPayloadSize()), kPayload);
    EXPECT_EQ(item->GetTimestamp(), c.timestamp);
    EXPECT_EQ(item->GetTimestampMs64(), c.timestamp_ms);
    EXPECT_EQ(item->GetTimestampMs(), static_cast<uint32_t>(c.timestamp_ms));
    EXPECT_EQ(item->GetCompositionOffset(), c.composition_offset);
    EXPECT_EQ(item->GetSteadyTime(), 0u);
    EXPECT_EQ(item->GetSequence(), 0u);
    for (uint32_t i = 0; i < c.tail; ++i) ASSERT_EQ(item->GetData()[item->GetSize() + i], 0) << "tail " << i;
    covered.insert(c.type);
  }
  EXPECT_EQ(covered.size(), 29u);
}

TEST(RtmpBufferItem, TimestampMsCutTo32Bits) {
  const uint64_t ms = 0x100000010ULL;
  auto item = RtmpBufferItem::Make(nullptr, 0, P(), N(), ms, ms, 0, T::AudioFrame, 0, 64);
  EXPECT_EQ(item->GetTimestampMs64(), ms);
  EXPECT_EQ(item->GetTimestampMs(), 0x10u);
}

TEST(RtmpBufferItem, ExtraDataNeedsPointerAndLength) {
  const auto extra = Bytes({1, 2, 3});
  auto both = RtmpBufferItem::Make(nullptr, 0, P(), N(), 0, 0, 0, T::AvcSequenceHeader, 0, 0, extra.data(), 3);
  ASSERT_EQ(both->GetExtraDataSize(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(both->GetExtraData(), both->GetExtraData() + 3), extra);
  // The extra bytes are a copy.
  EXPECT_NE(both->GetExtraData(), extra.data());

  auto no_length = RtmpBufferItem::Make(nullptr, 0, P(), N(), 0, 0, 0, T::AvcSequenceHeader, 0, 0, extra.data(), 0);
  EXPECT_EQ(no_length->GetExtraData(), nullptr);
  EXPECT_EQ(no_length->GetExtraDataSize(), 0u);
  auto no_pointer = RtmpBufferItem::Make(nullptr, 0, P(), N(), 0, 0, 0, T::AvcSequenceHeader, 0, 0, nullptr, 3);
  EXPECT_EQ(no_pointer->GetExtraData(), nullptr);
  EXPECT_EQ(no_pointer->GetExtraDataSize(), 0u);
}

TEST(RtmpBufferItem, EmptyDataItem) {
  auto item = RtmpBufferItem::MakeData(nullptr, 0, T::Metadata, 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetSize(), 0u);
  EXPECT_EQ(item->GetHeaderSize(), 0u);
  EXPECT_EQ(item->GetPayloadSize(), 0u);
}

TEST(RtmpBufferItem, AudioConfigAndCodecParameters) {
  auto ring = ringtest::MakeRing();
  ring->SetAacSequenceHeader(Bytes({0xAF, 0x00}).data(), Bytes({0x12, 0x10}).data(), 2, 2, 4, 2);
  uint8_t object_type = 0, sampling_index = 0, channels = 0;
  ring->GetAudioSequenceHeader()->GetAudioConfig(object_type, sampling_index, channels);
  EXPECT_EQ(object_type, 2);
  EXPECT_EQ(sampling_index, 4);
  EXPECT_EQ(channels, 2);

  auto sets = std::make_unique<HevcParameterSets>();
  sets->vps.emplace_back(Bytes({0x40, 0x01}).data(), 2);
  sets->sps.emplace_back(Bytes({0x42, 0x01, 0x01}).data(), 3);
  sets->pps.emplace_back(Bytes({0x44, 0x01}).data(), 2);
  const auto extra = Bytes({9, 9});
  ring->SetHevcSequenceHeader(std::move(sets), P(), N(), extra.data(), 2);
  RtmpBufferItemPtr header = ring->GetVideoSequenceHeader();
  ASSERT_NE(header->GetCodecParameters(), nullptr);
  EXPECT_EQ(header->GetCodecParameters()->sps.at(0).Size(), 3u);
  EXPECT_EQ(header->GetCodecParameters()->pps.at(0).Data()[0], 0x44);
  EXPECT_EQ(header->GetExtraDataSize(), 2u);
}

TEST(RtmpBufferItem, DvbSubtitlingDescriptor) {
  const auto full = Bytes({0x59, 0x03, 'e', 'n', 'g', 0xAA, 0xBB});
  auto item = RtmpBufferItem::Make(full.data(), 5, full.data() + 5, 2, 0, 0, 0, T::Subtitle, 0, 0);
  auto descriptor = item->GetDvbSubtitlingDescriptor();
  ASSERT_TRUE(descriptor);
  EXPECT_TRUE(descriptor->Equals(full.data(), 5));

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    T type;
  } refused[] = {
      {"shorter than its length byte + 2", Bytes({0x59, 0x08, 'e', 'n', 'g'}), T::Subtitle},
      {"one byte", Bytes({0x59}), T::Subtitle},
      {"other tag", Bytes({0x0A, 0x01, 0x00}), T::Subtitle},
      {"not a subtitle", Bytes({0x59, 0x01, 0x00}), T::Klv},
  };
  for (const Case& c : refused) {
    auto other = RtmpBufferItem::MakeData(c.data.data(), static_cast<uint32_t>(c.data.size()), c.type, 0);
    EXPECT_FALSE(other->GetDvbSubtitlingDescriptor()) << c.name;
  }
}

}  // namespace

// The interleaving and timing of BaseReader through a two-track fake, the
// AVC item layout, and the time records that continue a client's timeline.
#include "core/live/base_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/live/stream_timeline.h"

namespace {

const uint8_t kFrame[4] = {0, 0, 0, 1};
// avcC: one SPS (67 64 00 1F) and one PPS (68 EE 3C).
const std::vector<uint8_t> kRecord = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64,
                                      0x00, 0x1F, 0x01, 0x00, 0x03, 0x68, 0xEE, 0x3C};

ReaderSample Sample(uint32_t kind, uint64_t ms, uint32_t duration_ms, bool key = false) {
  ReaderSample s;
  s.kind = kind;
  s.time = ms;
  s.duration = duration_ms;
  s.timescale = 1000;
  s.time_90k = ms * 90;
  s.duration_90k = duration_ms * 90;
  s.key = key;
  // MP3 stands in for the audio: its items carry the sample whole.
  s.data = kFrame;
  s.size = sizeof(kFrame);
  return s;
}

// Video every 40 ms (key frames at 0 and 80), audio every 30 ms, in ms.
class TwoTrackReader : public BaseReader {
 public:
  TwoTrackReader(bool audio, bool video) {
    if (audio) {
      for (uint64_t t : {0, 30, 60, 90, 120}) audio_.push_back(Sample(ReaderSample::kMp3, t, 30));
    }
    if (video) {
      for (uint64_t t : {0, 40, 80, 120}) video_.push_back(Sample(ReaderSample::kAvc, t, 40, t % 80 == 0));
    }
    audio_ended_ = !audio;
    video_ended_ = !video;
  }
  bool GetVideoDuration(uint64_t&, uint32_t&) override { return false; }
  bool GetAudioDuration(uint64_t&, uint32_t&) override { return false; }
  bool GetVideoSequenceHeader(RtmpBufferItemPtr&) override { return false; }
  bool GetAudioSequenceHeader(RtmpBufferItemPtr&) override { return false; }
  uint8_t GetAudioStreamType() override { return 4; }
  bool ReadAudioSample(bool& end, ReaderSample& sample) override {
    end = next_audio_ == audio_.size();
    if (!end) sample = audio_[next_audio_++];
    return true;
  }
  bool ReadVideoSample(bool& end, ReaderSample& sample, bool prefix) override {
    end = next_video_ == video_.size();
    if (end) return true;
    sample = video_[next_video_++];
    if (prefix && sample.key) {
      sample.parameter_sets = kRecord.data();
      sample.parameter_sets_size = static_cast<uint32_t>(kRecord.size());
    }
    return true;
  }
  bool ReadMore() { return next_audio_ < audio_.size() || next_video_ < video_.size(); }

 private:
  std::vector<ReaderSample> audio_, video_;
  size_t next_audio_ = 0, next_video_ = 0;
};

// "V80@10020" per item: track, source time (ms), item ms; "end" at the end.
std::string Describe(const RtmpBufferItemPtr& item, uint64_t source_ms) {
  const bool video = item->GetType() == RtmpBufferItemType::AvcKeyFrame ||
                     item->GetType() == RtmpBufferItemType::AvcInterFrame;
  return std::string(video ? "V" : "A") + std::to_string(source_ms) + "@" + std::to_string(item->GetTimestampMs64());
}

std::vector<std::string> ReadOrder(BaseReader& reader, bool start, uint64_t start_90k, uint64_t start_ms) {
  std::vector<std::string> order;
  bool end = false;
  RtmpBufferItemPtr item;
  // Source time back from the item: ms - start offset (the tests use
  // offsets of whole ms).
  const auto source = [&](const RtmpBufferItemPtr& it) { return it->GetTimestampMs64() - 10000 + start_ms; };
  if (start) {
    EXPECT_TRUE(reader.StartAt(end, start_90k, item));
    if (end) return {"end"};
    order.push_back(Describe(item, source(item)));
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(reader.ReadNextItem(end, item, false));
    if (end) {
      order.push_back("end");
      break;
    }
    order.push_back(Describe(item, source(item)));
  }
  return order;
}

TEST(BaseReader, InterleavesByTimeWithTiesToVideo) {
  struct Case {
    const char* name;
    bool audio, video, start;
    uint64_t start_ms;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both from the beginning", true, true, false, 0,
       {"V0@10000", "A0@10000", "A30@10030", "V40@10040", "A60@10060", "V80@10080", "A90@10090", "V120@10120",
        "A120@10120", "end"}},
      // Audio at 60 ms starts: video before it is skipped.
      {"start at 50 ms", true, true, true, 50,
       {"A60@10000", "V80@10020", "A90@10030", "V120@10060", "A120@10060", "end"}},
      {"video alone from 41 ms", false, true, true, 41, {"V80@10000", "V120@10040", "end"}},
      {"audio alone", true, false, false, 0, {"A0@10000", "A30@10030", "A60@10060", "A90@10090", "A120@10120", "end"}},
      {"start after both ends", true, true, true, 500, {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoTrackReader reader(c.audio, c.video);
    reader.SetVideoTimescale(90000);
    reader.SetAudioTimescale(48000);
    reader.SetVideoTimeOffset(10000, 1000);
    reader.SetAudioTimeOffset(10000, 1000);
    // The start offset was chosen in ms; after StartAt the items count
    // from the start sample, which the description undoes.
    const uint64_t first = c.start ? (c.start_ms <= 60 && c.audio ? 60 : (c.start_ms <= 80 ? 80 : 0)) : 0;
    EXPECT_EQ(ReadOrder(reader, c.start, c.start_ms * 90, first), c.expected);
    EXPECT_FALSE(reader.ReadMore() && c.start_ms < 500);
  }
}

TEST(BaseReader, ItemTimesInBothTimescalesAndThePosition) {
  TwoTrackReader reader(true, true);
  reader.SetVideoTimescale(90000);
  reader.SetAudioTimescale(48000);
  reader.SetVideoTimeOffset(10000, 1000);
  reader.SetAudioTimeOffset(10000, 1000);
  bool end = false;
  RtmpBufferItemPtr item;
  ASSERT_TRUE(reader.StartAt(end, 50 * 90, item));  // A60
  EXPECT_EQ(item->GetTimestamp(), 480000u);
  EXPECT_EQ(reader.GetPosition(), 90u * 90);  // its end
  ASSERT_TRUE(reader.ReadNextItem(end, item, false));  // V80
  EXPECT_EQ(item->GetTimestamp(), 900000u + 7200 - 5400);
  EXPECT_EQ(item->GetTimestampMs64(), 10020u);
  EXPECT_EQ(reader.GetPosition(), 120u * 90);
  ASSERT_TRUE(reader.ReadNextItem(end, item, false));  // A90
  EXPECT_EQ(item->GetTimestamp(), 480000u + 4320 - 2880);
  EXPECT_EQ(item->GetTimestampMs64(), 10030u);

  // Audio alone: the position is the audio's.
  TwoTrackReader audio(true, false);
  ASSERT_TRUE(audio.ReadNextItem(end, item, false));
  ASSERT_TRUE(audio.ReadNextItem(end, item, false));
  EXPECT_EQ(audio.GetPosition(), 60u * 90);
}

TEST(BaseReader, AvcItemsAndParameterSets) {
  TwoTrackReader reader(false, true);
  ReaderSample key = Sample(ReaderSample::kAvc, 80, 40, true);
  key.composition_offset = 80;
  key.parameter_sets = kRecord.data();
  key.parameter_sets_size = static_cast<uint32_t>(kRecord.size());
  RtmpBufferItemPtr item;
  ASSERT_TRUE(reader.MakeItem(key, item));
  EXPECT_EQ(item->GetType(), RtmpBufferItemType::AvcKeyFrame);
  const std::vector<uint8_t> header(item->GetData(), item->GetData() + item->GetHeaderSize());
  EXPECT_EQ(header, (std::vector<uint8_t>{0x17, 0x01, 0x00, 0x00, 0x50, 0, 0, 0, 4, 0x67, 0x64, 0x00, 0x1F, 0, 0, 0,
                                          3, 0x68, 0xEE, 0x3C}));
  EXPECT_EQ(std::vector<uint8_t>(item->GetPayload(), item->GetPayload() + item->GetPayloadSize()),
            std::vector<uint8_t>(kFrame, kFrame + 4));
  EXPECT_EQ(item->GetCompositionOffset(), 80u);

  // Records that give nothing: under 6 bytes, cut short; and inter frames
  // never carry them.
  struct Case {
    std::vector<uint8_t> record;
    bool key;
    uint8_t first;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(kRecord.begin(), kRecord.begin() + 5), true, 0x17},
      {std::vector<uint8_t>(kRecord.begin(), kRecord.end() - 1), true, 0x17},
      {kRecord, false, 0x27},
  };
  for (const Case& c : cases) {
    ReaderSample s = key;
    s.key = c.key;
    s.parameter_sets = c.record.data();
    s.parameter_sets_size = static_cast<uint32_t>(c.record.size());
    ASSERT_TRUE(reader.MakeItem(s, item));
    EXPECT_EQ(item->GetHeaderSize(), 5u);
    EXPECT_EQ(item->GetData()[0], c.first);
  }
  // Composition at another timescale: ms in the header, item timescale in
  // the item.
  reader.SetVideoTimescale(90000);
  ReaderSample scaled = key;
  scaled.timescale = 90000;
  scaled.time = 7200;
  scaled.composition_offset = 3600;
  ASSERT_TRUE(reader.MakeItem(scaled, item));
  EXPECT_EQ(item->GetData()[4], 40);
  EXPECT_EQ(item->GetCompositionOffset(), 3600u);
  EXPECT_EQ(item->GetTimestamp(), 7200u);
  // A sample timescale of 0 counts as 1000 instead of dividing by it.
  scaled.timescale = 0;
  ASSERT_TRUE(reader.MakeItem(scaled, item));
  EXPECT_EQ(item->GetTimestamp(), 7200u * 90);

  ReaderSample unknown = key;
  unknown.kind = 9;
  EXPECT_FALSE(reader.MakeItem(unknown, item));
  EXPECT_EQ(item, nullptr);
}

TEST(StreamTimeline, AdvanceAndMapping) {
  StreamTimeline timeline;
  timeline.Advance(5000, 1000);  // first: the reference only
  EXPECT_TRUE(timeline.Started());
  EXPECT_EQ(timeline.Offset(), 0u);
  EXPECT_EQ(timeline.Last(), 450000u);
  timeline.Advance(65000, 1000);
  EXPECT_EQ(timeline.Offset(), 60u * 90000);
  timeline.Advance(900000, 90000);  // backwards: the offset stays
  EXPECT_EQ(timeline.Offset(), 60u * 90000);
  EXPECT_EQ(timeline.Last(), 900000u);
  timeline.Advance(910000, 0);  // timescale 0 counts as 1000
  EXPECT_EQ(timeline.Last(), 910000u * 90);

  const uint64_t last = timeline.Last();
  const uint64_t offset = timeline.Offset();
  EXPECT_EQ(timeline.ToTimeline(last + 9000, 90000), offset + 9000);
  EXPECT_EQ(timeline.ToTimeline(last - 31 * 90000, 90000), offset);
  EXPECT_EQ(timeline.ToTimeline(last - 10 * 90000, 90000), offset - 900000);
  EXPECT_EQ(timeline.ToTimeline((last - 10 * 90000) / 90, 1000), offset - 900000);

  StreamTimeline young;
  young.Advance(0, 1000);
  young.Advance(5000, 1000);  // offset 5 s
  EXPECT_EQ(young.ToTimeline(0, 1000), young.Offset() - 450000);
  young.Advance(60000, 1000);
  young.Advance(20000, 1000);  // offset 60 s, last 20 s
  EXPECT_EQ(young.ToTimeline(10000, 1000), young.Offset() - 900000);
  StreamTimeline small;
  small.Advance(20000, 1000);
  small.Advance(25000, 1000);  // offset 5 s: 10 s back would fall below 0
  EXPECT_EQ(small.ToTimeline(15000, 1000), small.Offset());
}

TEST(RationalTime, ConversionsSumsAndOrder) {
  const RationalTime none;
  EXPECT_EQ(none.value, 0u);
  EXPECT_EQ(none.timescale, 1u);
  const RationalTime ms(1500, 1000);
  EXPECT_EQ(ms.ValueIn(90000), 135000u);
  EXPECT_EQ(ms.ValueIn(0), 1500u);  // 0 counts as 1000
  EXPECT_EQ(RationalTime(7, 0).ValueIn(1000), 7u);
  // 128-bit products: no overflow on the way.
  EXPECT_EQ(RationalTime(1ull << 62, 1000).ValueIn(90000) , 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(RationalTime((1ull << 62) / 90, 90000).ValueIn(1000), (1ull << 62) / 90 / 90);
  const RationalTime ticks(90000, 90000);
  EXPECT_EQ((ms - ticks).value, 500u);
  EXPECT_EQ((ms - ticks).timescale, 1000u);
  EXPECT_EQ((ticks - ms).value, 0u);
  EXPECT_EQ((ms + ticks).value, 2500u);
  EXPECT_EQ((ticks + ms).value, 225000u);
  EXPECT_TRUE(ticks < ms);
  EXPECT_FALSE(ms < ticks);
  EXPECT_FALSE(RationalTime(1000, 1000) < RationalTime(90000, 90000));
  EXPECT_TRUE(RationalTime(1, 3) < RationalTime(333334, 1000000));
}

}  // namespace

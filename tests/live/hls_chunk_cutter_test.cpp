// Where the packager cuts its HLS chunks and parts, fed through its
// entries: time slots over key frames, the first sequence, video after
// packed audio, splice markers forcing or riding on cuts, breaks closed by
// an automatic cue-in, and low-latency parts inside a chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKeyFrame = {0x00, 0x00, 0x00, 0x05, 0x65, 0x88, 0x84, 0x00, 0x10};
const Bytes kInterFrame = {0x00, 0x00, 0x00, 0x03, 0x41, 0x9A, 0x02};

// Program dates follow the media time of the newest frame, as if it came in
// real time.
std::atomic<uint64_t> g_media_ms{0};
std::chrono::system_clock::time_point MediaClock() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000ull + g_media_ms.load()));
}

class CutterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LiveStreamInfo::SetUtcClock(MediaClock);
    cache_ = std::make_unique<DataCache>(64 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override { DataCache::SetInstance(nullptr); }
  static void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }
  std::shared_ptr<LiveStreamInfo> MakeStream(uint32_t protocols, uint32_t duration, uint32_t part_duration = 0) {
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "t";
    params.protocols = protocols;
    params.chunk_duration = duration;
    params.chunk_count = 10;
    params.part_duration = part_duration;
    return AsLiveStreamInfo(MakeLiveStreamInfo(params));
  }
  void StartVideo(LiveStreamInfo& stream) {
    if (avcc_.empty()) avcc_ = test::BaselineLevel30Avcc(dir_);
    ASSERT_TRUE(stream.SetVideoAvc(avcc_.data(), static_cast<uint32_t>(avcc_.size()), 1000));
  }
  // Frames every 40 ms from `from` to before `to`, a key frame every
  // `gop` ms.
  static void PushVideo(LiveStreamInfo& stream, uint64_t from, uint64_t to, uint64_t gop) {
    for (uint64_t t = from; t < to; t += 40) {
      g_media_ms = t;
      const bool key = (t - from) % gop == 0;
      const Bytes& frame = key ? kKeyFrame : kInterFrame;
      ASSERT_TRUE(stream.PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), t, 0, key ? 1 : 2)) << t;
    }
  }
  static std::string Plain(LiveStreamInfo& stream) {
    std::ostringstream out;
    uint64_t from = 0;
    stream.Lock();
    stream.WriteHlsChunklist(out, from, false);
    stream.Unlock();
    return out.str();
  }
  static std::string LowLatency(LiveStreamInfo& stream) {
    std::ostringstream out;
    stream.Lock();
    stream.WriteLowLatencyChunklist(out, "");
    stream.Unlock();
    return out.str();
  }
  // (name, duration text) of every listed chunk.
  static std::vector<std::pair<std::string, std::string>> Chunks(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> chunks;
    std::istringstream in(body);
    std::string line;
    std::string duration;
    while (std::getline(in, line)) {
      if (line.rfind("#EXTINF:", 0) == 0) duration = line.substr(8, line.size() - 9);
      if (!line.empty() && line[0] != '#') chunks.emplace_back(line, duration);
    }
    return chunks;
  }
  static std::shared_ptr<SpliceInsertCommand> Cue(uint32_t kind, uint64_t break_90khz) {
    return std::make_shared<SpliceInsertCommand>(7, kind, nullptr, 0, break_90khz, true, true, Pts33(0));
  }

  test::MainLog log_{kLogError};
  test::TempDir dir_;
  Bytes avcc_;
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
};

TEST_F(CutterTest, KeyFramesInNewSlotsCut) {
  struct Case {
    uint64_t gop;
    uint64_t end;
    std::vector<std::pair<std::string, std::string>> chunks;
  };
  const Case cases[] = {
      {2000, 18040, {{"l_1_0_0.ts", "6"}, {"l_1_6000_1.ts", "6"}, {"l_1_12000_2.ts", "6"}}},
      {10000, 30040, {{"l_2_0_0.ts", "10"}, {"l_2_10000_1.ts", "10"}, {"l_2_20000_2.ts", "10"}}},
  };
  for (const Case& c : cases) {
    auto stream = MakeStream(LiveProtocolFlags::kHls, 6);
    StartVideo(*stream);
    PushVideo(*stream, 0, c.end, c.gop);
    EXPECT_EQ(Chunks(Plain(*stream)), c.chunks) << c.gop;
  }
}

TEST_F(CutterTest, NoTimescaleNoCut) {
  auto stream = MakeStream(LiveProtocolFlags::kHls, 2);
  StartVideo(*stream);
  EXPECT_TRUE(stream->CloseHlsChunk(0, 0, 0, false));
  EXPECT_TRUE(stream->CloseHlsChunk(90000, 90000, 0, true));
  EXPECT_EQ(Plain(*stream), "");
  auto no_duration = MakeStream(LiveProtocolFlags::kHls, 0);
  EXPECT_FALSE(no_duration->CloseHlsChunk(0, 0, 1000, false));
}

TEST_F(CutterTest, FirstSequenceFromTheTimeSlot) {
  Configure("init_hls_sequence_by_timestamp = true\n");
  auto stream = MakeStream(LiveProtocolFlags::kHls, 6);
  StartVideo(*stream);
  PushVideo(*stream, 123456, 123456 + 6040, 6000);
  EXPECT_EQ(Chunks(Plain(*stream)), (std::vector<std::pair<std::string, std::string>>{{"l_1_123456_20.ts", "6"}}));
  EXPECT_NE(Plain(*stream).find("#EXT-X-MEDIA-SEQUENCE:20\n"), std::string::npos);
}

TEST_F(CutterTest, VideoAfterPackedAudioDropsTheAudioChunk) {
  auto stream = MakeStream(LiveProtocolFlags::kHls, 2);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes aac(200, 0x21);
  for (uint64_t t = 0; t < 2600; t += 21) ASSERT_TRUE(stream->PushAudio(aac.data(), 200, t));
  StartVideo(*stream);
  PushVideo(*stream, 2600, 4640, 2000);
  const auto chunks = Chunks(Plain(*stream));
  ASSERT_EQ(chunks.size(), 2u) << Plain(*stream);
  EXPECT_EQ(chunks[0].first, "l_1_0_0.aac");
  EXPECT_EQ(chunks[1].first, "l_1_2016_1.ts");
  CacheItem* item = cache_->Find("/live/t/" + chunks[1].first);
  ASSERT_NE(item, nullptr);
  // A transport stream from its first byte, video from the first PES.
  EXPECT_EQ(item->Data()[0], 0x47);
  const auto ts = tstest::Parse(item->Data() + 376, item->GetSize() - 376);
  ASSERT_FALSE(ts.pes.empty());
  EXPECT_EQ(ts.pes.front().pid, 0x100);
  item->Release();
}

TEST_F(CutterTest, SpliceMarkersCutOrRide) {
  struct Case {
    const char* mode;
    std::vector<std::pair<std::string, std::string>> chunks;
  };
  const Case cases[] = {
      {"any", {{"l_1_0_0.ts", "4"}, {"l_1_4000_1.ts", "2"}}},
      {"none", {{"l_2_0_0.ts", "6"}}},
  };
  for (const Case& c : cases) {
    Configure(std::string("split_chunk_on_ad_marker = ") + c.mode + "\n");
    auto stream = MakeStream(LiveProtocolFlags::kHls, 6);
    StartVideo(*stream);
    PushVideo(*stream, 0, 4000, 2000);
    stream->AddPendingSplice(Cue(kSpliceCueOut, 30 * 90000));
    PushVideo(*stream, 4000, 6040, 2000);
    EXPECT_EQ(Chunks(Plain(*stream)), c.chunks) << c.mode;
  }
}

TEST_F(CutterTest, AutomaticCueInSwallowsTheRealOne) {
  Configure("split_chunk_on_ad_marker = none\nhls_ad_auto_splice_in_enabled = true\nscte35_processing_enabled = "
            "true\nhls_ad_marker_format = cue\n");
  auto stream = MakeStream(LiveProtocolFlags::kHls, 6);
  StartVideo(*stream);
  PushVideo(*stream, 0, 6000, 6000);
  stream->AddPendingSplice(Cue(kSpliceCueOut, 30 * 90000));
  PushVideo(*stream, 6000, 42000, 6000);
  stream->AddPendingSplice(Cue(kSpliceCueIn, 0));
  PushVideo(*stream, 42000, 48040, 6000);
  const std::string body = Plain(*stream);
  // The cue-out before the chunk at its splice point; the cue-in before the
  // chunk that starts when 30 s of chunks have closed.
  const size_t out = body.find("#EXT-X-CUE-OUT");
  const size_t in = body.find("#EXT-X-CUE-IN");
  ASSERT_NE(out, std::string::npos) << body;
  ASSERT_NE(in, std::string::npos) << body;
  EXPECT_EQ(body.find("#EXT-X-CUE-IN", in + 1), std::string::npos) << body;
  EXPECT_LT(body.find("l_1_6000_1.ts"), body.find("l_1_12000_2.ts"));
  EXPECT_GT(out, body.find("l_1_0_0.ts"));
  EXPECT_LT(out, body.find("l_1_6000_1.ts"));
  EXPECT_GT(in, body.find("l_1_30000_5.ts"));
  EXPECT_LT(in, body.find("l_1_36000_6.ts"));
}

TEST_F(CutterTest, PartsOfOneSecondInSixSecondChunks) {
  auto stream = MakeStream(LiveProtocolFlags::kHls, 6, 1000);
  StartVideo(*stream);
  PushVideo(*stream, 0, 12040, 2000);
  const std::string body = LowLatency(*stream);
  // The parts of the second chunk hang on the first.
  const size_t first = body.find("l_1_0_0.ts\n");
  const size_t second = body.find("l_1_6000_1.ts\n");
  ASSERT_NE(first, std::string::npos) << body;
  ASSERT_NE(second, std::string::npos) << body;
  const std::string between = body.substr(first, second - first);
  // Key frames come every 2 s: the parts that open with one (0, 2, 4) are
  // the independent ones.
  const std::regex part("#EXT-X-PART:DURATION=1,URI=\"l_1_6000_1_([0-5]).ts\"(,INDEPENDENT=YES)?\n");
  std::string independent;
  for (auto it = std::sregex_iterator(between.begin(), between.end(), part); it != std::sregex_iterator(); ++it) {
    independent += (*it)[2].matched ? (*it)[1].str() : "-";
  }
  EXPECT_EQ(independent, "0-2-4-") << body;
  EXPECT_NE(body.find("#EXT-X-PART-INF:PART-TARGET=1\n"), std::string::npos);
  EXPECT_EQ(body.find("#EXT-X-DISCONTINUITY"), std::string::npos) << body;
  EXPECT_NE(body.find("#EXT-X-PROGRAM-DATE-TIME:2023-11-14T22:13:26.000Z\n#EXTINF:6,\nl_1_6000_1.ts"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"l_1_12000_2_0.ts\"\n"), std::string::npos) << body;
}

}  // namespace

// The HLS chunk list of a stream over a real shared cache: what the store
// keeps, the plain and low-latency chunklist bodies, the stream attributes
// and the sequence tracker that blocking requests read.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/hls_sequence_tracker.h"
#include "live/hls_live_chunk_list.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class ChunklistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(1 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override { DataCache::SetInstance(nullptr); }
  static void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }
  std::string Cached(const std::string& key) {
    CacheItem* item = cache_->Find(key);
    if (item == nullptr) return std::string();
    std::string bytes(reinterpret_cast<const char*>(item->Data()), item->GetSize());
    item->Release();
    return bytes;
  }

  static bool AddChunk(HlsLiveSegmentStore& store, uint64_t start, uint64_t seconds = 2, uint64_t ms = 0,
                       const std::string& key = std::string(), const std::string& bytes = "chunk") {
    return store.AddChunk("live", "t", start, seconds, ms, reinterpret_cast<const uint8_t*>(bytes.data()),
                          static_cast<uint32_t>(bytes.size()), 0, key, std::nullopt, {});
  }
  static void AddChunk(HlsLiveChunkList& list, uint64_t start, uint64_t next_start, double bitrate = -1,
                       bool low_latency = true, const std::string& bytes = "chunk") {
    list.AddChunk("live", "t", start, 2, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<uint32_t>(bytes.size()), 0, bitrate, std::string(), std::nullopt, {}, low_latency,
                  next_start);
  }
  static void AddPart(HlsLiveChunkList& list, uint64_t chunk_start, uint64_t ms, bool final_part,
                      uint64_t next_start = 0, const std::string& bytes = "part") {
    list.AddPart("live", "t", chunk_start, ms / 1000, ms % 1000, reinterpret_cast<const uint8_t*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()), 3, next_start, final_part);
  }
  static std::string LowLatency(HlsLiveSegmentStore& store, const std::string& query = std::string()) {
    std::ostringstream out;
    store.WriteLowLatencyChunklist(out, query);
    return out.str();
  }
  static std::string Plain(const HlsLiveSegmentStore& store, uint64_t& from, bool newest_only) {
    std::ostringstream out;
    store.WriteChunklist(out, from, newest_only);
    return out.str();
  }

  test::MainLog log_{kLogDebug};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
};

// The first store of the process has index 1, as in the example body.
TEST_F(ChunklistTest, LowLatencyBodyOfTheExample) {
  HlsLiveChunkList list(10, 2, 1000);
  ASSERT_EQ(list.GetStore().GetStoreIndex(), 1u);
  AddPart(list, 10000, 1000, false);  // nothing to hang on yet
  AddChunk(list, 10000, 12000);
  AddPart(list, 12000, 1000, false);
  AddPart(list, 12000, 1000, true, 14000);
  AddChunk(list, 12000, 14000);
  AddPart(list, 14000, 1000, false);
  std::ostringstream out;
  ASSERT_EQ(list.WriteLowLatencyChunklist(out, ""), 0);
  EXPECT_EQ(out.str(),
            "#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=3\n"
            "#EXT-X-PART-INF:PART-TARGET=1\n"
            "#EXTINF:2,\n"
            "l_1_10000_0.ts\n"
            "#EXT-X-PART:DURATION=1,URI=\"l_1_12000_1_0.ts\"\n"
            "#EXT-X-PART:DURATION=1,URI=\"l_1_12000_1_1.ts\"\n"
            "#EXTINF:2,\n"
            "l_1_12000_1.ts\n"
            "#EXT-X-PART:DURATION=1,URI=\"l_1_14000_2_0.ts\"\n"
            "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"l_1_14000_2_1.ts\"\n");
  EXPECT_EQ(Cached("/live/t/l_1_12000_1_1.ts"), "part");
  EXPECT_EQ(list.GetChunkOrPartName(2, 0), "l_1_14000_2_0.ts");
  EXPECT_EQ(list.GetChunkOrPartName(1, 1), "l_1_12000_1_1.ts");
  EXPECT_EQ(list.GetChunkOrPartName(1, HlsLiveSegmentStore::kWholeChunk), "l_1_12000_1.ts");
  EXPECT_EQ(list.GetChunkOrPartName(1, 2), "");
  EXPECT_EQ(list.GetChunkOrPartName(0, 0), "");

  // The query goes on every URI.
  std::ostringstream with_query;
  list.WriteLowLatencyChunklist(with_query, "s=1");
  EXPECT_NE(with_query.str().find("l_1_12000_1.ts?s=1\n"), std::string::npos);
  EXPECT_NE(with_query.str().find("URI=\"l_1_14000_2_1.ts?s=1\""), std::string::npos);
}

TEST_F(ChunklistTest, RingKeepsTheNewestAndNamesThem) {
  for (int i = 0; i < 6; ++i) NextStoreIndex();
  HlsLiveSegmentStore store(3, false, 0);
  ASSERT_EQ(store.GetStoreIndex(), 7u);
  store.SetInitialSequence(15);
  ASSERT_TRUE(AddChunk(store, 120000));
  EXPECT_EQ(Cached("/live/t/l_7_120000_15.ts"), "chunk");
  for (uint64_t i = 1; i < 5; ++i) ASSERT_TRUE(AddChunk(store, 120000 + i * 2000));
  uint64_t from = 0;
  EXPECT_EQ(Plain(store, from, false),
            "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:17\n"
            "#EXTINF:2,\nl_7_124000_17.ts\n#EXTINF:2,\nl_7_126000_18.ts\n#EXTINF:2,\nl_7_128000_19.ts\n");
  EXPECT_EQ(store.GetMediaSequence(), 17u);
}

TEST_F(ChunklistTest, WithoutStoreIndexANameReplacesAReadyItem) {
  Configure("add_stream_index_to_hls_chunk_name = false\n");
  HlsLiveSegmentStore first(3, false, 0);
  first.SetInitialSequence(15);
  ASSERT_TRUE(AddChunk(first, 120000, 2, 0, "", "old"));
  HlsLiveSegmentStore second(3, false, 0);
  second.SetInitialSequence(15);
  ASSERT_TRUE(AddChunk(second, 120000, 2, 0, "", "new"));
  EXPECT_EQ(Cached("/live/t/l_120000_15.ts"), "new");
}

TEST_F(ChunklistTest, RefusedChunkKeepsSequenceAndPendingDiscontinuity) {
  cache_ = std::make_unique<DataCache>(16, &clock_);
  DataCache::SetInstance(cache_.get());
  HlsLiveSegmentStore store(3, false, 0);
  ASSERT_TRUE(AddChunk(store, 0, 2, 0, "", "small"));
  store.MarkDiscontinuity();
  EXPECT_FALSE(AddChunk(store, 2000, 2, 0, "", std::string(64, 'x')));
  EXPECT_EQ(store.GetNextSequence(), 1u);
  EXPECT_TRUE(store.IsDiscontinuityPending());
  EXPECT_NE(log_.Text().find("add_chunk failed to allocate item key='/live/t/l_1_2000_1.ts' size=64"),
            std::string::npos);
  ASSERT_TRUE(AddChunk(store, 4000, 2, 0, "", "small"));
  EXPECT_FALSE(store.IsDiscontinuityPending());
  std::string name;
  uint64_t sequence = 0;
  store.GetNewestChunkName(name, sequence);
  EXPECT_EQ(name, "l_1_4000_1.ts");
}

TEST_F(ChunklistTest, PlainListsFromASequenceOrTheNewestOnly) {
  HlsLiveSegmentStore store(6, false, 0);
  store.SetInitialSequence(15);
  const uint64_t durations[][2] = {{9, 0}, {9, 0}, {2, 0}, {2, 500}, {2, 0}, {3, 0}};
  uint64_t start = 0;
  for (const auto& d : durations) ASSERT_TRUE(AddChunk(store, start += 1000, d[0], d[1]));
  uint64_t from = 17;
  EXPECT_EQ(Plain(store, from, false),
            "#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:17\n#EXTINF:2,\nl_1_3000_17.ts\n#EXTINF:2.5,\n"
            "l_1_4000_18.ts\n#EXTINF:2,\nl_1_5000_19.ts\n#EXTINF:3,\nl_1_6000_20.ts\n");
  from = 0;
  EXPECT_EQ(Plain(store, from, true), "#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:20\n#EXTINF:3,\nl_1_6000_20.ts\n");
  EXPECT_EQ(from, 20u);
}

// The plain list (what HLS push sends) names the key before the first
// chunk under it and again where it changes, METHOD=NONE where the chunks
// go clear.
TEST_F(ChunklistTest, PlainListNamesEachKeyBeforeItsChunks) {
  HlsLiveSegmentStore store(6, false, 0);
  const char* keys[] = {"k1.key", "k1.key", "https://keys.example/k2", "", "k1.key"};
  uint64_t start = 0;
  for (const char* key : keys) ASSERT_TRUE(AddChunk(store, start += 2000, 2, 0, key));
  uint64_t from = 0;
  EXPECT_EQ(Plain(store, from, false),
            "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.key\"\n#EXTINF:2,\nl_1_2000_0.ts\n#EXTINF:2,\nl_1_4000_1.ts\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k2\"\n#EXTINF:2,\nl_1_6000_2.ts\n"
            "#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\nl_1_8000_3.ts\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.key\"\n#EXTINF:2,\nl_1_10000_4.ts\n");
  // From a sequence on: the key in force goes first.
  from = 1;
  const std::string later = Plain(store, from, false);
  EXPECT_EQ(later.rfind("#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1.key\"\n"
                        "#EXTINF:2,\nl_1_4000_1.ts\n",
                        0),
            0u)
      << later;
}

TEST_F(ChunklistTest, TargetDurationRoundsUp) {
  HlsLiveSegmentStore store(4, false, 0);
  ASSERT_TRUE(AddChunk(store, 0, 5, 960));
  ASSERT_TRUE(AddChunk(store, 1, 6, 0));
  EXPECT_EQ(store.GetTargetDuration(), 6u);
  ASSERT_TRUE(AddChunk(store, 2, 6, 20));
  EXPECT_EQ(store.GetTargetDuration(), 7u);
  EXPECT_NE(LowLatency(store).find("#EXTINF:5.96,\n"), std::string::npos);
}

TEST_F(ChunklistTest, DiscontinuityStandsBeforeTheFollowingChunk) {
  HlsLiveSegmentStore store(3, false, 0);
  ASSERT_TRUE(AddChunk(store, 0));
  store.MarkDiscontinuity();
  ASSERT_TRUE(AddChunk(store, 2000));  // discontinuous after this one
  EXPECT_EQ(LowLatency(store).find("#EXT-X-DISCONTINUITY"), std::string::npos);
  ASSERT_TRUE(AddChunk(store, 4000));
  const std::string body = LowLatency(store);
  EXPECT_NE(body.find("l_1_2000_1.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nl_1_4000_2.ts\n"), std::string::npos);
  EXPECT_EQ(body.find("DISCONTINUITY-SEQUENCE"), std::string::npos);
  // The marked entry leaves the ring: counted in the discontinuity sequence.
  ASSERT_TRUE(AddChunk(store, 6000));
  ASSERT_TRUE(AddChunk(store, 8000));
  EXPECT_EQ(store.GetDiscontinuitySequence(), 1u);
  EXPECT_NE(LowLatency(store).find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos);
}

TEST_F(ChunklistTest, OneKeyLinePerRunWithTheQueryJoined) {
  HlsLiveSegmentStore store(5, false, 0);
  ASSERT_TRUE(AddChunk(store, 0, 2, 0, "hls.key?k=1"));
  ASSERT_TRUE(AddChunk(store, 1, 2, 0, "hls.key?k=1"));
  ASSERT_TRUE(AddChunk(store, 2, 2, 0, ""));
  ASSERT_TRUE(AddChunk(store, 3, 2, 0, "other.key"));
  EXPECT_EQ(LowLatency(store, "s=2"),
            "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key?k=1&s=2\"\n#EXTINF:2,\nl_1_0_0.ts?s=2\n#EXTINF:2,\nl_1_1_1.ts?s=2\n"
            // The clear chunk ends the key in force: players must not
            // decrypt it.
            "#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\nl_1_2_2.ts?s=2\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"other.key?s=2\"\n#EXTINF:2,\nl_1_3_3.ts?s=2\n");
}

TEST_F(ChunklistTest, HoldBackIsFixedAtTheFirstWrite) {
  HlsLiveChunkList list(4, 2, 500);
  AddChunk(list, 0, 2000);
  AddPart(list, 2000, 500, false);
  std::ostringstream first;
  list.WriteLowLatencyChunklist(first, "");
  EXPECT_NE(first.str().find("PART-HOLD-BACK=1.5\n#EXT-X-PART-INF:PART-TARGET=0.5\n"), std::string::npos);
  AddPart(list, 2000, 800, false);
  std::ostringstream second;
  list.WriteLowLatencyChunklist(second, "");
  EXPECT_NE(second.str().find("PART-HOLD-BACK=1.5\n#EXT-X-PART-INF:PART-TARGET=0.8\n"), std::string::npos);
}

TEST_F(ChunklistTest, PartsStayOnTheFourNewestEntries) {
  HlsLiveChunkList list(6, 2, 1000);
  uint64_t start = 0;
  AddChunk(list, start, start + 2000);
  for (int chunk = 1; chunk < 7; ++chunk) {
    start += 2000;
    AddPart(list, start, 1000, false);
    AddPart(list, start, 1000, true, start + 2000);
    AddChunk(list, start, start + 2000);
  }
  std::ostringstream out;
  list.WriteLowLatencyChunklist(out, "");
  const std::string body = out.str();
  size_t parts = 0;
  for (size_t at = body.find("#EXT-X-PART:"); at != std::string::npos; at = body.find("#EXT-X-PART:", at + 1)) ++parts;
  EXPECT_EQ(parts, 6u);  // the three chunks before the one under construction
  EXPECT_EQ(Cached("/live/t/l_1_12000_6_1.ts"), "part");
}

TEST_F(ChunklistTest, NoPartsNoLowLatencyTags) {
  HlsLiveChunkList list(4, 2, 0);
  std::ostringstream empty;
  uint64_t from = 0;
  EXPECT_EQ(list.WriteLowLatencyChunklist(empty, ""), 2);
  EXPECT_EQ(list.WriteChunklist(empty, from, false), 2);
  EXPECT_FALSE(list.IsReady());
  AddChunk(list, 0, 2000, -1, false);
  std::ostringstream out;
  EXPECT_EQ(list.WriteLowLatencyChunklist(out, ""), 0);
  EXPECT_EQ(out.str(), "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2,\nl_1_0_0.ts\n");
  EXPECT_TRUE(list.IsReady());
}

TEST_F(ChunklistTest, AttributesAndTheAverageBandwidth) {
  HlsLiveChunkList list(4, 2, 0);
  list.SetAttribute("RESOLUTION", "640x360");
  list.SetVideoCodec("avc1.64001e");
  list.SetAudioCodec("mp4a.40.2");
  AddChunk(list, 0, 2000, 2000000, false);
  AddChunk(list, 2000, 4000, 3000000, false);
  AddChunk(list, 4000, 6000, -1, false);  // not measured
  EXPECT_EQ(list.GetStreamInfAttributes(nullptr, ""),
            "BANDWIDTH=2500000,RESOLUTION=640x360,CODECS=\"avc1.64001e,mp4a.40.2\"");
  EXPECT_EQ(list.GetStreamInfAttributes(nullptr, "cc"),
            "BANDWIDTH=2500000,RESOLUTION=640x360,CODECS=\"avc1.64001e,mp4a.40.2\",CLOSED-CAPTIONS=\"cc\"");
  uint64_t bandwidth = 0;
  list.GetStreamInfAttributes(&bandwidth, "");
  EXPECT_EQ(bandwidth, 2500000u);
  bandwidth = 800000;
  EXPECT_EQ(list.GetStreamInfAttributes(&bandwidth, ""),
            "BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.64001e,mp4a.40.2\"");
  // The stream's own text is not changed by a caller's bandwidth.
  EXPECT_EQ(list.GetStreamInfAttributes(nullptr, ""),
            "BANDWIDTH=2500000,RESOLUTION=640x360,CODECS=\"avc1.64001e,mp4a.40.2\"");

  Configure("hls_add_closed_caption_none = true\n");
  HlsLiveChunkList audio_only(4, 2, 0);
  audio_only.SetAudioCodec("mp4a.40.2");
  EXPECT_EQ(audio_only.GetStreamInfAttributes(nullptr, ""), "CODECS=\"mp4a.40.2\",CLOSED-CAPTIONS=NONE");
}

TEST_F(ChunklistTest, TrackerFollowsChunksAndParts) {
  HlsLiveChunkList list(5, 2, 1000);
  const std::shared_ptr<HlsSequenceTracker> tracker = list.GetSequenceTracker();
  ASSERT_TRUE(tracker);
  list.SetInitialSequence(9);
  AddChunk(list, 18000, 20000);  // chunk 9; chunk 10 under construction
  AddPart(list, 20000, 1000, false);
  AddPart(list, 20000, 1000, false);
  AddPart(list, 20000, 1000, false);
  HlsSequenceTracker::Sequence sequence = tracker->GetSequence();
  EXPECT_EQ(sequence.media_sequence, 10);
  EXPECT_EQ(sequence.current_part, 2);
  EXPECT_EQ(sequence.last_part, 2);
  HlsSequenceTracker::NextPart next = tracker->GetNextPart();
  EXPECT_EQ(next.next_media_sequence, 10);
  EXPECT_EQ(next.next_part, 3);
  EXPECT_EQ(next.next_part_name.ToString(), "l_1_20000_10_3.ts");

  AddPart(list, 20000, 1000, true, 23000);
  next = tracker->GetNextPart();
  EXPECT_EQ(next.next_media_sequence, 11);
  EXPECT_EQ(next.next_part, 0);
  EXPECT_EQ(next.next_part_name.ToString(), "l_1_23000_11_0.ts");

  AddChunk(list, 20000, 23000);
  sequence = tracker->GetSequence();
  EXPECT_EQ(sequence.media_sequence, 10);
  EXPECT_EQ(sequence.current_part, -1);
  EXPECT_EQ(sequence.last_part, 3);
  EXPECT_EQ(tracker->GetNextPart().next_part_name.ToString(), "l_1_23000_11_0.ts");

  EXPECT_FALSE(tracker->IsClosed());
  list.Close();
  EXPECT_TRUE(tracker->IsClosed());
  EXPECT_EQ(tracker->GetAdvancePartLimit(), 3);
  EXPECT_EQ(tracker->GetTargetDuration(), 2);
  EXPECT_EQ(HlsSequenceTracker(6, 200).GetAdvancePartLimit(), 15);
}

TEST_F(ChunklistTest, ZeroChunkCountKeepsOneChunk) {
  HlsLiveChunkList list(0, 2, 0);
  AddChunk(list, 0, 2000, -1, false);
  AddChunk(list, 2000, 4000, -1, false);
  EXPECT_EQ(list.GetStore().GetChunkCount(), 1u);
  uint64_t from = 0;
  std::ostringstream out;
  ASSERT_EQ(list.WriteChunklist(out, from, false), 0);
  EXPECT_EQ(out.str(), "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2,\nl_1_2000_1.ts\n");
}

TEST_F(ChunklistTest, AbandonedChunkTakesItsPartsAlong) {
  HlsLiveChunkList list(4, 2, 1000);
  AddChunk(list, 0, 2000);
  AddPart(list, 2000, 1000, false);
  AddPart(list, 2000, 1000, true, 4000);
  list.AbandonChunk();  // chunk 1 is never listed
  AddPart(list, 4000, 1000, false, 0, "again");
  std::ostringstream out;
  list.WriteLowLatencyChunklist(out, "");
  EXPECT_EQ(out.str(),
            "#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=3\n#EXT-X-PART-INF:PART-TARGET=1\n"
            "#EXTINF:2,\nl_1_0_0.ts\n#EXT-X-PART:DURATION=1,URI=\"l_1_4000_1_0.ts\"\n"
            "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"l_1_4000_1_1.ts\"\n");
  EXPECT_EQ(Cached("/live/t/l_1_4000_1_0.ts"), "again");
  EXPECT_EQ(list.GetChunkOrPartName(1, 0), "l_1_4000_1_0.ts");
}

TEST_F(ChunklistTest, PartNames) {
  EXPECT_EQ(HlsPartName().ToString(), "");
  EXPECT_EQ(HlsPartName(3, true, 1, 0, 17, 3).ToString(), "v_1_0_17_3.mp4");
  EXPECT_EQ(HlsPartName(0, false, 1, 0, 17, 3).ToString(), "l_0_17_3.ts");
  EXPECT_EQ(HlsPartName(1, true, 2, 5, 6, 7).ToString(), "l_2_5_6_7.aac");
  EXPECT_EQ(HlsPartName(2, false, 0, 5, 6, 7).ToString(), "l_5_6_7.mp3");
  EXPECT_EQ(HlsPartName(4, false, 0, 5, 6, 7).ToString(), "a_5_6_7.mp4");
  AtomicHlsPartName atomic;
  EXPECT_TRUE(atomic.Load().empty);
  atomic.Store(HlsPartName(1, true, 2, 5, 6, 7));
  EXPECT_EQ(atomic.Load(), HlsPartName(1, true, 2, 5, 6, 7));
}

}  // namespace

namespace {

// A cache too small for the list: the packager's own items are taken back
// while the list still names them. Chunks of 40 bytes, parts of 10, 60 in
// all: each new part or chunk takes the oldest listed chunk's room.
class ChunklistInSmallCacheTest : public ChunklistTest {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(60, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  static std::string Bytes(size_t size) { return std::string(size, 'x'); }
  static std::string Body(HlsLiveChunkList& list, int* result = nullptr) {
    std::ostringstream out;
    const int written = list.WriteLowLatencyChunklist(out, "");
    if (result != nullptr) *result = written;
    return out.str();
  }
  // Chunk 0, then the two parts of chunk 1 and chunk 1, then one part of
  // chunk 2: both chunks have been taken back by then.
  void BothChunksTakenBack(HlsLiveChunkList& list) {
    AddChunk(list, 0, 2000, -1, true, Bytes(40));
    AddPart(list, 2000, 1000, false, 0, Bytes(10));
    AddPart(list, 2000, 1000, true, 4000, Bytes(10));
    AddChunk(list, 2000, 4000, -1, true, Bytes(40));
    AddPart(list, 4000, 1000, false, 0, Bytes(10));
  }
};

TEST_F(ChunklistInSmallCacheTest, EntriesTakenBackLeaveTheirNewestPartsListed) {
  HlsLiveChunkList list(4, 2, 1000);
  BothChunksTakenBack(list);
  const std::string index = std::to_string(list.GetStore().GetStoreIndex());
  const std::string part_of_2 = "l_" + index + "_4000_2_0.ts";
  ASSERT_EQ(Cached("/live/t/" + part_of_2), Bytes(10)) << log_.Text();
  // Chunk 2 comes: the entries that went leave the list, the part of
  // chunk 2 stays listed before it and the parts of chunk 1 are let go.
  AddChunk(list, 4000, 6000, -1, true, Bytes(40));
  int result = -1;
  const std::string body = Body(list, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(list.GetStore().GetChunkCount(), 1u);
  EXPECT_NE(body.find("#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos) << body;
  EXPECT_NE(body.find("URI=\"" + part_of_2 + "\"\n#EXTINF:2,\nl_" + index + "_4000_2.ts\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("_2000_1_"), std::string::npos) << body;
  EXPECT_EQ(test::CountOccurrences(body, "#EXT-X-PART:"), 1u) << body;
}

// The list once answered "no chunk yet" for good here: every entry taken
// back and the next chunk refused, the parts left on the gone entries held
// the whole cache, so every later chunk was refused too.
TEST_F(ChunklistInSmallCacheTest, RefusedChunkAfterEveryEntryWentLeavesTheListAnswering) {
  HlsLiveChunkList list(4, 2, 1000);
  BothChunksTakenBack(list);
  AddChunk(list, 4000, 6000, -1, true, Bytes(70));  // larger than the cache
  EXPECT_NE(log_.Text().find("add_chunk failed to allocate item"), std::string::npos) << log_.Text();
  EXPECT_EQ(list.GetStore().GetChunkCount(), 0u);
  int result = -1;
  const std::string empty = Body(list, &result);
  EXPECT_EQ(result, 0) << empty;
  EXPECT_NE(empty.find("#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("#EXTINF"), std::string::npos) << empty;
  EXPECT_TRUE(list.IsReady());
  // Nothing pins the cache any more: the next chunk and its parts go in.
  AddChunk(list, 4000, 6000, -1, true, Bytes(40));
  EXPECT_EQ(list.GetStore().GetChunkCount(), 1u) << log_.Text();
  AddPart(list, 6000, 1000, false, 0, Bytes(10));
  const std::string body = Body(list, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(test::CountOccurrences(body, "#EXTINF:2,\n"), 1u) << body;
  EXPECT_EQ(test::CountOccurrences(body, "#EXT-X-PART:"), 1u) << body;
}

}  // namespace

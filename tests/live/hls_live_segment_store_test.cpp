// The chunk ring of the HTTP live outputs over a real shared cache: chunk
// names and cache keys, what stays in the ring, refusals, and the ring
// behind BaseHTTPLiveManager.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/http_live_manager.h"
#include "live/hls_live_segment_store.h"
#include "support/main_log.h"

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }
  void MakeCache(uint64_t ram_limit) {
    cache_ = std::make_unique<DataCache>(ram_limit, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override { DataCache::SetInstance(nullptr); }

  // The cached bytes and content type of key; empty when absent.
  std::string Cached(const std::string& key, std::string* type = nullptr) {
    CacheItem* item = cache_->Find(key);
    if (item == nullptr) return std::string();
    std::string bytes(reinterpret_cast<const char*>(item->Data()), item->GetSize());
    if (type != nullptr) *type = item->GetContentType();
    item->Release();
    return bytes;
  }
  static std::string Chunk(uint64_t n) { return "chunk-" + std::to_string(n); }
  static void Add(HlsLiveSegmentStore& store, uint64_t start, int format = 3, const std::string& stream = "s") {
    const std::string bytes = Chunk(start);
    store.AddChunk("live", stream, start, 1, 500, reinterpret_cast<const uint8_t*>(bytes.data()),
                   static_cast<uint32_t>(bytes.size()), format);
  }

  test::MainLog log_{kLogDebug};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
};

TEST_F(StoreTest, NamesKeysAndTheLastFourChunks) {
  MakeCache(1 << 20);
  HlsLiveSegmentStore store(4, false, 0);
  const std::string index = std::to_string(store.GetStoreIndex());
  for (uint64_t start = 1; start <= 6; ++start) Add(store, start * 1000);

  EXPECT_EQ(store.GetChunkCount(), 4u);
  EXPECT_EQ(store.GetMediaSequence(), 2u);
  EXPECT_EQ(store.GetNextSequence(), 6u);
  std::string name;
  uint64_t sequence = 99;
  store.GetOldestChunkName(name, sequence);
  EXPECT_EQ(name, "l_" + index + "_3000_2.mpeg2ts");
  EXPECT_EQ(sequence, 2u);
  store.GetNewestChunkName(name, sequence);
  EXPECT_EQ(name, "l_" + index + "_6000_5.mpeg2ts");
  EXPECT_EQ(sequence, 5u);
  store.FindNextChunk(0, name, sequence);
  EXPECT_EQ(name, "l_" + index + "_3000_2.mpeg2ts");
  EXPECT_EQ(sequence, 2u);
  name = "same";
  store.FindNextChunk(5, name, sequence);
  EXPECT_EQ(name, "same");
  EXPECT_EQ(sequence, 5u);

  std::string type;
  EXPECT_EQ(Cached("/live/s/l_" + index + "_6000_5.mpeg2ts", &type), Chunk(6000));
  EXPECT_EQ(type, "video/m2ts");
  EXPECT_NE(log_.Text().find("add_chunk key='/live/s/l_" + index + "_1000_0.mpeg2ts' duration=1,500 size=10"),
            std::string::npos);
}

TEST_F(StoreTest, EmptyStoreLeavesOutputsAlone) {
  MakeCache(1 << 20);
  HlsLiveSegmentStore store(3, false, 0);
  std::string name = "n";
  uint64_t sequence = 7;
  store.GetOldestChunkName(name, sequence);
  store.GetNewestChunkName(name, sequence);
  EXPECT_EQ(name, "n");
  EXPECT_EQ(sequence, 7u);
  store.FindNextChunk(3, name, sequence);
  EXPECT_EQ(name, "n");
  EXPECT_EQ(sequence, 3u);
}

TEST_F(StoreTest, FormatsGiveExtensionsAndContentTypes) {
  Configure("add_stream_index_to_hls_chunk_name = false\n");
  MakeCache(1 << 20);
  HlsLiveSegmentStore store(8, false, 0);
  struct Case {
    int format;
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {1, "l_1_0.aac", "audio/aac"},       {2, "l_2_1.mp3", "audio/mp3"},      {3, "l_3_2.mpeg2ts", "video/m2ts"},
      {4, "l_4_3.icecast", "audio/aacp"},  {5, "l_5_4.icecast", "audio/mpeg"}, {0, "l_6_5.ts", "video/m2ts"},
      {9, "l_7_6.ts", "video/m2ts"},
  };
  uint64_t start = 1;
  for (const Case& c : cases) {
    Add(store, start, c.format);
    std::string type;
    EXPECT_EQ(Cached(std::string("/live/s/") + c.name, &type), Chunk(start)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    ++start;
  }
  // Without the store index a name can come back; the new chunk replaces
  // the old one.
  HlsLiveSegmentStore again(8, false, 0);
  const std::string bytes = "replacement";
  again.AddChunk("live", "s", 1, 1, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()), 1);
  EXPECT_EQ(again.GetChunkCount(), 1u);
  EXPECT_EQ(Cached("/live/s/l_1_0.aac"), bytes);
}

TEST_F(StoreTest, RefusedChunksLeaveTheStoreAsItWas) {
  MakeCache(10);  // room for one small chunk at a time
  HlsLiveSegmentStore store(4, false, 0);
  const std::string index = std::to_string(store.GetStoreIndex());
  Add(store, 1);
  ASSERT_EQ(store.GetChunkCount(), 1u);
  // A viewer still reads the first, so its room cannot be taken back.
  CacheItemRef reading(cache_->Find("/live/s/l_" + index + "_1_0.mpeg2ts"));
  ASSERT_TRUE(reading);
  Add(store, 2);
  EXPECT_EQ(store.GetChunkCount(), 1u);
  EXPECT_EQ(store.GetNextSequence(), 1u);
  EXPECT_NE(log_.Text().find("add_chunk failed to allocate item key='/live/s/l_" + index + "_2_1.mpeg2ts' size=7"),
            std::string::npos);

  DataCache::SetInstance(nullptr);
  Add(store, 3);
  EXPECT_EQ(store.GetNextSequence(), 1u);
  EXPECT_NE(log_.Text().find("add_chunk failed to reserve item key='/live/s/l_" + index + "_3_1.mpeg2ts'"),
            std::string::npos);
}

TEST_F(StoreTest, DestroyedStoreReleasesItsChunks) {
  MakeCache(1 << 20);
  auto store = std::make_unique<HlsLiveSegmentStore>(2, false, 0);
  const std::string key = "/live/s/l_" + std::to_string(store->GetStoreIndex()) + "_1_0.mpeg2ts";
  Add(*store, 1);
  CacheItem* item = cache_->Find(key);
  ASSERT_NE(item, nullptr) << log_.Text();
  EXPECT_EQ(item->GetRefCount(), 2);
  store.reset();
  EXPECT_EQ(item->GetRefCount(), 1);
  item->Release();
}

// Out of the list a chunk is kept for its own duration and the list's (and
// two seconds), not the kind's 45 s; before any duration is known, 45 s.
TEST_F(StoreTest, ChunksOutOfTheListKeepOnlyWhatPlayersNeed) {
  MakeCache(1 << 20);
  HlsLiveSegmentStore store(4, false, 0);
  const std::string prefix = "/live/s/l_" + std::to_string(store.GetStoreIndex()) + "_";
  for (uint64_t start = 1; start <= 3; ++start) Add(store, start * 1000);
  auto timeout = [&](const std::string& key) {
    CacheItem* item = cache_->Find(key);
    if (item == nullptr) return int64_t{-1};
    const int64_t seconds = item->GetExpiryTimeout();
    item->Release();
    return seconds;
  };
  EXPECT_EQ(timeout(prefix + "1000_0.mpeg2ts"), kDefaultLiveCacheTimeout);
  // 1.5-s chunks: a target of 2 s, four in the list (6 s), two more.
  EXPECT_EQ(timeout(prefix + "2000_1.mpeg2ts"), 2 + 6 + 2);
  EXPECT_EQ(timeout(prefix + "3000_2.mpeg2ts"), 2 + 6 + 2);
}

TEST(LiveReleasedTimeoutTest, SegmentAndListWithinTheDefault) {
  struct Case {
    uint64_t segment, list;
    int64_t timeout;
  } cases[] = {{0, 10, 0}, {2, 0, 0}, {2, 10, 14}, {6, 24, 32}, {6, 36, 44}, {6, 60, kDefaultLiveCacheTimeout}};
  for (const Case& c : cases) {
    EXPECT_EQ(LiveReleasedTimeout(c.segment, c.list), c.timeout) << c.segment << " " << c.list;
  }
}

TEST_F(StoreTest, StoreIndexesCountUp) {
  const uint32_t first = NextStoreIndex();
  EXPECT_EQ(NextStoreIndex(), first + 1);
  HlsLiveSegmentStore store(1, false, 1);
  EXPECT_EQ(store.GetStoreIndex(), first + 2);
  EXPECT_EQ(store.GetKind(), 1);
}

TEST_F(StoreTest, HttpLiveOutputOverTheStore) {
  MakeCache(1 << 20);
  SetLiveChunkRingFactory(MakeLiveChunkRing);
  BaseHTTPLiveManager manager(kHttpLiveKindMpegts);
  for (uint64_t start = 1; start <= 6; ++start) {
    const std::string bytes = Chunk(start);
    manager.AddChunk("live", "s", start, 1, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()), 3);
  }
  std::string name;
  uint64_t sequence = 0;
  ASSERT_TRUE(manager.GetFirstChunk("live/s", name, sequence));
  EXPECT_EQ(sequence, 2u);
  EXPECT_EQ(Cached("/live/s/" + name), Chunk(3));
  ASSERT_TRUE(manager.GetNextChunk("live/s", 0, name, sequence));
  EXPECT_EQ(sequence, 2u);
  ASSERT_TRUE(manager.GetLastChunk("live/s", name, sequence));
  EXPECT_EQ(Cached("/live/s/" + name), Chunk(6));
  manager.UnregisterStream("live/s");
  EXPECT_FALSE(manager.HasStream("live", "s"));
}

// The MPEG-TS output's ring refers to the HLS store's chunk instead of a
// copy: listed under that item's name, its bytes kept once, and kept for
// the output after the HLS store let it go; an item that is not this
// stream's ready chunk is refused, leaving the ring as it was.
TEST_F(StoreTest, HttpLiveOutputSharesTheHlsChunk) {
  MakeCache(1 << 20);
  SetLiveChunkRingFactory(MakeLiveChunkRing);
  BaseHTTPLiveManager manager(kHttpLiveKindMpegts);
  auto hls = std::make_unique<HlsLiveSegmentStore>(2, false, 0);
  Add(*hls, 1000, 0);
  DataCacheStats before;
  cache_->GetSizes(&before);
  CacheItemRef item(hls->TakeChunkItem(0));
  ASSERT_TRUE(item);
  EXPECT_FALSE(hls->TakeChunkItem(1));
  ASSERT_TRUE(manager.AddSharedChunk("live", "s", 1000, 1, 500, item.Get()));
  DataCacheStats after;
  cache_->GetSizes(&after);
  EXPECT_EQ(after.ram_used, before.ram_used);
  std::string name;
  uint64_t sequence = 99;
  ASSERT_TRUE(manager.GetLastChunk("live/s", name, sequence));
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ("/live/s/" + name, item->GetKey());
  std::string type;
  EXPECT_EQ(Cached("/live/s/" + name, &type), Chunk(1000));
  EXPECT_EQ(type, "video/m2ts");
  const std::string key = item->GetKey();
  item.Reset();

  // The HLS store goes; the output still holds the chunk.
  hls.reset();
  EXPECT_EQ(Cached(key), Chunk(1000));

  // Refused: another stream's item, a stream whose name is a prefix, no
  // item, a canceled one.
  HlsLiveSegmentStore other(2, false, 0);
  Add(other, 2000, 0, "other");
  Add(other, 3000, 0, "s2");
  CacheItemRef foreign(other.TakeChunkItem(0));
  CacheItemRef prefixed(other.TakeChunkItem(1));
  ASSERT_TRUE(foreign && prefixed);
  EXPECT_FALSE(manager.AddSharedChunk("live", "s", 2000, 1, 0, foreign.Get()));
  EXPECT_FALSE(manager.AddSharedChunk("live", "s", 3000, 1, 0, prefixed.Get()));
  EXPECT_FALSE(manager.AddSharedChunk("live", "s", 3000, 1, 0, nullptr));
  CacheItem* reserved = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("/live/s/l_x.ts", &reserved, false), 2);
  EXPECT_FALSE(manager.AddSharedChunk("live", "s", 3000, 1, 0, reserved));
  reserved->SetCanceled(0);
  reserved->Release();
  ASSERT_TRUE(manager.GetLastChunk("live/s", name, sequence));
  EXPECT_EQ("/live/s/" + name, key);
  EXPECT_EQ(sequence, 0u);

  // Gone with the output's stream.
  manager.UnregisterStream("live/s");
  SetLiveChunkRingFactory(nullptr);
}

}  // namespace

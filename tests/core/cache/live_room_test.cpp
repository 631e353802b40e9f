// Room for new live items in a full cache: what nobody holds goes first,
// then VOD items in RAM, then the oldest items that only live lists hold;
// items being read are never touched, and refusals are logged sparingly.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/cache/cache_refusals.h"
#include "core/cache/cache_test_util.h"

namespace {

namespace fs = std::filesystem;

class LiveRoomTest : public test::CacheTest {
 protected:
  // A live item of 20 bytes a list keeps, as the live packagers do.
  CacheItem* Listed(const std::string& key) {
    CacheItem* item = Produce(key, 20, CacheItemKind::Live);
    if (item != nullptr) item->HoldForList();
    return item;
  }
  bool Present(const std::string& key) {
    CacheItemRef found(cache_->Find(key));
    return static_cast<bool>(found);
  }
  // Allocates a live item of 20 bytes and gives the producer's reference
  // back at once; false when refused.
  bool Room(const std::string& key) {
    CacheItem* item = Produce(key, 20, CacheItemKind::Live);
    if (item == nullptr) return false;
    item->Release();
    return true;
  }
};

TEST_F(LiveRoomTest, EvictionOrder) {
  MakeCache(100, 0);
  CacheItem* vod = Produce("/vod/a.mp4/seg1.ts", 20, CacheItemKind::Vod);  // RAM: no disk
  ASSERT_NE(vod, nullptr);
  ASSERT_FALSE(vod->IsOnDisk());
  vod->Release();
  CacheItem* read = Listed("/live/a/0.ts");
  CacheItem* old = Listed("/live/a/1.ts");
  CacheItem* newer = Listed("/live/b/1.ts");
  ASSERT_NE(newer, nullptr);
  CacheItemRef viewer(cache_->Find("/live/a/0.ts"));  // its bytes are being sent
  ASSERT_TRUE(Room("/live/a/left.ts"));
  EXPECT_EQ(cache_->GetRamSize(), 100u);

  // 1. what left its list, 2. the VOD item, 3. the oldest listed item that
  // nobody reads, then the next.
  const struct {
    const char* gone;
  } steps[] = {{"/live/a/left.ts"}, {"/vod/a.mp4/seg1.ts"}, {"/live/a/1.ts"}, {"/live/b/1.ts"}};
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.gone);
    ASSERT_TRUE(Present(step.gone));
    CacheItem* fresh = Produce("/live/c/" + std::to_string(n++) + ".ts", 20, CacheItemKind::Live);
    ASSERT_NE(fresh, nullptr) << Log();
    EXPECT_FALSE(Present(step.gone));
    EXPECT_LE(cache_->GetRamSize(), 100u);
    fresh->Release();
    // Released at once, the fresh one is the next to go ahead of anything
    // else: it is found and held again so the order above shows.
    fresh = cache_->Find("/live/c/" + std::to_string(n - 1) + ".ts");
    fresh->HoldForList();
  }
  EXPECT_TRUE(old->WasEvicted());
  EXPECT_EQ(old->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(old->Data(), nullptr);
  EXPECT_FALSE(read->WasEvicted());
  EXPECT_EQ(cache_->GetPostponedCount(), 2u);
  // The lists give their holds back: the evicted items go for good.
  old->ReleaseListHold();
  newer->ReleaseListHold();
  EXPECT_EQ(cache_->GetPostponedCount(), 0u);
  EXPECT_EQ(cache_->GetRamSize(), 100u);

  // Everything left is read or held by a producer (the four fresh items are
  // held by lists, the oldest first): the fresh ones go in creation order.
  ASSERT_TRUE(Room("/live/d/0.ts"));
  EXPECT_FALSE(Present("/live/c/0.ts"));
  EXPECT_TRUE(Present("/live/c/1.ts"));
  EXPECT_TRUE(Present("/live/a/0.ts"));

  // The read item goes once its viewer is done with it, after what left
  // its list.
  viewer.Reset();
  ASSERT_NE(Listed("/live/e/0.ts"), nullptr);
  EXPECT_FALSE(Present("/live/d/0.ts"));
  EXPECT_FALSE(read->WasEvicted());
  ASSERT_NE(Listed("/live/e/1.ts"), nullptr);
  EXPECT_TRUE(read->WasEvicted());
  EXPECT_LE(cache_->GetRamSize(), 100u);
  DataCacheStats stats;
  cache_->GetStats(&stats);
  EXPECT_TRUE(stats.evicted);
  EXPECT_FALSE(stats.refused);
  // Items taken back while their lists named them are what viewers miss:
  // counted, and reported per stream at most once a minute with the sizes.
  EXPECT_EQ(stats.evicted_live_items, 4u);
  EXPECT_EQ(stats.refused_items, 0u);
  for (const char* stream : {"/live/a", "/live/b", "/live/c"}) {
    EXPECT_EQ(test::CountOccurrences(Log(), std::string("cache pressure: stream '") + stream + "' lost 1 live items"),
              1u)
        << stream << Log();
  }
  EXPECT_TRUE(Logged("(this one 20 bytes); cache ram=80 of 100 bytes, disk=0 of 0 bytes")) << Log();
  read->ReleaseListHold();
}

TEST_F(LiveRoomTest, RefusedWhenOnlyReadItemsAreLeft) {
  MakeCache(40, 0);
  CacheItem* a = Listed("/live/a/1.ts");
  CacheItem* b = Listed("/live/a/2.ts");
  CacheItemRef viewer_a(cache_->Find("/live/a/1.ts"));
  CacheItemRef viewer_b(cache_->Find("/live/a/2.ts"));
  EXPECT_FALSE(Room("/live/a/3.ts"));
  DataCacheStats stats;
  cache_->GetStats(&stats);
  EXPECT_TRUE(stats.refused);
  EXPECT_FALSE(a->WasEvicted());
  // Larger than any limit: nothing is dropped in vain.
  viewer_a.Reset();
  CacheItem* big = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/live/a/big.ts", &big, false), 2);
  EXPECT_FALSE(cache_->AllocateItemData(big, 41, kCacheProtocolHls, CacheItemKind::Live));
  big->SetCanceled(1);
  big->Release();
  EXPECT_FALSE(a->WasEvicted());
  EXPECT_TRUE(Room("/live/a/3.ts"));
  EXPECT_TRUE(a->WasEvicted());
  a->ReleaseListHold();
  b->ReleaseListHold();
}

TEST_F(LiveRoomTest, HeldItemOnDiskGivesItsFileBack) {
  MakeCache(0, 40);
  CacheItem* a = Listed("/live/a/1.ts");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->IsOnDisk());
  const std::string file = a->GetFilePath();
  CacheItem* b = Listed("/live/a/2.ts");
  ASSERT_TRUE(Room("/live/a/3.ts"));
  EXPECT_TRUE(a->WasEvicted());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(cache_->GetDiskSize(), 40u);
  a->ReleaseListHold();
  b->ReleaseListHold();
  EXPECT_EQ(cache_->GetPostponedCount(), 0u);
  EXPECT_EQ(cache_->GetDiskSize(), 40u);
}

TEST(CacheRefusalsTest, OneLinePerStreamAMinuteWithTheCount) {
  CacheRefusals refusals;
  uint64_t refused = 0;
  const int64_t t0 = 5000000;
  EXPECT_TRUE(refusals.Note("/live/a/1.ts", t0, refused));
  EXPECT_EQ(refused, 1u);
  for (int i = 2; i <= 6; ++i) EXPECT_FALSE(refusals.Note("/live/a/" + std::to_string(i) + ".ts", t0 + i, refused));
  EXPECT_TRUE(refusals.Note("/live/b/1.ts", t0 + 10, refused));  // another stream
  EXPECT_FALSE(refusals.Note("/live/a/7.ts", t0 + CacheRefusals::kIntervalMs - 1, refused));
  EXPECT_TRUE(refusals.Note("/live/a/8.ts", t0 + CacheRefusals::kIntervalMs, refused));
  EXPECT_EQ(refused, 7u);  // 2 to 8
  EXPECT_FALSE(refusals.Note("/live/a/9.ts", t0 + CacheRefusals::kIntervalMs + 1, refused));
}

}  // namespace

namespace {

// The status figures of live items: by format (DASH by its protocol, HLS by
// the name) and by who still holds them.
TEST_F(LiveRoomTest, BreakdownByFormatAndHolder) {
  MakeCache(1000, 0);
  CacheItem* listed_ts = Listed("/live/a/l_1_0_0.ts");
  CacheItem* listed_dash = Produce("/live/a/v_1_0.m4s", 30, CacheItemKind::Live, 0, kCacheProtocolDash);
  ASSERT_NE(listed_dash, nullptr);
  listed_dash->HoldForList();
  CacheItem* sent = Listed("/live/a/v_0_0.fmp4");
  CacheItemRef viewer(cache_->Find("/live/a/v_0_0.fmp4"));
  sent->ReleaseListHold();  // out of its list, still being sent
  CacheItem* left = Listed("/live/a/l_1_9_0.ts");
  left->ReleaseListHold();  // out of its list, nobody reads it
  ASSERT_TRUE(Room("/live/a/chunks.m3u8x"));

  LiveCacheBreakdown live;
  cache_->GetLiveBreakdown(&live);
  EXPECT_EQ(live.held[LiveCacheBreakdown::kTs], 20u);
  EXPECT_EQ(live.held[LiveCacheBreakdown::kDash], 30u);
  EXPECT_EQ(live.held_items, 2u);
  EXPECT_EQ(live.in_use[LiveCacheBreakdown::kFmp4], 20u);
  EXPECT_EQ(live.in_use_items, 1u);
  EXPECT_EQ(live.released[LiveCacheBreakdown::kTs], 20u);
  EXPECT_EQ(live.released[LiveCacheBreakdown::kOther], 20u);
  EXPECT_EQ(live.released_items, 2u);
  listed_ts->ReleaseListHold();
  listed_dash->ReleaseListHold();
}

}  // namespace

// Expiry and eviction: the ordered lists, the bounded expiry pass,
// short-lived items, eviction for disk room, and the removal of fragments.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/cache/cache_test_util.h"

namespace {

namespace fs = std::filesystem;
using test::kMiB;
using Keys = std::vector<std::string>;

class CacheExpiryTest : public test::CacheTest {
 protected:
  Keys List(CacheListId list) const { return DataCacheInspector::Keys(*cache_, list); }
  std::string LiveEnd(CacheListId list) const { return DataCacheInspector::LiveEnd(*cache_, list); }

  // Reserved with fragment 0 allocated, BeingDownloaded, held.
  CacheItem* Fragmented(const std::string& key, uint64_t capacity) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->GetOrReserve(key, &item, false), 2);
    EXPECT_TRUE(cache_->AllocateItemData(item, capacity, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented));
    item->SetBeingDownloaded();
    return item;
  }
};

TEST_F(CacheExpiryTest, HeldItemsNeverExpire) {
  MakeCache(10 * kMiB, 0);
  CacheItem* vod = Produce("/vod", 10, CacheItemKind::Vod);
  ASSERT_NE(vod, nullptr);
  clock_.now += 86401;
  EXPECT_FALSE(vod->IsExpired(clock_.Now()));
  cache_->Invalidate();
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  vod->Release();
  EXPECT_TRUE(vod->IsExpired(clock_.Now()));
  EXPECT_FALSE(cache_->Invalidate());
  EXPECT_EQ(cache_->GetItemCount(), 0u);
}

TEST_F(CacheExpiryTest, LiveItemsExpireTheirTimeoutAfterTheLastRelease) {
  MakeCache(10 * kMiB, 0);
  CacheItem* live = Produce("/live/a/1.ts", 10, CacheItemKind::Live);
  ASSERT_NE(live, nullptr);
  clock_.now += 1000;
  const int64_t released = clock_.Now();
  live->Release();
  EXPECT_EQ(live->GetExpirationTime(), released + 45);
  EXPECT_FALSE(live->IsExpired(released + 45));
  EXPECT_TRUE(live->IsExpired(released + 46));
  clock_.now = released + 45;
  cache_->Invalidate();
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  clock_.now = released + 46;
  cache_->Invalidate();
  EXPECT_EQ(cache_->GetItemCount(), 0u);
}

TEST_F(CacheExpiryTest, ExpiryPassIsBounded) {
  MakeCache(10 * kMiB, 0);
  for (int i = 0; i < 250; ++i) {
    CacheItem* item = Produce("/live/s/" + std::to_string(i) + ".ts", 10, CacheItemKind::Live);
    ASSERT_NE(item, nullptr);
    item->Release();
  }
  clock_.now += 100;
  const struct {
    bool more;
    size_t left;
  } passes[] = {{true, 150}, {true, 50}, {false, 0}};
  for (const auto& pass : passes) {
    EXPECT_EQ(cache_->Invalidate(), pass.more);
    EXPECT_EQ(cache_->GetItemCount(), pass.left);
  }
  EXPECT_TRUE(Logged("start invalidating cache ram=2500 disk=0 items=250 postponed=0 time=" +
                     std::to_string(clock_.Now())))
      << Log();
  EXPECT_TRUE(Logged("finished invalidating cache ram=1500 disk=0 items=150 iterated=100 deleted=100")) << Log();
  EXPECT_TRUE(Logged("finished invalidating cache ram=0 disk=0 items=0 iterated=50 deleted=50")) << Log();
}

TEST_F(CacheExpiryTest, ExpiryPassStopsAtTheFirstValidVodItem) {
  MakeCache(10 * kMiB, 0);
  CacheItem* vod = Produce("/vod/new", 10, CacheItemKind::Vod);
  ASSERT_NE(vod, nullptr);
  vod->Release();
  CacheItem* old_live = Produce("/live/old", 10, CacheItemKind::Live);
  old_live->Release();
  EXPECT_EQ(List(kCachedList), (Keys{"/live/old", "/vod/new"}));
  EXPECT_EQ(LiveEnd(kCachedList), "/vod/new");
  clock_.now += 100;
  EXPECT_FALSE(cache_->Invalidate());
  EXPECT_EQ(List(kCachedList), (Keys{"/vod/new"}));
  EXPECT_TRUE(Logged("s i=1 key='/vod/new' st=3 ref=0 l=0 f=0")) << Log();
}

TEST_F(CacheExpiryTest, ShortLivedItems) {
  MakeCache(10 * kMiB, 0);
  EXPECT_EQ(cache_->GetShortLivedExpiration(), 0);
  const int64_t t = clock_.Now();
  CacheItem* item = Produce("/dvr/playlist.m3u8", 10, CacheItemKind::Other, kCacheShortLived);
  ASSERT_NE(item, nullptr);
  item->Release();
  EXPECT_EQ(List(kShortLivedList), (Keys{"/dvr/playlist.m3u8"}));
  EXPECT_TRUE(List(kCachedList).empty());
  EXPECT_EQ(cache_->GetShortLivedExpiration(), t + 1);
  clock_.now = t + 1;
  cache_->CheckShortLived();
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  clock_.now = t + 2;
  cache_->CheckShortLived();
  EXPECT_EQ(cache_->GetItemCount(), 0u);
  EXPECT_EQ(cache_->GetShortLivedExpiration(), 0);
  EXPECT_TRUE(Logged("invalidating short lived cache cur_time=" + std::to_string(t + 2) +
                     " expiration_time=" + std::to_string(t + 1)))
      << Log();

  // Canceled: at once, once nobody holds it.
  CacheItem* canceled = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/dvr/manifest.mpd", &canceled, false), 2);
  ASSERT_TRUE(cache_->AllocateItemData(canceled, 10, kCacheProtocolDash, CacheItemKind::Other, kCacheShortLived));
  canceled->SetCanceled(0);
  EXPECT_EQ(cache_->GetShortLivedExpiration(), 1);
  cache_->CheckShortLived();
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  canceled->Release();
  cache_->CheckShortLived();
  EXPECT_EQ(cache_->GetItemCount(), 0u);
  EXPECT_EQ(cache_->GetShortLivedExpiration(), 0);
}

// List moves --------------------------------------------------------------------

TEST_F(CacheExpiryTest, ListMoves) {
  MakeCache(100 * kMiB, 0);
  for (const char* key : {"/l1", "/l2"}) Produce(key, 10, CacheItemKind::Live)->Release();
  for (const char* key : {"/v1", "/v2"}) Produce(key, 10, CacheItemKind::Other)->Release();
  EXPECT_EQ(List(kLruList), (Keys{"/l1", "/l2", "/v1", "/v2"}));
  EXPECT_EQ(List(kCachedList), (Keys{"/l1", "/l2", "/v1", "/v2"}));
  EXPECT_EQ(LiveEnd(kLruList), "/v1");

  // A lookup moves a live item in lru_list_ only; a release moves nothing.
  CacheItem* l1 = cache_->Find("/l1");
  EXPECT_EQ(List(kLruList), (Keys{"/l2", "/l1", "/v1", "/v2"}));
  EXPECT_EQ(List(kCachedList), (Keys{"/l1", "/l2", "/v1", "/v2"}));
  l1->Release();
  EXPECT_EQ(List(kLruList), (Keys{"/l2", "/l1", "/v1", "/v2"}));
  EXPECT_EQ(List(kCachedList), (Keys{"/l1", "/l2", "/v1", "/v2"}));
  // VOD items do not move when used.
  cache_->Find("/v1")->Release();
  EXPECT_EQ(List(kLruList), (Keys{"/l2", "/l1", "/v1", "/v2"}));

  // A canceled VOD item goes to the front of the VOD section, a canceled
  // live one to the very front.
  CacheItem* c = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/vc", &c, false), 2);
  ASSERT_TRUE(cache_->AllocateItemData(c, 10, kCacheProtocolHls, CacheItemKind::Other));
  c->SetCanceled(1);
  EXPECT_EQ(List(kCachedList), (Keys{"/l1", "/l2", "/vc", "/v1", "/v2"}));
  EXPECT_EQ(LiveEnd(kCachedList), "/vc");
  EXPECT_EQ(LiveEnd(kLruList), "/vc");
  c->Release();
  ASSERT_EQ(cache_->GetOrReserve("/lc", &c, false), 2);
  ASSERT_TRUE(cache_->AllocateItemData(c, 10, kCacheProtocolHls, CacheItemKind::Live));
  c->SetCanceled(1);
  EXPECT_EQ(List(kLruList), (Keys{"/lc", "/l2", "/l1", "/vc", "/v1", "/v2"}));
  c->Release();

  // Removing the entry a section starts at moves the section end on.
  cache_->Invalidate();  // both canceled items go
  EXPECT_EQ(List(kCachedList), (Keys{"/l1", "/l2", "/v1", "/v2"}));
  EXPECT_EQ(LiveEnd(kCachedList), "/v1");

  // A replaced item that its holder releases moves nowhere.
  CacheItem* held = cache_->Find("/l2");
  CacheItem* replacement = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("/l2", &replacement, true), 2);
  EXPECT_EQ(List(kLruList), (Keys{"/l1", "/v1", "/v2"}));
  EXPECT_EQ(held->GetState(), CacheItemState::Ready);  // still readable by its holder
  held->Release();
  EXPECT_EQ(List(kLruList), (Keys{"/l1", "/v1", "/v2"}));
  EXPECT_EQ(List(kCachedList), (Keys{"/l1", "/v1", "/v2"}));
  replacement->SetCanceled(0);
  replacement->Release();
}

// The segments a live list keeps are looked up by every viewer on every
// worker: within one second a lookup leaves the item where it is (the
// section stays ordered by access time), a lookup in a later second moves
// it to the back again.
TEST_F(CacheExpiryTest, ListedLiveItemsMoveOncePerSecond) {
  MakeCache(100 * kMiB, 0);
  std::vector<CacheItem*> held;
  for (const char* key : {"/l1", "/l2"}) {
    CacheItem* item = Produce(key, 10, CacheItemKind::Live);
    ASSERT_NE(item, nullptr);
    item->HoldForList();
    held.push_back(item);
  }
  EXPECT_EQ(List(kLruList), (Keys{"/l1", "/l2"}));
  cache_->Find("/l1")->Release();  // published this very second
  EXPECT_EQ(List(kLruList), (Keys{"/l1", "/l2"}));

  clock_.now += 1;
  cache_->Find("/l1")->Release();
  EXPECT_EQ(List(kLruList), (Keys{"/l2", "/l1"}));
  EXPECT_EQ(held[0]->GetLastAccessTime(), clock_.Now());
  cache_->Find("/l2")->Release();
  cache_->Find("/l1")->Release();  // already moved this second
  EXPECT_EQ(List(kLruList), (Keys{"/l1", "/l2"}));
  EXPECT_EQ(held[0]->GetRefCount(), 1);  // the list's: every lookup gave its own back
  for (CacheItem* item : held) item->ReleaseListHold();
}

// Eviction ------------------------------------------------------------------------

TEST_F(CacheExpiryTest, EvictionStopsAtTheFirstEntryTooYoung) {
  MakeCache(0, 30 * kMiB);
  const int64_t t = clock_.Now();
  Produce("/vod/old", 10 * kMiB, CacheItemKind::Vod)->Release();
  clock_.now = t + 3000;
  Produce("/vod/young", 10 * kMiB, CacheItemKind::Vod)->Release();
  clock_.now = t + 3700;  // "old" is past vod_cache_min_storage_time (3600), "young" is not

  // 15 MiB must go: "old" is not enough and "young" ends the walk.
  CacheItem* big = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/vod/big", &big, false), 2);
  EXPECT_FALSE(cache_->AllocateItemData(big, 25 * kMiB, kCacheProtocolHls, CacheItemKind::Vod));
  EXPECT_EQ(cache_->GetItemCount(), 3u);
  EXPECT_EQ(cache_->GetDiskSize(), 20 * kMiB);
  // A status query in between reads the sizes and leaves the flag for the
  // panel report.
  DataCacheStats sizes;
  cache_->GetSizes(&sizes);
  EXPECT_EQ(sizes.disk_used, 20 * kMiB);
  EXPECT_EQ(sizes.disk_limit, cache_->GetDiskLimit());
  DataCacheStats stats;
  cache_->GetStats(&stats);
  EXPECT_FALSE(stats.evicted);
  EXPECT_TRUE(stats.refused);

  // Both old enough now: both go, in order.
  clock_.now = t + 6700;
  EXPECT_TRUE(cache_->AllocateItemData(big, 25 * kMiB, kCacheProtocolHls, CacheItemKind::Vod));
  EXPECT_EQ(cache_->GetDiskSize(), 25 * kMiB);
  EXPECT_EQ(cache_->Find("/vod/old"), nullptr);
  EXPECT_EQ(cache_->Find("/vod/young"), nullptr);
  EXPECT_FALSE(fs::exists(Path("hls/vod/old")));
  cache_->GetStats(&stats);
  EXPECT_TRUE(stats.evicted);
  big->SetCanceled(1);
  big->Release();
}

TEST_F(CacheExpiryTest, EvictionTakesOnlyWhatIsOnDisk) {
  Configure("vod_to_ram_cache_first = true\n");
  MakeCache(100 * kMiB, 20 * kMiB);
  Produce("/vod/ram", 10 * kMiB, CacheItemKind::Vod)->Release();  // RAM: under the threshold
  CacheItem* held = Produce("/vod/held", 10 * kMiB, CacheItemKind::Vod);  // RAM
  CacheItem* filler = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/fill", &filler, false), 2);
  ASSERT_TRUE(cache_->AllocateItemData(filler, 60 * kMiB, kCacheProtocolHls, CacheItemKind::Other));
  Produce("/vod/disk", 10 * kMiB, CacheItemKind::Vod)->Release();  // 80 + 10 > 80: disk
  Produce("/vod/disk2", 10 * kMiB, CacheItemKind::Vod)->Release();
  EXPECT_EQ(cache_->GetDiskSize(), 20 * kMiB);
  EXPECT_EQ(List(kLruList), (Keys{"/vod/ram", "/vod/held", "/vod/disk", "/vod/disk2"}));
  clock_.now += 4000;

  // 10 MiB of disk room: the RAM items before the disk item are skipped.
  CacheItem* next = Produce("/vod/next", 10 * kMiB, CacheItemKind::Vod);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->IsOnDisk());
  EXPECT_EQ(cache_->GetDiskSize(), 20 * kMiB);
  EXPECT_EQ(cache_->GetRamSize(), 80 * kMiB);
  EXPECT_EQ(List(kLruList), (Keys{"/vod/ram", "/vod/held", "/vod/disk2", "/vod/next"}));

  // Room that only RAM items could give is not found: refused.
  CacheItem* huge = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/vod/huge", &huge, false), 2);
  EXPECT_FALSE(cache_->AllocateItemData(huge, 20 * kMiB, kCacheProtocolHls, CacheItemKind::Vod));
  EXPECT_EQ(cache_->GetDiskSize(), 20 * kMiB);
  CacheItem* disk2 = cache_->Find("/vod/disk2");
  ASSERT_NE(disk2, nullptr);
  disk2->Release();
  huge->SetCanceled(1);
  huge->Release();
  next->Release();
  held->Release();
  filler->SetCanceled(1);
  filler->Release();
}

// Fragments ------------------------------------------------------------------------

TEST_F(CacheExpiryTest, FragmentsJoinTheVodSections) {
  MakeCache(10 * kMiB, 100 * kMiB);
  Produce("/live/a", 10, CacheItemKind::Live)->Release();
  CacheItem* item = Fragmented("/remote/f.mp4", 3 * kMiB);
  ASSERT_TRUE(cache_->AllocateFragment(item, 2));
  EXPECT_EQ(List(kLruList), (Keys{"/live/a", "/remote/f.mp4#0", "/remote/f.mp4#2"}));
  EXPECT_EQ(LiveEnd(kLruList), "/remote/f.mp4#0");
  EXPECT_EQ(LiveEnd(kCachedList), "/remote/f.mp4#0");
  EXPECT_EQ(cache_->GetDiskSize(), 2 * kMiB);
  EXPECT_FALSE(cache_->AllocateFragment(item, 2));
  EXPECT_TRUE(Logged("fragment=2 is already allocated for item key='/remote/f.mp4'")) << Log();
  EXPECT_FALSE(cache_->AllocateFragment(item, 3));
  EXPECT_TRUE(Logged("invalid fragment index=3 for item key='/remote/f.mp4' fragments_count=3")) << Log();
  item->SetCanceled(1);
  item->Release();
}

TEST_F(CacheExpiryTest, LastReleaseOfAFragmentedItem) {
  MakeCache(0, 100 * kMiB);
  const int64_t t = clock_.Now();
  CacheItem* item = Fragmented("/remote/f.mp4", 3 * kMiB);
  item->SetFragmentsAvailable(0, kMiB);
  item->SetFragmented();
  ASSERT_TRUE(cache_->AllocateFragment(item, 1));  // never filled
  item->Release();

  // The unfilled fragment goes; the metadata records the rest.
  EXPECT_EQ(cache_->GetDiskSize(), kMiB);
  const std::string dir = Path("pd/remote/f.mp4.tarvex-fragments");
  EXPECT_TRUE(fs::exists(dir + "/0"));
  EXPECT_FALSE(fs::exists(dir + "/1"));
  EXPECT_EQ(test::ReadFile(Path("pd/remote/f.mp4.tarvex-meta")),
            "Key: /remote/f.mp4\nSize: 1048576\nCapacity: 3145728\nCached-Time: " + std::to_string(t) +
                "\nLast-Access-Time: " + std::to_string(t) + "\nAvailabilityMask: 01\nF-0-CT: " +
                std::to_string(t) + "\nF-0-LAT: " + std::to_string(t) + "\n");

  // Its last fragment expires: the item and its directory go.
  clock_.now += 86401;
  EXPECT_FALSE(cache_->Invalidate());
  EXPECT_EQ(cache_->GetItemCount(), 0u);
  EXPECT_EQ(cache_->GetDiskSize(), 0u);
  EXPECT_FALSE(fs::exists(Path("pd")));
}

// A fragmented object wholly in the cache: a player's range requests find it,
// read a few bytes and let it go, many times a second. Its metadata follows
// the access times once a second, and a fragment some holder left mapped is
// still unmapped by whichever release is the last.
TEST_F(CacheExpiryTest, LastReleasesOfAWholeFragmentedItem) {
  MakeCache(0, 100 * kMiB);
  const int64_t t = clock_.Now();
  CacheItem* item = Fragmented("/remote/w.mp4", 3 * kMiB);
  for (uint32_t i = 1; i < 3; ++i) ASSERT_TRUE(cache_->AllocateFragment(item, i));
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* data = item->MapFragment(i, false);
    ASSERT_NE(data, nullptr);
    data[0] = static_cast<uint8_t>(10 + i);
    item->ReleaseFragment(i, false);
  }
  for (uint64_t i = 0; i < 3; ++i) item->SetFragmentsAvailable(i * kMiB, (i + 1) * kMiB);
  item->SetFragmented();
  item->Release();
  const std::string meta = Path("pd/remote/w.mp4.tarvex-meta");
  const std::string path0 = Path("pd/remote/w.mp4.tarvex-fragments/0");
  auto mapped = [&] { return test::ReadFile("/proc/self/maps").find(path0) != std::string::npos; };
  EXPECT_NE(test::ReadFile(meta).find("Last-Access-Time: " + std::to_string(t) + "\n"), std::string::npos);
  EXPECT_FALSE(mapped());

  // Ranges in the same second and in the next: the next one's access time is
  // written.
  for (int second = 0; second < 2; ++second) {
    for (int request = 0; request < 3; ++request) {
      CacheItem* found = cache_->Find("/remote/w.mp4");
      ASSERT_EQ(found, item);
      char byte = 0;
      ASSERT_TRUE(found->ReadFragmentBytes(1, 0, 1, &byte));
      EXPECT_EQ(byte, 11);
      found->Release();
    }
    if (second == 0) clock_.now += 1;
  }
  EXPECT_NE(test::ReadFile(meta).find("Last-Access-Time: " + std::to_string(t + 1) + "\n"), std::string::npos);
  EXPECT_NE(test::ReadFile(meta).find("F-1-LAT: " + std::to_string(t + 1) + "\n"), std::string::npos);
  EXPECT_FALSE(mapped());

  // Within that second: one holder maps a fragment and keeps the mapping for
  // the next answer; the other holder's release is the last.
  CacheItem* player = cache_->Find("/remote/w.mp4");
  CacheItem* other = cache_->Find("/remote/w.mp4");
  ASSERT_EQ(other, item);
  uint8_t* data = other->MapFragment(0, true);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 10);
  other->ReleaseFragment(0, false);
  other->Release();
  EXPECT_TRUE(mapped());
  player->Release();
  EXPECT_FALSE(mapped());
  EXPECT_EQ(item->GetRefCount(), 0);

  // And it still goes at its expiry.
  clock_.now += 86401;
  EXPECT_FALSE(cache_->Invalidate());
  EXPECT_EQ(cache_->GetItemCount(), 0u);
  EXPECT_FALSE(fs::exists(Path("pd")));
}

TEST_F(CacheExpiryTest, ExpiryPassSurvivesTheItemGoingWithItsLastFragment) {
  MakeCache(0, 100 * kMiB);
  for (const char* key : {"/r/a", "/r/b"}) {
    CacheItem* item = Fragmented(key, 3 * kMiB);
    item->SetFragmentsAvailable(0, kMiB);
    ASSERT_TRUE(cache_->AllocateFragment(item, 1));  // after 0 in the lists
    ASSERT_TRUE(cache_->AllocateFragment(item, 2));
    item->SetCanceled(1);  // canceled: unfilled fragments stay at the last release
    item->Release();
  }
  EXPECT_EQ(cache_->GetDiskSize(), 6 * kMiB);
  EXPECT_FALSE(cache_->Invalidate());
  EXPECT_EQ(cache_->GetItemCount(), 0u);
  EXPECT_EQ(cache_->GetDiskSize(), 0u);
  EXPECT_TRUE(List(kCachedList).empty());
  EXPECT_TRUE(List(kLruList).empty());
  EXPECT_FALSE(fs::exists(Path("pd")));
}

TEST_F(CacheExpiryTest, EvictionSurvivesTheItemGoingWithItsLastFragment) {
  MakeCache(0, 4 * kMiB);
  CacheItem* item = Fragmented("/r/a", 3 * kMiB);
  item->SetFragmentsAvailable(0, kMiB);
  ASSERT_TRUE(cache_->AllocateFragment(item, 1));
  ASSERT_TRUE(cache_->AllocateFragment(item, 2));
  item->SetCanceled(1);
  item->Release();
  clock_.now += 4000;

  // Needs 2 MiB: fragments 0 and 1 are the victims; removing 0 empties the
  // item, whose removal must wait until 1 is handled.
  CacheItem* next = Produce("/vod/next", 3 * kMiB, CacheItemKind::Vod);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->IsOnDisk());
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  EXPECT_EQ(cache_->GetDiskSize(), 3 * kMiB);
  EXPECT_EQ(List(kLruList), (Keys{"/vod/next"}));
  EXPECT_FALSE(fs::exists(Path("pd")));
  next->Release();
}

TEST_F(CacheExpiryTest, DestroyedFragmentRecordsLeaveTheDiskCount) {
  MakeCache(0, 100 * kMiB);
  CacheItem* item = Fragmented("/r/a", 3 * kMiB);
  item->SetFragmentsAvailable(0, kMiB);
  ASSERT_TRUE(cache_->AllocateFragment(item, 1));  // never available
  item->SetCanceled(1);
  item->Release();
  EXPECT_EQ(cache_->GetDiskSize(), 2 * kMiB);

  // Reserving the key again removes fragment 0, and with it the item and
  // its never-filled fragment 1.
  CacheItem* again = nullptr;
  ASSERT_EQ(cache_->GetOrReserve("/r/a", &again, false), 2);
  EXPECT_EQ(cache_->GetDiskSize(), 0u);
  EXPECT_FALSE(fs::exists(Path("pd")));
  again->SetCanceled(1);
  again->Release();

  // An item with a second available fragment stays, and so does the key.
  item = Fragmented("/r/b", 3 * kMiB);
  item->SetFragmentsAvailable(0, kMiB);
  ASSERT_TRUE(cache_->AllocateFragment(item, 2));
  item->SetFragmentsAvailable(2 * kMiB, 3 * kMiB);
  item->SetCanceled(1);
  item->Release();
  EXPECT_EQ(cache_->GetOrReserve("/r/b", &again, false), 0);
  EXPECT_TRUE(Logged("cache item key='/r/b' remained in cache after removing the last fragment")) << Log();
  EXPECT_EQ(cache_->GetDiskSize(), kMiB);
}

}  // namespace

namespace {

// A live item out of its list and read by nobody goes at the 2-s check once
// its timeout has passed, not at the next 30-s pass; one still listed or
// read stays.
TEST_F(CacheExpiryTest, ReleasedLiveItemsGoAtTheShortCheck) {
  MakeCache(100 * kMiB, 0);
  CacheItem* left = Produce("/live/a/left.ts", 10, CacheItemKind::Live, 0, kCacheProtocolHls, 5);
  CacheItem* listed = Produce("/live/a/listed.ts", 10, CacheItemKind::Live, 0, kCacheProtocolHls, 5);
  CacheItem* read = Produce("/live/a/read.ts", 10, CacheItemKind::Live, 0, kCacheProtocolHls, 5);
  ASSERT_TRUE(left != nullptr && listed != nullptr && read != nullptr);
  for (CacheItem* item : {left, listed, read}) item->HoldForList();
  CacheItemRef viewer(cache_->Find("/live/a/read.ts"));
  left->ReleaseListHold();
  read->ReleaseListHold();
  auto present = [&](const char* key) {
    CacheItemRef found(cache_->Find(key));
    return static_cast<bool>(found);
  };
  // (A lookup would renew the item: the count shows it instead.)
  clock_.now += 5;
  cache_->CheckShortLived();
  EXPECT_EQ(cache_->GetItemCount(), 3u) << "not yet due";
  clock_.now += 2;
  cache_->CheckShortLived();
  EXPECT_EQ(cache_->GetItemCount(), 2u);
  EXPECT_FALSE(present("/live/a/left.ts"));
  EXPECT_TRUE(present("/live/a/listed.ts"));
  EXPECT_TRUE(present("/live/a/read.ts"));
  listed->ReleaseListHold();
}

}  // namespace

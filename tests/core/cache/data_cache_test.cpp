// The shared cache: placement in RAM or on disk, disk files and their
// metadata, reservation and replacement, keys that must not reach the disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/cache/cache_test_util.h"

namespace {

namespace fs = std::filesystem;
using test::kMiB;

class DataCacheTest : public test::CacheTest {};

// Placement -------------------------------------------------------------------

TEST_F(DataCacheTest, PlacementFollowsKindLimitsAndThreshold) {
  enum Where { kRam, kDisk, kRefused };
  struct Case {
    const char* name;
    bool vod_to_ram_first;
    uint64_t ram_limit, disk_limit;
    uint64_t ram_before;  // a RAM item of this size first
    CacheItemKind kind;
    uint32_t flags;
    int64_t timeout;
    Where where;
    int64_t expiry_timeout;
  };
  const uint64_t kSize = 10 * kMiB;
  const Case cases[] = {
      {"VOD goes to disk", false, 100 * kMiB, 1000 * kMiB, 0, CacheItemKind::Vod, 0, 0, kDisk, 0},
      {"VOD to RAM first above the threshold", true, 100 * kMiB, 1000 * kMiB, 75 * kMiB, CacheItemKind::Vod, 0, 0,
       kDisk, 0},
      {"VOD to RAM first below the threshold", true, 100 * kMiB, 1000 * kMiB, 70 * kMiB, CacheItemKind::Vod, 0, 0,
       kRam, 0},
      {"generated VOD in RAM first", false, 100 * kMiB, 1000 * kMiB, 0, CacheItemKind::Vod, kCacheGenerated, 0, kRam,
       45},
      {"generated VOD to disk when RAM is full", false, 100 * kMiB, 1000 * kMiB, 95 * kMiB, CacheItemKind::Vod,
       kCacheGenerated, 0, kDisk, 45},
      {"disk-first miss falls to RAM under the threshold", false, 100 * kMiB, 0, 70 * kMiB, CacheItemKind::Vod, 0, 0,
       kRam, 0},
      {"disk-first miss not above the threshold", false, 100 * kMiB, 0, 75 * kMiB, CacheItemKind::Vod, 0, 0, kRefused,
       0},
      {"live to disk when RAM is full", false, 100 * kMiB, 1000 * kMiB, 95 * kMiB, CacheItemKind::Live, 0, 0, kDisk,
       45},
      {"live with its own timeout", false, 100 * kMiB, 0, 0, CacheItemKind::Live, 0, 10, kRam, 10},
      {"live refused with both limits 0", false, 0, 0, 0, CacheItemKind::Live, 0, 0, kRefused, 0},
      {"short-lived", false, 100 * kMiB, 0, 0, CacheItemKind::Other, kCacheShortLived, 30, kRam, 1},
      {"other, no timeout", false, 100 * kMiB, 0, 0, CacheItemKind::Other, 0, 0, kRam, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(std::string("vod_to_ram_cache_first = ") + (c.vod_to_ram_first ? "true" : "false") + "\n");
    DataCache& cache = MakeCache(c.ram_limit, c.disk_limit);
    if (c.ram_before != 0) {
      CacheItem* before = nullptr;
      ASSERT_EQ(cache.GetOrReserve("/before", &before, false), 2);
      ASSERT_TRUE(cache.AllocateItemData(before, c.ram_before, kCacheProtocolHls, CacheItemKind::Other));
      before->SetCanceled(0);
      before->Release();
    }
    CacheItem* item = nullptr;
    ASSERT_EQ(cache.GetOrReserve("/app/stream/item.ts", &item, false), 2);
    const bool allocated =
        cache.AllocateItemData(item, kSize, kCacheProtocolHls, c.kind, c.flags, c.timeout);
    DataCacheStats stats;
    cache.GetStats(&stats);
    switch (c.where) {
      case kRam:
        ASSERT_TRUE(allocated);
        EXPECT_FALSE(item->IsOnDisk());
        EXPECT_EQ(cache.GetRamSize(), c.ram_before + kSize);
        EXPECT_NE(item->Data(), nullptr);
        break;
      case kDisk:
        ASSERT_TRUE(allocated);
        EXPECT_TRUE(item->IsOnDisk());
        EXPECT_EQ(cache.GetDiskSize(), kSize);
        EXPECT_EQ(fs::file_size(item->GetFilePath()), kSize);
        break;
      case kRefused:
        EXPECT_FALSE(allocated);
        EXPECT_TRUE(stats.refused);
        EXPECT_TRUE(Logged("DataCache: not enough space for item key='/app/stream/item.ts' size=10485760 "
                           "ram_cache_size=" +
                           std::to_string(c.ram_before)))
            << Log();
        break;
    }
    if (allocated) {
      EXPECT_FALSE(stats.refused);
      EXPECT_EQ(item->GetExpiryTimeout(), c.expiry_timeout);
      EXPECT_EQ(item->IsShortLived(), (c.flags & kCacheShortLived) != 0);
    }
    EXPECT_EQ(item->GetCapacity(), allocated ? kSize : 0);
    // The flag is reported once.
    cache.GetStats(&stats);
    EXPECT_FALSE(stats.refused);
    cache.GetStats(nullptr);
    item->SetCanceled(1);
    item->Release();
    cache_.reset();
  }
}

TEST_F(DataCacheTest, RamFirstItemsFallBackToDiskWithoutEvicting) {
  DataCache& cache = MakeCache(10 * kMiB, 20 * kMiB);
  CacheItem* vod = Produce("/vod/a.mp4/seg1.ts", 20 * kMiB, CacheItemKind::Vod);
  ASSERT_NE(vod, nullptr);
  ASSERT_TRUE(vod->IsOnDisk());
  vod->Release();
  clock_.now += 100000;  // old enough to evict for a VOD item

  CacheItem* live = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/live/s/1.ts", &live, false), 2);
  EXPECT_FALSE(cache.AllocateItemData(live, 11 * kMiB, kCacheProtocolHls, CacheItemKind::Live));
  EXPECT_EQ(cache.GetDiskSize(), 20 * kMiB);
  CacheItem* found = cache.Find("/vod/a.mp4/seg1.ts");
  ASSERT_NE(found, nullptr);
  found->Release();
  live->SetCanceled(1);
  live->Release();
}

// A directory that refuses the file costs the disk copy only: the item goes
// to RAM when there is room, else that one item is refused, and the state
// is logged once, not per item.
TEST_F(DataCacheTest, DiskRefusalFallsBackToRamOrRefusesTheOneItem) {
  const struct {
    const char* name;
    uint64_t ram_limit;
    bool in_ram;
  } cases[] = {
      {"RAM has room", 10 * kMiB, true},
      {"RAM is full too", kMiB / 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The protocol directory is a regular file: nothing can be made below it.
    DataCache& cache = MakeCache(c.ram_limit, 100 * kMiB);
    test::WriteFile(Path("hls"), "in the way");
    const std::string line = "disk cache is gone: path='" + Path("hls/vod/a.mp4") + "'";
    const size_t lines_before = test::CountOccurrences(Log(), line);
    for (const char* key : {"/vod/a.mp4/seg1.ts", "/vod/a.mp4/seg2.ts"}) {
      CacheItem* item = Produce(key, kMiB, CacheItemKind::Vod);
      EXPECT_EQ(item != nullptr, c.in_ram) << key;
      if (item == nullptr) continue;
      EXPECT_FALSE(item->IsOnDisk());
      EXPECT_EQ(item->Data()[kMiB - 1], 0x5A);
      item->Release();
    }
    DataCacheStats stats;
    cache.GetSizes(&stats);
    EXPECT_EQ(stats.disk_state, CacheDiskState::kGone);
    EXPECT_EQ(stats.disk_used, 0u);
    EXPECT_EQ(stats.refused_items, c.in_ram ? 0u : 2u);
    EXPECT_EQ(test::CountOccurrences(Log(), line), lines_before + 1) << Log();
    cache_.reset();
    fs::remove(Path("hls"));
  }
}

// A cache directory on a filesystem with fewer free blocks than the disk
// limit promises: a file's blocks are reserved before it is mapped, so a
// write through the view can never meet a page the filesystem cannot give
// (the process died of SIGBUS there). The same filesystem made read-only
// afterwards.
TEST_F(DataCacheTest, FullOrReadOnlyFilesystemNeverFaultsAWrite) {
  if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir_.path()};
  DataCache& cache = MakeCache(10 * kMiB, 100 * kMiB);
  // What fits goes to disk, with its blocks in place.
  CacheItem* small = Produce("/vod/a.mp4/seg1.ts", 64 * 1024, CacheItemKind::Vod);
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->IsOnDisk());
  struct stat st;
  ASSERT_EQ(stat(small->GetFilePath().c_str(), &st), 0);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 64u * 1024);
  // What does not is written whole, in RAM.
  for (const char* key : {"/vod/a.mp4/seg2.ts", "/live/s/l_1.ts"}) {
    CacheItem* big = Produce(key, kMiB, key[1] == 'v' ? CacheItemKind::Vod : CacheItemKind::Live);
    ASSERT_NE(big, nullptr) << key;
    EXPECT_FALSE(big->IsOnDisk()) << key;
    EXPECT_EQ(big->Data()[kMiB - 1], 0x5A);
    big->Release();
  }
  EXPECT_FALSE(fs::exists(Path("hls/vod/a.mp4/seg2.ts")));  // no half-made file left
  DataCacheStats stats;
  cache.GetSizes(&stats);
  EXPECT_EQ(stats.disk_state, CacheDiskState::kFull);
  EXPECT_EQ(stats.disk_used, 64u * 1024);
  EXPECT_EQ(test::CountOccurrences(Log(), "disk cache is full: path='"), 1u) << Log();
  EXPECT_TRUE(Logged("reason='No space left on device' (errno=28)")) << Log();
  small->Release();
  cache_.reset();

  // Read-only now: what the earlier run left stays readable, new items go
  // to RAM, and the change is a line of its own.
  ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
  MakeCache(10 * kMiB, 100 * kMiB);
  CacheItem* item = Produce("/vod/b.mp4/seg1.ts", 64 * 1024, CacheItemKind::Vod);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(item->IsOnDisk());
  item->Release();
  cache_->GetSizes(&stats);
  EXPECT_EQ(stats.disk_state, CacheDiskState::kReadOnly);
  EXPECT_TRUE(Logged("disk cache is read-only: path='" + Path("hls/vod/b.mp4") + "' reason='Read-only file system'"))
      << Log();
  cache_.reset();
}

TEST_F(DataCacheTest, MisuseOfAllocation) {
  DataCache& cache = MakeCache(10 * kMiB, 0);
  CacheItem* old_item = Produce("/k", 100, CacheItemKind::Other);
  ASSERT_NE(old_item, nullptr);
  CacheItem* replacement = nullptr;
  ASSERT_EQ(cache.FindOrReserve("/k", &replacement, true), 2);
  EXPECT_THROW(cache.AllocateItemData(old_item, 10, kCacheProtocolHls, CacheItemKind::Other),
               InvalidCacheItemException);
  EXPECT_TRUE(Logged("DataCache::AllocateItemData invalid item key='/k' cache p=")) << Log();

  ASSERT_TRUE(cache.AllocateItemData(replacement, 10, kCacheProtocolHls, CacheItemKind::Other));
  EXPECT_FALSE(cache.AllocateItemData(replacement, 10, kCacheProtocolHls, CacheItemKind::Other));
  EXPECT_EQ(cache.GetRamSize(), 110u);
  EXPECT_FALSE(cache.AllocateItemData(replacement, 0, kCacheProtocolHls, CacheItemKind::Other));
  EXPECT_FALSE(cache.AllocateItemData(nullptr, 10, kCacheProtocolHls, CacheItemKind::Other));

  replacement->SetCanceled(0);
  replacement->Release();
  while (cache.Invalidate()) {
  }
  EXPECT_FALSE(cache.AllocateItemData(old_item, 10, kCacheProtocolHls, CacheItemKind::Other));
  EXPECT_TRUE(Logged("DataCache::AllocateItemData item key='/k' is not in the cache")) << Log();
  old_item->Release();
  EXPECT_EQ(cache.GetRamSize(), 0u);
  EXPECT_EQ(cache.GetPostponedCount(), 0u);
}

// Disk files --------------------------------------------------------------------

TEST_F(DataCacheTest, KeysBecomeNestedFilesUnderTheProtocolDirectory) {
  const struct {
    const char* key;
    uint32_t flags;
    int protocol;
    const char* path;
  } cases[] = {
      {"/live/cam/l_1_0_0.ts", 0, kCacheProtocolHls, "hls/live/cam/l_1_0_0.ts"},
      {"/live/stream/seg1.ts?x=1", 0, kCacheProtocolHls, "hls/live/stream/seg1.ts%3Fx=1"},
      {"/vod/a.mp4/manifest.mpd", kCacheGenerated, kCacheProtocolDash, "generated_dash/vod/a.mp4/manifest.mpd"},
      {"ads/x:y", 0, kCacheProtocolAds, "ads/ads/x%3Ay"},
  };
  DataCache& cache = MakeCache(0, 100 * kMiB);  // RAM full from the start
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CacheItem* item = Produce(c.key, 188 * 7, CacheItemKind::Live, c.flags, c.protocol);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetFilePath(), Path(c.path));
    EXPECT_EQ(fs::file_size(Path(c.path)), 188u * 7);
    EXPECT_EQ(test::ReadFile(Path(c.path)), std::string(188 * 7, '\x5A'));
    item->Release();
  }
  EXPECT_EQ(cache.GetDiskSize(), 4u * 188 * 7);

  CacheItem* item = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/x", &item, false), 2);
  EXPECT_FALSE(cache.AllocateItemData(item, 10, 9, CacheItemKind::Live));
  EXPECT_TRUE(Logged("DataCache::AllocateItemData invalid protocol=9")) << Log();
  item->SetCanceled(1);
  item->Release();
}

TEST_F(DataCacheTest, EscapedCharacters) {
  const struct {
    const char* key;
    const char* name;
  } cases[] = {
      {"a:b?c", "a%3Ab%3Fc"},
      {"50%", "50%25"},
      {"<>\"|*", "%3C%3E%22%7C%2A"},
      {"/a/b c.ts", "/a/b c.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeCacheKey(c.key), c.name) << c.key;
}

TEST_F(DataCacheTest, LastReleaseWritesMetadataAndRemovalPrunesDirectories) {
  DataCache& cache = MakeCache(0, 100 * kMiB);
  const int64_t t = clock_.Now();
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/live/stream/seg1.ts?x=1", &item, false), 2);
  item->SetContentType("video/mp2t");
  ASSERT_TRUE(cache.AllocateItemData(item, 1000, kCacheProtocolHls, CacheItemKind::Live));
  item->SetBeingDownloaded();
  item->SetSize(1000);
  item->SetReady();
  CacheItem* sibling = Produce("/live/stream/seg2.ts", 500, CacheItemKind::Live);
  ASSERT_NE(sibling, nullptr);
  clock_.now += 5;
  item->Release();

  const std::string data = Path("hls/live/stream/seg1.ts%3Fx=1");
  const std::string meta = data + ".tarvex-meta";
  EXPECT_EQ(test::ReadFile(meta), "Key: /live/stream/seg1.ts?x=1\nContent-Type: video/mp2t\nSize: 1000\n"
                                  "Capacity: 1000\nCached-Time: " +
                                      std::to_string(t) + "\nExpiration-Timeout: 45\nLast-Access-Time: " +
                                      std::to_string(t) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(meta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(item->Data(), nullptr);  // unmapped while nobody holds it

  // Mapped again for the next reader.
  CacheItem* found = cache.Find("/live/stream/seg1.ts?x=1");
  ASSERT_EQ(found, item);
  ASSERT_NE(found->Data(), nullptr);
  EXPECT_EQ(found->Data()[999], 0);
  found->Release();

  clock_.now += 46;
  EXPECT_FALSE(cache.Invalidate());
  EXPECT_EQ(cache.Find("/live/stream/seg1.ts?x=1"), nullptr);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_TRUE(fs::exists(Path("hls/live/stream")));  // the sibling is still there
  EXPECT_EQ(cache.GetDiskSize(), 500u);

  sibling->Release();
  clock_.now += 46;
  EXPECT_FALSE(cache.Invalidate());
  EXPECT_FALSE(fs::exists(Path("hls")));
  EXPECT_TRUE(fs::is_directory(dir_.path()));
  EXPECT_EQ(cache.GetDiskSize(), 0u);
}

TEST_F(DataCacheTest, CachePathCannotChangeWhileFilesAreCounted) {
  DataCache& cache = MakeCache(0, 100 * kMiB);
  CacheItem* item = Produce("/a/b", 10, CacheItemKind::Live);
  ASSERT_NE(item, nullptr);
  try {
    cache.SetCachePath("/elsewhere");
    ADD_FAILURE() << "changed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to change disk cache path");
  }
  EXPECT_EQ(cache.GetCachePath(), dir_.path());
  item->Release();
}

TEST_F(DataCacheTest, UnfinishedDiskItemsLoseTheirFilesAtLastRelease) {
  DataCache& cache = MakeCache(0, 100 * kMiB);
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/a/b", &item, false), 2);
  ASSERT_TRUE(cache.AllocateItemData(item, 100, kCacheProtocolHls, CacheItemKind::Live));
  item->SetBeingDownloaded();
  item->SetSize(40);
  item->SetCanceled(2);
  item->Release();
  EXPECT_FALSE(fs::exists(Path("hls/a/b")));
  EXPECT_FALSE(fs::exists(Path("hls/a/b.tarvex-meta")));
  EXPECT_EQ(cache.GetItemCount(), 1u);  // until the expiry pass
  EXPECT_FALSE(cache.Invalidate());
  EXPECT_EQ(cache.GetItemCount(), 0u);
  EXPECT_EQ(cache.GetDiskSize(), 0u);
}

TEST_F(DataCacheTest, FileLeftAtTheDataPathBlocksTheAllocation) {
  DataCache& cache = MakeCache(0, 100 * kMiB);
  fs::create_directories(Path("hls/a"));
  test::WriteFile(Path("hls/a/b"), "old");
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/a/b", &item, false), 2);
  EXPECT_FALSE(cache.AllocateItemData(item, 100, kCacheProtocolHls, CacheItemKind::Live));
  EXPECT_TRUE(Logged("file='" + Path("hls/a/b") + "' already exists")) << Log();
  EXPECT_EQ(test::ReadFile(Path("hls/a/b")), "old");
  item->SetCanceled(1);
  item->Release();
}

TEST_F(DataCacheTest, FailedMetadataWriteRemovesTheItem) {
  DataCache& cache = MakeCache(0, 100 * kMiB);
  CacheItem* item = Produce("/a/b", 100, CacheItemKind::Vod);
  ASSERT_NE(item, nullptr);
  // Nothing can be renamed over a directory.
  fs::create_directories(Path("hls/a/b.tarvex-meta/x"));
  item->Release();
  EXPECT_TRUE(Logged("failed to write metadata file='" + Path("hls/a/b.tarvex-meta") + "'")) << Log();
  EXPECT_EQ(cache.Find("/a/b"), nullptr);
  EXPECT_FALSE(fs::exists(Path("hls/a/b")));
}

// Keys that must not name files -------------------------------------------------

TEST_F(DataCacheTest, UnsafeKeysStayInRam) {
  const char* keys[] = {
      "/live/../../escaped.ts", "/live/stream/x.ts?a=/../../../escaped", "/a//b", "/a/./b", "/a/b/", "/a\\..\\b",
      "/a/\x01.ts", "/", "..", "/a/b.tarvex-meta", "/a/b.tarvex-fragments/0", "/a/b.tarvex-key-dup.0",
  };
  for (const char* key : keys) EXPECT_FALSE(IsCacheKeySafeForDisk(key)) << key;
  EXPECT_TRUE(IsCacheKeySafeForDisk("/live/stream/seg1.ts?x=1&y=..a"));
  EXPECT_TRUE(IsCacheKeySafeForDisk("live/x"));

  const std::string outside = dir_.path() + "/../escaped.ts";
  for (const uint64_t ram : {uint64_t{0}, 10 * kMiB}) {
    DataCache& cache = MakeCache(ram, 100 * kMiB);
    for (const char* key : keys) {
      SCOPED_TRACE(key);
      CacheItem* item = nullptr;
      ASSERT_EQ(cache.GetOrReserve(key, &item, false), 2);
      const bool allocated = cache.AllocateItemData(item, 100, kCacheProtocolHls, CacheItemKind::Live);
      EXPECT_EQ(allocated, ram != 0);
      EXPECT_FALSE(item->IsOnDisk());
      item->SetCanceled(1);
      item->Release();
    }
    // A fragmented item can only live on disk.
    CacheItem* item = nullptr;
    ASSERT_EQ(cache.GetOrReserve("/x/../y", &item, false), 2);
    EXPECT_FALSE(cache.AllocateItemData(item, 100, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented));
    item->SetCanceled(1);
    item->Release();
    EXPECT_EQ(cache.GetDiskSize(), 0u);
    cache_.reset();
  }
  EXPECT_TRUE(Logged("DataCache: key='/a/?.ts' cannot name a cache file, not stored on disk")) << Log();
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// Reservation --------------------------------------------------------------------

TEST_F(DataCacheTest, ReservingAnExistingKey) {
  DataCache& cache = MakeCache(10 * kMiB, 0);
  CacheItem* ready = Produce("/ready", 10, CacheItemKind::Other);
  ASSERT_NE(ready, nullptr);
  CacheItem* out = nullptr;
  EXPECT_EQ(cache.FindOrReserve("/ready", &out, false), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cache.GetOrReserve("/ready", &out, false), 1);
  EXPECT_EQ(out, ready);
  EXPECT_EQ(ready->GetRefCount(), 2);
  out->Release();
  ready->Release();

  // Canceled but still held: exists, and cannot be used.
  CacheItem* canceled = nullptr;
  ASSERT_EQ(cache.FindOrReserve("/canceled", &canceled, false), 2);
  canceled->SetCanceled(1);
  out = nullptr;
  EXPECT_EQ(cache.FindOrReserve("/canceled", &out, true), 1);
  EXPECT_EQ(cache.GetOrReserve("/canceled", &out, false), 0);
  EXPECT_EQ(out, nullptr);
  canceled->Release();
  // Unreferenced, it is replaced at once.
  EXPECT_EQ(cache.GetOrReserve("/canceled", &out, false), 2);
  EXPECT_NE(out, nullptr);
  out->SetCanceled(1);
  out->Release();
  EXPECT_EQ(cache.FindOrReserve(std::string_view(), &out, false), 2);  // an empty key is a key
  out->SetCanceled(1);
  out->Release();
  EXPECT_EQ(cache.FindOrReserve("/x", nullptr, false), 0);
}

TEST_F(DataCacheTest, ReplacingAHeldItemPostponesItsDeletion) {
  DataCache& cache = MakeCache(0, 100 * kMiB);
  CacheItem* old_item = Produce("/vod/a/1.ts", 1000, CacheItemKind::Vod, 0, kCacheProtocolHls, 0, 0x11);
  ASSERT_NE(old_item, nullptr);
  const std::string old_path = Path("hls/vod/a/1.ts");
  ASSERT_EQ(old_item->GetFilePath(), old_path);

  CacheItem* item = nullptr;
  ASSERT_EQ(cache.FindOrReserve("/vod/a/1.ts", &item, true), 2);
  EXPECT_NE(item, old_item);
  char expected[128];
  snprintf(expected, sizeof(expected), "postponed deletion of item p=%p key='/vod/a/1.ts'",
           static_cast<void*>(old_item));
  EXPECT_TRUE(Logged(expected)) << Log();
  EXPECT_EQ(cache.GetPostponedCount(), 1u);
  ASSERT_TRUE(cache.AllocateItemData(item, 2000, kCacheProtocolHls, CacheItemKind::Vod));
  EXPECT_EQ(item->GetFilePath(), old_path + ".tarvex-key-dup.0");
  item->SetBeingDownloaded();
  std::memset(item->Data(), 0x22, 2000);
  item->SetSize(2000);
  item->SetReady();
  item->Release();

  // The holder still reads the old bytes.
  EXPECT_EQ(old_item->Data()[0], 0x11);
  CacheItem* found = cache.Find("/vod/a/1.ts");
  ASSERT_EQ(found, item);
  EXPECT_EQ(found->Data()[0], 0x22);
  found->Release();

  old_item->Release();
  EXPECT_TRUE(Logged("removed p key='/vod/a/1.ts' sz=1000 cap=1000")) << Log();
  EXPECT_EQ(cache.GetPostponedCount(), 0u);
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_FALSE(fs::exists(old_path + ".tarvex-meta"));
  EXPECT_TRUE(fs::exists(old_path + ".tarvex-key-dup.0"));
  EXPECT_EQ(test::ReadFile(old_path + ".tarvex-key-dup.0.tarvex-meta").substr(0, 18), "Key: /vod/a/1.ts\nS");
  EXPECT_EQ(cache.GetDiskSize(), 2000u);

  // Unreferenced, the old one goes at once and its name is free again.
  CacheItem* third = nullptr;
  ASSERT_EQ(cache.FindOrReserve("/vod/a/1.ts", &third, true), 2);
  EXPECT_EQ(cache.GetPostponedCount(), 0u);
  EXPECT_FALSE(fs::exists(old_path + ".tarvex-key-dup.0"));
  ASSERT_TRUE(cache.AllocateItemData(third, 10, kCacheProtocolHls, CacheItemKind::Vod));
  EXPECT_EQ(third->GetFilePath(), old_path);
  third->SetCanceled(1);
  third->Release();
}

TEST_F(DataCacheTest, ReplacedRamItemIsFreedAtItsLastRelease) {
  DataCache& cache = MakeCache(10 * kMiB, 0);
  CacheItem* old_item = Produce("/p", 100, CacheItemKind::Live);
  ASSERT_NE(old_item, nullptr);
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.FindOrReserve("/p", &item, true), 2);
  EXPECT_EQ(cache.GetRamSize(), 100u);
  old_item->Release();
  EXPECT_EQ(cache.GetRamSize(), 0u);
  EXPECT_EQ(cache.GetPostponedCount(), 0u);
  item->SetCanceled(1);
  item->Release();
}

TEST_F(DataCacheTest, DiskItemWhoseFileIsBrokenIsDroppedAndReservedAgain) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"deleted", [](const std::string& path) { fs::remove(path); }},
      {"truncated", [](const std::string& path) { fs::resize_file(path, 100); }},
      {"emptied", [](const std::string& path) { fs::resize_file(path, 0); }},
      {"grown", [](const std::string& path) { fs::resize_file(path, 3 * 4096); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataCache& cache = MakeCache(0, 100 * kMiB);
    CacheItem* item = Produce("/vod/x/seg.ts", 2 * 4096, CacheItemKind::Vod);
    ASSERT_NE(item, nullptr);
    const std::string path = item->GetFilePath();
    item->Release();
    ASSERT_TRUE(fs::exists(path + ".tarvex-meta"));
    c.damage(path);

    CacheItem* again = nullptr;
    EXPECT_EQ(cache.GetOrReserve("/vod/x/seg.ts", &again, false), 2);
    EXPECT_NE(again, nullptr);
    EXPECT_TRUE(Logged("failed to open and map file='" + path + "'")) << Log();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".tarvex-meta"));
    EXPECT_EQ(cache.GetDiskSize(), 0u);
    again->SetCanceled(1);
    again->Release();
    cache_.reset();
  }
}

TEST_F(DataCacheTest, TheInstanceIsWithdrawnWithTheCache) {
  DataCache& cache = MakeCache(10 * kMiB, 0);
  DataCache::SetInstance(&cache);
  EXPECT_EQ(DataCache::Instance(), &cache);
  cache_.reset();
  EXPECT_EQ(DataCache::Instance(), nullptr);
}

TEST_F(DataCacheTest, LookupOfAnUnknownKey) {
  DataCache& cache = MakeCache(10 * kMiB, 0);
  EXPECT_FALSE(cache.IsLoaded());
  EXPECT_EQ(cache.Find("/none"), nullptr);
  EXPECT_TRUE(Logged("not found key='/none'")) << Log();
  cache.LoadFromDisk();
  EXPECT_TRUE(cache.IsLoaded());
  EXPECT_EQ(cache.GetItemCount(), 0u);
}

}  // namespace

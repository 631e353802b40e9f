// The disk cache across restarts: the layout version, the load in bounded
// steps, the load of one key before the walk reaches it, and what is
// deleted instead of served. A restart destroys the cache and builds a new
// one on the same path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "core/cache/cache_meta.h"
#include "core/cache/disk_cache_version.h"
#include "core/cache/cache_test_util.h"

namespace {

namespace fs = std::filesystem;
using test::kMiB;

constexpr uint32_t kGranularity = 4096;

class DiskCacheLoadTest : public test::CacheTest {
 protected:
  void SetUp() override { Configure("vod_cache_timeout = 86400\nvod_cache_min_storage_time = 1\n"); }

  DataCache& Restart(uint64_t ram_limit = 10 * kMiB, uint64_t disk_limit = 100 * kMiB) {
    cache_.reset();
    return MakeCache(ram_limit, disk_limit);
  }
  // As the utility thread does it, one step at a time; the number of steps.
  int LoadAll() {
    int steps = 0;
    while (!cache_->IsLoaded() && steps < 10000) {
      cache_->LoadFromDisk();
      ++steps;
    }
    EXPECT_TRUE(cache_->IsLoaded());
    return steps;
  }
  void Write(const std::string& relative, const std::string& content) {
    const std::string path = Path(relative);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // A whole object of size bytes with metadata lines after its key.
  void WriteObject(const std::string& relative, const std::string& key, uint64_t size, int64_t cached,
                   const std::string& extra = "") {
    Write(relative, std::string(size, 'x'));
    Write(relative + ".tarvex-meta", "Key: " + key + "\nSize: " + std::to_string(size) + "\nCapacity: " +
                                         std::to_string(size) + "\nCached-Time: " + std::to_string(cached) + "\n" +
                                         extra);
  }
  void ClearCachePath() {
    cache_.reset();
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  }
  // Reserved, on disk, filled with fill, ready; released unless kept.
  CacheItem* Fill(const std::string& key, uint64_t size, int protocol, uint32_t flags, uint8_t fill,
                  bool keep = false) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->FindOrReserve(key, &item, false), 2) << key;
    if (item == nullptr) return nullptr;
    EXPECT_TRUE(cache_->AllocateItemData(item, size, protocol, CacheItemKind::Vod, flags));
    item->SetBeingDownloaded();
    std::memset(item->Data(), fill, size);
    item->SetSize(size);
    item->SetReady();
    if (keep) return item;
    item->Release();
    return nullptr;
  }
  static std::string Bytes(CacheItem* item) {
    return std::string(reinterpret_cast<const char*>(item->Data()), item->GetSize());
  }
  size_t CountFiles() const {
    size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++count;
    }
    return count;
  }
  int64_t Now() const { return clock_.now.load(); }
  // What was logged since the last Mark (cases of one table share the log).
  std::string Log() const { return log_.Text().substr(mark_); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  void Mark() { mark_ = log_.Text().size(); }

  size_t mark_ = 0;
};

// Version ----------------------------------------------------------------------------

TEST_F(DiskCacheLoadTest, VersionFileDecidesTheCleanup) {
  const struct {
    const char* name;
    const char* content;  // null: no file; "/": a directory in its place
    bool cleaned;
    const char* log;
  } cases[] = {
      {"no file", nullptr, true, nullptr},
      {"same version with a line end", "\n", false, nullptr},
      {"same version with CR LF", "\r\n", false, nullptr},
      {"the version before", "1.2", true, nullptr},
      {"older version", "1.1", true, nullptr},
      {"a directory in its place", "/", false, "failed to open(write) cache version file: "},
  };
  const char* kept_always[] = {"generated_pd/c.mp4", "other/d", "outside/kept"};
  // Objects sit in folders of their keys' paths, fragmented ones in a
  // folder of their own.
  const char* cleaned[] = {"hls/a.ts",
                           "hls/sub/b.ts",
                           "generated_hls/e.ts",
                           "generated_hls/vod/movie.mp4/n_0_0_0.ts",
                           "generated_hls/vod/movie.mp4/n_0_0_0.ts.tarvex-meta",
                           "generated_dash/vod/movie.mp4/v_0_0.m4s",
                           "pd/vod/f.mp4.tarvex-fragments/0",
                           "generated_ads/f",
                           "icecast/g",
                           "dash/h.tarvex-meta"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCachePath();
    for (const char* name : kept_always) Write(name, "x");
    for (const char* name : cleaned) Write(name, "x");
    if (c.content != nullptr && std::string(c.content) == "/") {
      fs::create_directories(Path(".tarvex-cache-version"));
    } else if (c.content != nullptr) {
      // A line end alone stands for the current version with it.
      const std::string content = c.content;
      Write(".tarvex-cache-version", content[0] == '1' ? content : std::string(kDiskCacheVersion) + content);
    }
    // A link inside a cleaned folder goes; what it leads to stays.
    fs::create_directory_symlink(Path("outside"), Path("hls/sub/link"));
    DataCache& cache = MakeCache(0, 100 * kMiB);
    cache.CheckVersion();
    EXPECT_TRUE(Logged("Check cache version"));
    for (const char* name : kept_always) EXPECT_TRUE(fs::exists(Path(name))) << name;
    for (const char* name : cleaned) EXPECT_EQ(fs::exists(Path(name)), !c.cleaned) << name;
    EXPECT_EQ(fs::exists(Path("hls/sub")), !c.cleaned);
    EXPECT_EQ(Logged("Start cache cleaning from path='" + dir_.path() + "'"), c.cleaned) << Log();
    EXPECT_EQ(Logged("Cache cleaned"), c.cleaned);
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(std::string(c.log) + Path(".tarvex-cache-version") +
                         ". Most probably this is permission issue"))
          << Log();
    } else if (c.cleaned) {
      EXPECT_EQ(test::ReadFile(Path(".tarvex-cache-version")), kDiskCacheVersion);
    }
    Mark();
  }
}

// Round trip ---------------------------------------------------------------------------

TEST_F(DiskCacheLoadTest, ObjectsComeBackAfterARestart) {
  MakeCache(0, 100 * kMiB);
  LoadAll();
  // A whole object with its attributes.
  CacheItem* whole = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("/vod/a/seg1.ts?x=1", &whole, false), 2);
  whole->SetContentType("video/mp2t");
  whole->SetWidth(1280);
  whole->SetHeight(720);
  ASSERT_TRUE(cache_->AllocateItemData(whole, 10000, kCacheProtocolHls, CacheItemKind::Vod));
  whole->SetBeingDownloaded();
  std::memset(whole->Data(), 'w', 10000);
  whole->SetSize(10000);
  whole->SetReady();
  clock_.now += 5;
  CacheItemRef(cache_->Find("/vod/a/seg1.ts?x=1"));  // a later access time
  whole->Release();

  // A fragmented remote file: fragments 0 and 2 of 3.
  CacheItem* remote = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("/remote/f.mp4", &remote, false), 2);
  const uint64_t capacity = 3 * kGranularity - 100;
  ASSERT_TRUE(cache_->AllocateItemData(remote, capacity, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0,
                                       kGranularity));
  remote->SetBeingDownloaded();
  ASSERT_TRUE(cache_->AllocateFragment(remote, 2));
  for (uint32_t i : {0u, 2u}) {
    uint8_t* data = remote->MapFragment(i, false);
    std::memset(data, 'a' + i, remote->GetFragmentSize(i));
    remote->ReleaseFragment(i, false);
  }
  remote->SetFragmentsAvailable(0, kGranularity);
  remote->SetFragmentsAvailable(2 * kGranularity, capacity);
  remote->SetFragmented();
  remote->Release();

  // A replacement written while the old object was still read: a key-dup file.
  CacheItem* old_dup = Fill("/dup/k", 3000, kCacheProtocolDash, 0, 'o', true);
  CacheItem* dup = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("/dup/k", &dup, true), 2);
  ASSERT_TRUE(cache_->AllocateItemData(dup, 2000, kCacheProtocolDash, CacheItemKind::Vod));
  dup->SetBeingDownloaded();
  std::memset(dup->Data(), 'd', 2000);
  dup->SetSize(2000);
  dup->SetReady();
  const std::string dup_path = dup->GetFilePath();
  EXPECT_NE(dup_path.find(".tarvex-key-dup.0"), std::string::npos) << dup_path;
  dup->Release();
  old_dup->Release();

  // Generated output spilled to disk (no RAM).
  Fill("/gen/s/index.m3u8", 500, kCacheProtocolHls, kCacheGenerated, 'g');

  struct Seen {
    std::string bytes, type;
    uint64_t size, capacity;
    int64_t cached;
  };
  std::map<std::string, Seen> first;
  for (const char* key : {"/vod/a/seg1.ts?x=1", "/dup/k", "/gen/s/index.m3u8"}) {
    CacheItemRef item(cache_->Find(key));
    ASSERT_TRUE(item) << key;
    first[key] = {Bytes(item.Get()), item->GetContentType(), item->GetSize(), item->GetCapacity(),
                  item->GetCachedTime()};
  }
  const uint64_t disk = cache_->GetDiskSize();
  const int64_t written = Now();
  const std::string meta_path = Path("hls/vod/a/seg1.ts%3Fx=1.tarvex-meta");
  ASSERT_TRUE(fs::exists(meta_path));

  clock_.now += 10;  // within the 45 s of the generated item
  Restart(0, 100 * kMiB);
  EXPECT_EQ(LoadAll(), 1);
  EXPECT_EQ(cache_->GetDiskSize(), disk);
  EXPECT_EQ(cache_->GetItemCount(), 4u);
  for (const auto& [key, seen] : first) {
    SCOPED_TRACE(key);
    CacheItemRef item(cache_->Find(key));
    ASSERT_TRUE(item);
    EXPECT_EQ(Bytes(item.Get()), seen.bytes);
    EXPECT_EQ(item->GetContentType(), seen.type);
    EXPECT_EQ(item->GetSize(), seen.size);
    EXPECT_EQ(item->GetCapacity(), seen.capacity);
    EXPECT_EQ(item->GetCachedTime(), seen.cached);
  }
  {
    CacheItemRef item(cache_->Find("/dup/k"));
    EXPECT_EQ(item->GetFilePath(), dup_path);
    CacheItemRef gen(cache_->Find("/gen/s/index.m3u8"));
    EXPECT_EQ(gen->GetExpiryTimeout(), 45);
  }
  CacheItemRef remote_again(cache_->Find("/remote/f.mp4"));
  ASSERT_TRUE(remote_again);
  EXPECT_EQ(remote_again->GetState(), CacheItemState::Fragmented);
  EXPECT_EQ(remote_again->GetCapacity(), capacity);
  EXPECT_EQ(remote_again->GetSize(), kGranularity + (capacity - 2 * kGranularity));
  EXPECT_EQ(remote_again->GetGranularity(), kGranularity);
  EXPECT_TRUE(remote_again->IsFragmentAvailable(0));
  EXPECT_FALSE(remote_again->IsFragmentAvailable(1));
  EXPECT_TRUE(remote_again->IsFragmentAvailable(2));
  EXPECT_EQ(remote_again->MapFragment(2, true)[0], 'c');
  remote_again->ReleaseFragment(2, false);
  remote_again.Reset();

  // The metadata of the whole object, line by line in the writer's order,
  // as the restarted cache writes it again at the last release.
  const std::string expected = "Key: /vod/a/seg1.ts?x=1\nContent-Type: video/mp2t\nSize: 10000\nCapacity: 10000\n"
                               "Cached-Time: " + std::to_string(first["/vod/a/seg1.ts?x=1"].cached) +
                               "\nLast-Access-Time: " + std::to_string(Now()) + "\nWidth: 1280\nHeight: 720\n";
  EXPECT_EQ(test::ReadFile(meta_path), expected);
  (void)written;
}

// Steps ------------------------------------------------------------------------------

TEST_F(DiskCacheLoadTest, TheLoadGoesInStepsOfAHundred) {
  for (int i = 0; i < 250; ++i) {
    WriteObject("hls/s/" + std::to_string(i % 7) + "/o" + std::to_string(i), "/s/" + std::to_string(i % 7) + "/o" +
                std::to_string(i), 10, Now() - 1000 + (i * 7919) % 997, "Last-Access-Time: " + std::to_string(Now() - (i * 104729) % 991) + "\n");
  }
  MakeCache(0, 100 * kMiB);
  const size_t expected[] = {100, 200, 250};
  for (size_t i = 0; i < 3; ++i) {
    cache_->LoadFromDisk();
    EXPECT_EQ(cache_->GetItemCount(), expected[i]) << i;
    EXPECT_EQ(cache_->IsLoaded(), i == 2);
  }
  EXPECT_TRUE(Logged("Loading cache from " + dir_.path()));
  EXPECT_TRUE(Logged("Interrupted loading cache, 100 item(s), disk cache size is 1000 bytes"));
  EXPECT_TRUE(Logged("Interrupted loading cache, 200 item(s), disk cache size is 2000 bytes"));
  EXPECT_TRUE(Logged("I: Finished loading cache, 250 item(s) disk cache size is 2500 bytes\n"))
      << Log();
  EXPECT_EQ(cache_->GetDiskSize(), 2500u);
  for (CacheListId list : {kCachedList, kLruList}) {
    const auto keys = DataCacheInspector::Keys(*cache_, list);
    ASSERT_EQ(keys.size(), 250u);
    int64_t previous = INT64_MIN;
    for (const std::string& key : keys) {
      CacheItemRef item(cache_->Find(key));
      ASSERT_TRUE(item);
      // Read before Find moved the access time: the order is by cached time
      // in both lists once a VOD section exists.
      const int64_t t = item->GetCachedTime();
      EXPECT_LE(previous, t) << key;
      previous = t;
    }
  }
  // Later calls change nothing.
  cache_->LoadFromDisk();
  EXPECT_EQ(cache_->GetItemCount(), 250u);
}

TEST_F(DiskCacheLoadTest, AKeyAskedForBeforeTheWalkIsLoadedOnDemandOnce) {
  for (int i = 0; i < 150; ++i) WriteObject("hls/a/o" + std::to_string(i), "/a/o" + std::to_string(i), 10, Now());
  // The same key in a later directory is a duplicate.
  WriteObject("dash/a/o7", "/a/o7", 20, Now());
  WriteObject("ads/late", "/late", 30, Now());
  MakeCache(0, 100 * kMiB);
  {
    CacheItemRef late(cache_->Find("/late"));
    ASSERT_TRUE(late);
    EXPECT_EQ(Bytes(late.Get()), std::string(30, 'x'));
  }
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  EXPECT_EQ(cache_->GetDiskSize(), 30u);
  {
    // Both directories hold /a/o7: the first is kept, the other deleted.
    CacheItemRef item(cache_->Find("/a/o7"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetSize(), 10u);
  }
  EXPECT_FALSE(fs::exists(Path("dash/a/o7")));
  EXPECT_FALSE(fs::exists(Path("dash/a/o7.tarvex-meta")));
  LoadAll();
  EXPECT_EQ(cache_->GetItemCount(), 151u);
  EXPECT_EQ(cache_->GetDiskSize(), 150u * 10 + 30);
  EXPECT_TRUE(Logged("Finished loading cache, 151 item(s) disk cache size is 1530 bytes")) << Log();
  // Indexed once, though the walk came by it too.
  const std::string log = Log();
  const std::string loaded = "DataCache loaded item key='/late'";
  const size_t first = log.find(loaded);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(loaded, first + 1), std::string::npos);
}

// Damage -------------------------------------------------------------------------------

TEST_F(DiskCacheLoadTest, DamagedExpiredAndOrphanedObjectsAreDeleted) {
  const std::string whole = "Key: /d/x\nSize: 100\nCapacity: 100\nCached-Time: ";
  const std::string frag = "Key: /d/x\nSize: 100\nCapacity: 12188\nCached-Time: ";
  enum Data { kFile, kFragments, kNone };
  const struct {
    const char* name;
    Data data;
    std::string meta;  // "@" stands for the current time
    const char* log;
  } cases[] = {
      {"odd-length mask", kFragments, frag + "@\nAvailabilityMask: 011\n", "invalid metadata"},
      {"F- before any mask", kFragments, frag + "@\nF-0-CT: 1\nAvailabilityMask: 01\n", "invalid metadata"},
      {"empty key", kFile, "Key: \nSize: 100\nCapacity: 100\nCached-Time: @\n", "invalid metadata"},
      {"unknown line", kFile, whole + "@\nColour: blue\n", "invalid metadata"},
      {"size above capacity", kFile, "Key: /d/x\nSize: 101\nCapacity: 100\nCached-Time: @\n", "invalid metadata"},
      {"unfinished whole object", kFile, "Key: /d/x\nSize: 99\nCapacity: 100\nCached-Time: @\n", "invalid metadata"},
      {"granularity 0", kFragments, frag + "@\nAvailabilityMask: 01\nGranularity: 0\n", "invalid metadata"},
      {"mask longer than the table", kFragments, frag + "@\nAvailabilityMask: 0100\nGranularity: 4096\n",
       "invalid metadata"},
      {"mask bit past the table", kFragments, frag + "@\nAvailabilityMask: 09\nGranularity: 4096\n",
       "invalid metadata"},
      {"F- index past the table", kFragments,
       frag + "@\nAvailabilityMask: 01\nF-5-CT: 1\nGranularity: 4096\n", "invalid metadata"},
      {"table above the fragment limit", kFragments,
       "Key: /d/x\nSize: 1\nCapacity: 18446744073709551615\nCached-Time: @\nAvailabilityMask: 01\nGranularity: 1\n",
       "invalid metadata"},
      {"negative size", kFile, "Key: /d/x\nSize: -100\nCapacity: 100\nCached-Time: @\n", "invalid metadata"},
      {"number over 64 bits", kFile, "Key: /d/x\nSize: 100\nCapacity: 18446744073709551616\nCached-Time: @\n",
       "invalid metadata"},
      {"trailing text", kFile, "Key: /d/x\nSize: 100abc\nCapacity: 100\nCached-Time: @\n", "invalid metadata"},
      {"unsafe key", kFile, "Key: /d/../x\nSize: 100\nCapacity: 100\nCached-Time: @\n", "invalid metadata"},
      {"10 MB line", kFile, whole + "@\nContent-Type: " + std::string(10 * kMiB, 'a'), "invalid metadata"},
      {"expired", kFile, whole + "1000\n", "is expired"},
      {"metadata without data", kNone, whole + "@\n", nullptr},
      {"data without metadata", kFile, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCachePath();
    const std::string base = c.data == kFragments ? "pd/d/x" : "hls/d/x";
    const std::string data = c.data == kFragments ? base + ".tarvex-fragments" : base;
    if (c.data == kFile) Write(data, std::string(100, 'x'));
    if (c.data == kFragments) Write(data + "/0", std::string(4096, 'x'));
    std::string meta = c.meta;
    const size_t at = meta.find('@');
    if (at != std::string::npos) meta.replace(at, 1, std::to_string(Now()));
    if (!meta.empty()) Write(base + ".tarvex-meta", meta);
    WriteObject("hls/good", "/good", 5, Now());

    MakeCache(0, 100 * kMiB);
    LoadAll();
    EXPECT_EQ(cache_->Find("/d/x"), nullptr);
    EXPECT_EQ(cache_->GetItemCount(), 1u);
    EXPECT_EQ(cache_->GetDiskSize(), 5u);
    EXPECT_FALSE(fs::exists(Path(data)));
    EXPECT_FALSE(fs::exists(Path(base + ".tarvex-meta")));
    EXPECT_FALSE(fs::exists(Path("hls/d")));
    EXPECT_TRUE(fs::exists(Path("hls/good")));
    if (c.log != nullptr && std::string(c.log) == "invalid metadata") {
      EXPECT_TRUE(Logged("invalid metadata in cache item metadata file='" + Path(base + ".tarvex-meta") + "'"))
          << Log().substr(0, 4000);
    } else if (c.log != nullptr) {
      EXPECT_TRUE(Logged("cache item='" + Path(data) + "' is expired"));
    }
    Mark();
  }
}

TEST_F(DiskCacheLoadTest, AFragmentFileMissingOrShortIsDroppedFromTheMask) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"missing", [](const std::string& path) { fs::remove(path); }},
      {"short", [](const std::string& path) { fs::resize_file(path, 100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCachePath();
    Write("pd/r/f.tarvex-fragments/0", std::string(4096, '0'));
    Write("pd/r/f.tarvex-fragments/1", std::string(4096, '1'));
    Write("pd/r/f.tarvex-meta", "Key: /r/f\nSize: 8192\nCapacity: 12000\nCached-Time: 1000\nAvailabilityMask: 03\n"
                                "F-0-CT: 1000\nF-0-LAT: 1001\nF-1-CT: 1000\nF-1-LAT: 1001\nGranularity: 4096\n");
    c.damage(Path("pd/r/f.tarvex-fragments/1"));
    MakeCache(0, 100 * kMiB);
    LoadAll();
    EXPECT_TRUE(Logged("missing fragment key='/r/f' fi=1")) << Log();
    CacheItemRef item(cache_->Find("/r/f"));
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->IsFragmentAvailable(0));
    EXPECT_FALSE(item->IsFragmentAvailable(1));
    EXPECT_EQ(item->GetSize(), 4096u);
    EXPECT_EQ(cache_->GetDiskSize(), 4096u);
    EXPECT_FALSE(fs::exists(Path("pd/r/f.tarvex-fragments/1")));
    EXPECT_EQ(DataCacheInspector::Keys(*cache_, kLruList), std::vector<std::string>{"/r/f#0"});
    item.Reset();
    // Once its fragment expires the whole object goes, and the count with it.
    clock_.now += 86400 * 2;
    while (cache_->Invalidate()) {
    }
    cache_->Invalidate();
    EXPECT_EQ(cache_->GetDiskSize(), 0u);
    EXPECT_EQ(cache_->GetItemCount(), 0u);
    Mark();
  }
}

TEST_F(DiskCacheLoadTest, TimesAreUnixSecondsOrLocalDates) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  clock_.now = 1682935200;  // 2023-05-01 10:00:00 UTC
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"2023-05-01 10:00:00", 1682935200 - 2 * 3600},  // CEST
      {"1682935200", 1682935200},
      {"2000000000", 2000000000},
      {"999999999", 999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClearCachePath();
    Write("hls/t", "xyz");
    Write("hls/t.tarvex-meta",
          std::string("Key: /t\r\nSize: 3\r\nCapacity: 3\r\nCached-Time: 1682935200\r\nLast-Access-Time: ") + c.text +
              "\r\n");
    MakeCache(0, 100 * kMiB);
    LoadAll();
    // Read before Find stamps a new access time: the list order shows it.
    ASSERT_EQ(cache_->GetItemCount(), 1u) << Log();
    CacheMetaReader reader;
    ASSERT_TRUE(ParseCacheItemMeta(test::ReadFile(Path("hls/t.tarvex-meta")), reader));
    EXPECT_EQ(reader.Meta().last_access_time, c.seconds);
  }
  // The date form of the cached time, through the loader.
  ClearCachePath();
  clock_.now = 1682935200 + 100;
  Write("hls/t", "xyz");
  Write("hls/t.tarvex-meta", "Key: /t\nSize: 3\nCapacity: 3\nCached-Time: 2023-05-01 12:00:00\n");
  MakeCache(0, 100 * kMiB);
  LoadAll();
  CacheItemRef item(cache_->Find("/t"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetCachedTime(), 1682935200);
  unsetenv("TZ");
  tzset();
}

TEST_F(DiskCacheLoadTest, ALinkOutOfTheCachePathIsNeverFollowed) {
  test::TempDir outside;
  test::WriteFile(outside.File("precious"), "keep me");
  test::WriteFile(outside.File("other.tarvex-meta"), "Key: /o\nSize: 1\nCapacity: 1\nCached-Time: 1\n");
  fs::create_directories(Path("hls"));
  fs::create_directory_symlink(outside.path(), Path("hls/link"));
  fs::create_directory_symlink(outside.path(), Path("dash"));
  WriteObject("hls/good", "/good", 5, Now());
  MakeCache(0, 100 * kMiB);
  LoadAll();
  EXPECT_EQ(cache_->GetItemCount(), 1u);
  EXPECT_EQ(test::ReadFile(outside.File("precious")), "keep me");
  EXPECT_TRUE(fs::exists(outside.File("other.tarvex-meta")));
  EXPECT_TRUE(fs::is_symlink(Path("hls/link")));
}

TEST_F(DiskCacheLoadTest, ADataFileTruncatedAfterTheLoadIsDroppedAtFirstUse) {
  WriteObject("hls/v/t.ts", "/v/t.ts", 8192, Now());
  MakeCache(0, 100 * kMiB);
  LoadAll();
  ASSERT_EQ(cache_->GetDiskSize(), 8192u);
  fs::resize_file(Path("hls/v/t.ts"), 100);
  EXPECT_EQ(cache_->Find("/v/t.ts"), nullptr);
  EXPECT_TRUE(Logged("failed to open and map file='" + Path("hls/v/t.ts") + "'"));
  EXPECT_FALSE(fs::exists(Path("hls/v/t.ts")));
  EXPECT_FALSE(fs::exists(Path("hls/v/t.ts.tarvex-meta")));
  EXPECT_EQ(cache_->GetDiskSize(), 0u);
}

// Churn ----------------------------------------------------------------------------------

TEST_F(DiskCacheLoadTest, LimitsHoldUnderChurn) {
  const uint64_t kRam = 8 * kMiB, kDisk = 32 * kMiB, kSize = 256 * 1024;
  Configure("vod_cache_timeout = 600\nvod_cache_min_storage_time = 1\n");
  MakeCache(kRam, kDisk);
  LoadAll();
  SetLogLevel(kLogVerbose);
  // Data files and metadata of what fits on disk, and the directories.
  const size_t file_bound = 2 * (kDisk / kSize) + 2;
  const size_t index_bound = (kRam + kDisk) / kSize + 64;
  int64_t next_pass = Now() + 30;
  size_t refusals = 0;
  std::string watched;  // a live key released and not asked for again
  int64_t watched_release = 0;
  for (int i = 0; i < 20000; ++i) {
    if (i % 4 == 0) clock_.now += 1;
    const bool live = i % 2 == 0;
    const std::string key = live ? "/live/s" + std::to_string(i % 600) + ".ts" : "/vod/f" + std::to_string(i % 900);
    CacheItem* item = nullptr;
    const int found = cache_->GetOrReserve(key, &item, false);
    if (found == 2) {
      if (cache_->AllocateItemData(item, kSize, kCacheProtocolHls, live ? CacheItemKind::Live : CacheItemKind::Vod)) {
        item->SetBeingDownloaded();
        item->SetSize(kSize);
        item->SetReady();
      } else {
        ++refusals;
        item->SetCanceled(1);
      }
    }
    if (item != nullptr) item->Release();
    if (watched.empty() && live && found == 2 && i > 10000 && item != nullptr) {
      CacheItemRef check(cache_->Find(key));
      if (check && check->GetState() == CacheItemState::Ready && check->IsLive()) {
        watched = key;
        watched_release = Now();
      }
    }
    if (Now() >= next_pass) {
      while (cache_->Invalidate()) {
      }
      next_pass = Now() + 30;
    }
    ASSERT_LE(cache_->GetRamSize(), kRam) << i;
    ASSERT_LE(cache_->GetDiskSize(), kDisk) << i;
    if (i % 500 == 0) {
      ASSERT_LE(CountFiles(), file_bound) << i;
      ASSERT_LE(cache_->GetItemCount(), index_bound) << i;
    }
  }
  EXPECT_GT(refusals, 0u);
  // Every refusal said why.
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("not enough space"); at != std::string::npos; at = log.find("not enough space", at + 1)) {
    ++lines;
    const std::string line = "DataCache: not enough space for item key='/";
    EXPECT_EQ(log.compare(at - 11, line.size(), line), 0);
  }
  EXPECT_EQ(lines, refusals);

  // A live item goes 45 s after its last release, not before.
  ASSERT_FALSE(watched.empty());
  (void)watched_release;
  CacheItem* held = cache_->Find(watched);
  if (held != nullptr) {
    const int64_t released = Now();
    held->Release();
    clock_.now = released + 45;
    while (cache_->Invalidate()) {
    }
    CacheItemRef still(cache_->Find(watched));
    EXPECT_TRUE(still);
    const int64_t again = Now();
    still.Reset();
    clock_.now = again + 46;
    while (cache_->Invalidate()) {
    }
    cache_->Invalidate();
    EXPECT_EQ(cache_->Find(watched), nullptr);
  }
}

}  // namespace

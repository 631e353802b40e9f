// Cache items: the state machine and its guards, reference counts, and the
// geometry and bits of fragments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/cache/cache_test_util.h"

namespace {

using test::kMiB;

class CacheItemTest : public test::CacheTest {
 protected:
  void SetUp() override { MakeCache(64 * kMiB, 64 * kMiB); }

  CacheItem* Reserve(const std::string& key) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->FindOrReserve(key, &item, false), 2);
    return item;
  }
};

TEST_F(CacheItemTest, IllegalTransitionsThrowLogAndKeepTheState) {
  struct Case {
    const char* name;
    // Brings a fresh item "/a" to the state to test from.
    std::function<void(CacheItem*)> prepare;
    std::function<void(CacheItem*)> change;
    CacheItemState kept;
    const char* logged;
  };
  auto ready = [this](CacheItem* item) {
    ASSERT_TRUE(cache_->AllocateItemData(item, 10, kCacheProtocolHls, CacheItemKind::Live));
    item->SetBeingDownloaded();
    item->SetSize(10);
    item->SetReady();
  };
  const Case cases[] = {
      {"ready from reserved", [](CacheItem*) {}, [](CacheItem* i) { i->SetReady(); }, CacheItemState::Reserved,
       "CacheItem::SetReady failed for item key='/a' state=0"},
      {"cancel a ready item", ready, [](CacheItem* i) { i->SetCanceled(1); }, CacheItemState::Ready,
       "CacheItem::SetCanceled failed for item key='/a' state=3"},
      {"downloading twice", [](CacheItem* i) { i->SetBeingDownloaded(); },
       [](CacheItem* i) { i->SetBeingDownloaded(); }, CacheItemState::BeingDownloaded,
       "CacheItem::SetBeingDownloaded failed for item key='/a' state=1"},
      {"fragmented from reserved", [](CacheItem*) {}, [](CacheItem* i) { i->SetFragmented(); },
       CacheItemState::Reserved, "SetFragmented failed for item key='/a' state=0"},
      {"content type once downloading", [](CacheItem* i) { i->SetBeingDownloaded(); },
       [](CacheItem* i) { i->SetContentType("video/mp2t"); }, CacheItemState::BeingDownloaded,
       "CacheItem::SetContentType failed for item key='/a' state=1"},
      {"expiry of an unfinished item", [](CacheItem*) {}, [this](CacheItem* i) { i->IsExpired(clock_.Now()); },
       CacheItemState::Reserved, "CacheItem::IsExpired failed for item key='/a' state=0"},
      {"leaving canceled", [](CacheItem* i) { i->SetCanceled(2); }, [](CacheItem* i) { i->SetBeingDownloaded(); },
       CacheItemState::Canceled, "CacheItem::SetBeingDownloaded failed for item key='/a' state=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheItem* item = Reserve("/a");
    ASSERT_NE(item, nullptr);
    c.prepare(item);
    EXPECT_THROW(c.change(item), InvalidCacheItemStateException);
    EXPECT_EQ(item->GetState(), c.kept);
    EXPECT_TRUE(Logged(c.logged)) << Log();
    // Gone before the next case reserves the key again.
    if (item->GetState() != CacheItemState::Canceled && item->GetState() != CacheItemState::Ready) {
      item->SetCanceled(1);
    }
    item->Release();
    clock_.now += 100000;
    while (cache_->Invalidate()) {
    }
    ASSERT_EQ(cache_->GetItemCount(), 0u);
  }
}

TEST_F(CacheItemTest, TransitionsNotifyObserversOfTheKey) {
  struct Recorder : ICacheObserver {
    void OnCacheItemUpdated(const std::string& key) override { keys.push_back(key); }
    std::vector<std::string> keys;
  } recorder, other;
  EXPECT_TRUE(cache_->AddObserver("/a", &recorder));
  EXPECT_FALSE(cache_->AddObserver("/a", &recorder));
  EXPECT_TRUE(cache_->AddObserver("/b", &other));
  CacheItem* item = Produce("/a", 100, CacheItemKind::Live);  // downloading, size, ready
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(recorder.keys, (std::vector<std::string>{"/a", "/a", "/a"}));
  EXPECT_TRUE(other.keys.empty());
  cache_->RemoveObserver("/a", &recorder);
  item->Release();
  CacheItem* b = Reserve("/b");
  b->SetCanceled(0);
  EXPECT_EQ(recorder.keys.size(), 3u);
  EXPECT_EQ(other.keys, (std::vector<std::string>{"/b"}));
  b->Release();
}

TEST_F(CacheItemTest, ReleaseBelowZeroThrowsAndKeepsTheCount) {
  CacheItem* item = Produce("/a", 10, CacheItemKind::Other);
  ASSERT_NE(item, nullptr);
  item->Release();
  EXPECT_EQ(item->GetRefCount(), 0);
  EXPECT_THROW(item->Release(), InvalidCacheItemStateException);
  EXPECT_EQ(item->GetRefCount(), 0);
  EXPECT_TRUE(Logged("CacheItem::Release failed for item key='/a' state=3 ref_count=0")) << Log();

  // A holder releases exactly once.
  CacheItem* found = cache_->Find("/a");
  ASSERT_EQ(found, item);
  {
    CacheItemRef ref(found);
    EXPECT_EQ(item->GetRefCount(), 1);
    CacheItemRef moved(std::move(ref));
    EXPECT_FALSE(ref);
  }
  EXPECT_EQ(item->GetRefCount(), 0);
}

TEST_F(CacheItemTest, CanceledItemsKeepTheReasonAndAreNotFound) {
  CacheItem* item = Reserve("/a");
  item->SetCanceled(2);
  EXPECT_EQ(item->GetCancelReason(), 2u);
  EXPECT_EQ(cache_->Find("/a"), nullptr);
  item->Release();
}

TEST_F(CacheItemTest, ReadyStampsTimesAndLastModifiedFallsBackToThem) {
  CacheItem* item = Produce("/a", 10, CacheItemKind::Vod);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetCachedTime(), clock_.Now());
  EXPECT_EQ(item->GetLastAccessTime(), clock_.Now());
  EXPECT_EQ(item->GetExpirationTime(), clock_.Now() + 86400);  // vod_cache_timeout
  EXPECT_EQ(item->GetLastModified(), clock_.Now());
  item->SetLastModified(1234);
  EXPECT_EQ(item->GetLastModified(), 1234);
  item->Release();
}

TEST_F(CacheItemTest, FilePathsUseForwardSlashes) {
  CacheItem* item = Reserve("/a");
  item->SetFilePath("c:\\cache\\hls\\a");
  EXPECT_EQ(item->GetFilePath(), "c:/cache/hls/a");
  EXPECT_TRUE(item->HasFilePath("c:\\cache/hls\\a"));
  EXPECT_FALSE(item->HasFilePath("c:/cache/hls/b"));
  EXPECT_EQ(item->GetMetaPath(), "c:/cache/hls/a.tarvex-meta");
  item->SetCanceled(0);
  item->Release();
}

// Fragments ------------------------------------------------------------------

class FragmentTest : public CacheItemTest {
 protected:
  // A fragmented item of capacity bytes, fragment 0 allocated, state
  // BeingDownloaded (the producer's reference held).
  CacheItem* Fragmented(const std::string& key, uint64_t capacity, uint32_t granularity = 1048576) {
    CacheItem* item = Reserve(key);
    EXPECT_TRUE(cache_->AllocateItemData(item, capacity, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0,
                                         granularity));
    item->SetBeingDownloaded();
    return item;
  }
};

TEST_F(FragmentTest, GeometryOfTheFragments) {
  struct Case {
    uint64_t capacity;
    std::vector<uint64_t> sizes;
    uint32_t bitmap_bytes;
  };
  const Case cases[] = {
      {2621440, {1048576, 1048576, 524288}, 1},
      {2097152, {1048576, 1048576}, 1},
      {17 * kMiB, std::vector<uint64_t>(17, kMiB), 3},
      {1, {1}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    CacheItem* item = Fragmented("/f" + std::to_string(n++), c.capacity);
    ASSERT_TRUE(item->IsFragmented());
    EXPECT_EQ(item->GetFragmentsCount(), c.sizes.size());
    for (uint32_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(item->GetFragmentSize(i), c.sizes[i]) << i;
    EXPECT_EQ(item->GetBitmapLength(), c.bitmap_bytes);
    EXPECT_EQ(item->GetSize(), c.sizes[0]);  // fragment 0 made at allocation
    EXPECT_TRUE(item->HasFragment(0));
    EXPECT_FALSE(item->HasFragment(1));
    item->SetCanceled(0);
    item->Release();
  }
}

TEST_F(FragmentTest, AvailableRangesAreOneFragmentOrTheTail) {
  CacheItem* item = Fragmented("/f", 2621440);
  ASSERT_TRUE(cache_->AllocateFragment(item, 2));
  item->SetFragmentsAvailable(2097152, 2621440);
  EXPECT_TRUE(item->IsFragmentAvailable(2));
  EXPECT_FALSE(item->IsFragmentAvailable(1));

  const struct {
    uint64_t from, to;
  } rejected[] = {{2097152, 3145728}, {1048576, 3145728}, {1, 1048577}, {0, 2097152}, {2621440, 2621440}};
  for (const auto& r : rejected) {
    SCOPED_TRACE(r.from);
    try {
      item->SetFragmentsAvailable(r.from, r.to);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidCacheItemStateException& e) {
      const std::string expected = "Invalid arguments to SetFragmentAvailable key='/f' capacity=2621440 from=" +
                                   std::to_string(r.from) + " to=" + std::to_string(r.to) + " granularity=1048576";
      EXPECT_EQ(e.what(), expected);
      EXPECT_TRUE(Logged(expected)) << Log();
    }
  }
  EXPECT_FALSE(item->IsFragmentAvailable(0));
  EXPECT_FALSE(item->IsFragmentAvailable(1));
  item->SetCanceled(0);
  item->Release();
}

TEST_F(FragmentTest, BitmapBitsAndFailureBits) {
  CacheItem* item = Fragmented("/f", 17 * kMiB);
  ASSERT_TRUE(cache_->AllocateFragment(item, 9));
  struct Recorder : ICacheObserver {
    void OnCacheItemUpdated(const std::string&) override { ++calls; }
    int calls = 0;
  } recorder;
  cache_->AddObserver("/f", &recorder);

  item->SetFragmentsFailed(9 * kMiB, 10 * kMiB, true);
  EXPECT_TRUE(item->IsFragmentFailed(9));
  EXPECT_EQ(recorder.calls, 1);
  item->SetFragmentsAvailable(9 * kMiB, 10 * kMiB);  // clears the failure
  EXPECT_FALSE(item->IsFragmentFailed(9));
  EXPECT_TRUE(item->IsFragmentAvailable(9));
  EXPECT_EQ(recorder.calls, 2);
  EXPECT_TRUE(Logged("CacheItem::SetFragmentAvailable key='/f' index=9 byte=1 bit=1")) << Log();

  // Again: an error, no notification.
  item->SetFragmentAvailable(9);
  EXPECT_TRUE(Logged("item key='/f' fragment=9 is already available")) << Log();
  EXPECT_EQ(recorder.calls, 2);

  EXPECT_TRUE(item->IsFragmentFailed(17));  // past the failure bits
  EXPECT_FALSE(item->IsFragmentFailed(16));
  EXPECT_THROW(item->Data(), InvalidCacheItemStateException);
  try {
    item->Data();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "data() is not available for fragmented items");
  }
  cache_->RemoveObserver("/f", &recorder);
  item->SetCanceled(0);
  item->Release();
}

TEST_F(FragmentTest, MapAndReleaseFragments) {
  CacheItem* item = Fragmented("/f", 3 * kMiB);
  EXPECT_EQ(item->MapFragment(0, true), nullptr);  // not available yet
  uint8_t* data = item->MapFragment(0, false);
  ASSERT_NE(data, nullptr);
  data[0] = 7;
  item->SetFragmentsAvailable(0, kMiB);
  EXPECT_EQ(item->MapFragment(0, true), data);
  item->ReleaseFragment(0, false);
  item->ReleaseFragment(0, true);
  item->ReleaseFragment(0, true);
  EXPECT_TRUE(Logged("releasing fragment=0 with ref_count_=0 key='/f'")) << Log();

  // Reopened from its file after the close.
  uint8_t* again = item->MapFragment(0, true);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 7);
  item->ReleaseFragment(0, true);

  EXPECT_THROW(item->MapFragment(3, false), InvalidCacheItemStateException);
  EXPECT_TRUE(Logged("Invalid fragment index=3 key='/f' fragments count=3")) << Log();
  EXPECT_THROW(item->MapFragment(1, false), InvalidCacheItemStateException);
  EXPECT_TRUE(Logged("Fragment is not allocated for key='/f' index=1 ref_count=1")) << Log();

  // A fragment file cut short is not mapped (reading it would fault).
  ASSERT_TRUE(cache_->AllocateFragment(item, 1));
  item->SetFragmentsAvailable(kMiB, 2 * kMiB);
  const std::string file = item->GetFragmentPath(1);
  EXPECT_EQ(std::filesystem::file_size(file), kMiB);
  ASSERT_NE(item->MapFragment(1, true), nullptr);
  item->ReleaseFragment(1, true);  // closed: the next use opens the file again
  std::filesystem::resize_file(file, 1000);
  EXPECT_THROW(item->MapFragment(1, true), InvalidCacheItemStateException);
  EXPECT_TRUE(Logged("failed to map fragment file='" + file + "'")) << Log();
  EXPECT_FALSE(item->HasFragment(1));
  EXPECT_FALSE(item->IsFragmentAvailable(1));
  EXPECT_EQ(cache_->GetDiskSize(), kMiB);
  item->SetCanceled(0);
  item->Release();
}

// How many of this process's descriptors are open on path.
int DescriptorsOf(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && (target == path || target == path + " (deleted)")) ++count;
  }
  return count;
}

// Small ranges are read from the fragment's file (or copied from a mapping
// another reader holds) without mapping it.
TEST_F(FragmentTest, ReadFragmentBytesWithoutMapping) {
  CacheItem* item = Fragmented("/r", 3 * kMiB);
  std::string out(16, '\0');
  EXPECT_FALSE(item->ReadFragmentBytes(0, 0, 16, out.data()));  // not available yet
  uint8_t* data = item->MapFragment(0, false);
  ASSERT_NE(data, nullptr);
  for (uint32_t i = 0; i < kMiB; ++i) data[i] = static_cast<uint8_t>(i * 7);
  item->SetFragmentsAvailable(0, kMiB);

  // Mapped by another reader: copied from the mapping.
  ASSERT_TRUE(item->ReadFragmentBytes(0, 1000, 16, out.data()));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>(out[i]), static_cast<uint8_t>((1000 + i) * 7));
  item->ReleaseFragment(0, true);

  // Closed: read from the file, and no mapping is left behind.
  ASSERT_TRUE(item->ReadFragmentBytes(0, kMiB - 16, 16, out.data()));
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<uint8_t>(out[i]), static_cast<uint8_t>((kMiB - 16 + i) * 7));
  }
  EXPECT_EQ(test::ReadFile("/proc/self/maps").find(item->GetFragmentPath(0)), std::string::npos);
  // Its descriptor stays open for the next reads, and only one.
  const std::string path = item->GetFragmentPath(0);
  ASSERT_TRUE(item->ReadFragmentBytes(0, 0, 16, out.data()));
  EXPECT_EQ(DescriptorsOf(path), 1);
  // A file for sendfile is a copy of that descriptor, the caller's to close;
  // a fragment not available gives none.
  EXPECT_EQ(item->OpenFragmentFile(1), -1);
  const int file = item->OpenFragmentFile(0);
  ASSERT_GE(file, 0);
  EXPECT_EQ(DescriptorsOf(path), 2);
  char byte = 0;
  ASSERT_EQ(::pread(file, &byte, 1, 5), 1);
  EXPECT_EQ(static_cast<uint8_t>(byte), 35);
  ::close(file);

  // Ranges past the fragment, and a file cut short, are refused.
  EXPECT_FALSE(item->ReadFragmentBytes(0, kMiB - 15, 16, out.data()));
  EXPECT_FALSE(item->ReadFragmentBytes(0, kMiB + 1, 0, out.data()));
  std::filesystem::resize_file(item->GetFragmentPath(0), 1000);
  EXPECT_FALSE(item->ReadFragmentBytes(0, 2000, 16, out.data()));
  item->SetCanceled(0);
  item->Release();
  // The fragment goes with the item, and its descriptor with it: none keeps
  // the disk space of a removed file.
  clock_.now += 100000;
  while (cache_->Invalidate()) {
  }
  ASSERT_EQ(cache_->GetItemCount(), 0u);
  EXPECT_EQ(DescriptorsOf(path), 0);
}

}  // namespace

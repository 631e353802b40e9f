// The open-file cache of local VOD files: what it answers within and after
// its validity (a replaced file read anew, a removed one refused), the bound
// on its entries and descriptors, and that every descriptor it took is
// closed again (dropped, expired, the cache or its thread ended).
#include "core/http/vod_open_file_cache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = VodOpenFileCache::Clock;

// Descriptors this process has open now.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count - 1;  // the directory's own
}

std::string Contents(const VodOpenFile& opened) {
  std::string text(static_cast<size_t>(opened.size), '\0');
  const ssize_t got = ::pread(opened.fd(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

class VodOpenFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    test::WriteFile(movie_ = root_ + "/movie.mp4", "a");
    test::WriteFile(dir_.File("canary.mp4"), "canary");
    ASSERT_TRUE(MakeVodRoot(root_ + "/", vod_root_));
    baseline_ = OpenDescriptors();
  }
  // Replaced the way tools do it: a new file renamed over the name.
  void Replace(const std::string& path, const std::string& text) {
    test::WriteFile(path + ".tmp", text);
    std::filesystem::rename(path + ".tmp", path);
  }

  test::TempDir dir_;
  std::string root_;
  std::string movie_;
  VodRoot vod_root_;
  int baseline_ = 0;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(VodOpenFileCacheTest, AFileChangedOnDiskIsAnsweredAnewOnceTheValidityEnds) {
  VodOpenFileCache cache(8, 1s);
  VodOpenFile opened;
  ASSERT_TRUE(cache.Open(vod_root_, movie_, t0_, opened));
  ASSERT_TRUE(opened.shared);
  EXPECT_EQ(Contents(opened), "a");
  EXPECT_EQ(opened.real, vod_root_.real + "movie.mp4");
  const uint64_t first_inode = opened.inode;

  // Grown in place: the same descriptor, the size of the last check until
  // the validity ends, the new size after.
  std::ofstream(movie_, std::ios::app) << "b";
  ASSERT_TRUE(cache.Lookup(vod_root_, movie_, t0_ + 500ms, opened));
  EXPECT_EQ(opened.size, 1u);
  ASSERT_TRUE(cache.Lookup(vod_root_, movie_, t0_ + 1s, opened));
  EXPECT_EQ(opened.size, 2u);
  EXPECT_EQ(Contents(opened), "ab");

  // Replaced (a new inode): never read through the old descriptor past
  // the window; the full check opens the new file.
  Replace(movie_, "ccc");
  ASSERT_TRUE(cache.Lookup(vod_root_, movie_, t0_ + 1500ms, opened));
  EXPECT_EQ(Contents(opened), "ab");
  EXPECT_FALSE(cache.Lookup(vod_root_, movie_, t0_ + 2s, opened));
  EXPECT_EQ(cache.Size(), 0u);
  ASSERT_TRUE(cache.Open(vod_root_, movie_, t0_ + 2s, opened));
  EXPECT_EQ(Contents(opened), "ccc");
  EXPECT_NE(opened.inode, first_inode);

  // Re-pointed by a link out of the root: refused once checked again.
  std::filesystem::remove(movie_);
  std::filesystem::create_symlink("../canary.mp4", movie_);
  EXPECT_FALSE(cache.Open(vod_root_, movie_, t0_ + 3s, opened));
  EXPECT_LT(opened.fd(), 0);
  // Removed, or a FIFO in its place: refused, nothing held.
  std::filesystem::remove(movie_);
  EXPECT_FALSE(cache.Open(vod_root_, movie_, t0_ + 4s, opened));
  ASSERT_EQ(::mkfifo(movie_.c_str(), 0600), 0);
  EXPECT_FALSE(cache.Open(vod_root_, movie_, t0_ + 5s, opened));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(OpenDescriptors(), baseline_);
}

TEST_F(VodOpenFileCacheTest, ARemovedFileAnswersNotFoundAfterTheValidityAndItsDescriptorCloses) {
  VodOpenFileCache cache(8, 2s);
  {
    VodOpenFile opened;
    ASSERT_TRUE(cache.Open(vod_root_, movie_, t0_, opened));
  }
  std::filesystem::remove(movie_);
  VodOpenFile opened;
  // Within the window the open descriptor still answers.
  EXPECT_TRUE(cache.Open(vod_root_, movie_, t0_ + 1s, opened));
  opened.shared.reset();
  EXPECT_FALSE(cache.Open(vod_root_, movie_, t0_ + 2s, opened));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(OpenDescriptors(), baseline_);
}

TEST_F(VodOpenFileCacheTest, EntriesAreKeptPerRootAsWritten) {
  std::filesystem::create_directories(root_ + "/sub");
  test::WriteFile(root_ + "/sub/inner.mp4", "i");
  std::filesystem::create_symlink("sub/inner.mp4", root_ + "/inside.mp4");
  VodRoot narrower;
  ASSERT_TRUE(MakeVodRoot(root_ + "/sub/", narrower));
  VodOpenFileCache cache(8, 10s);
  VodOpenFile opened;
  ASSERT_TRUE(cache.Open(vod_root_, root_ + "/inside.mp4", t0_, opened));
  // The same name under a narrower root is checked against that root.
  EXPECT_FALSE(cache.Lookup(narrower, root_ + "/inside.mp4", t0_, opened));
  EXPECT_FALSE(cache.Open(narrower, root_ + "/inside.mp4", t0_, opened));
  EXPECT_TRUE(cache.Open(narrower, root_ + "/sub/inner.mp4", t0_, opened));
  EXPECT_EQ(cache.Size(), 2u);
}

TEST_F(VodOpenFileCacheTest, EntriesAndDescriptorsAreBounded) {
  constexpr int kFiles = 12;
  for (int i = 0; i < kFiles; ++i) test::WriteFile(root_ + "/f" + std::to_string(i) + ".mp4", std::to_string(i));
  VodOpenFileCache cache(4, 10s);
  auto name = [&](int i) { return root_ + "/f" + std::to_string(i) + ".mp4"; };
  for (int i = 0; i < kFiles; ++i) {
    VodOpenFile opened;
    // f0 is asked for each time: the least recently used others make room.
    ASSERT_TRUE(cache.Open(vod_root_, name(0), t0_ + std::chrono::milliseconds(2 * i), opened));
    ASSERT_TRUE(cache.Open(vod_root_, name(i), t0_ + std::chrono::milliseconds(2 * i + 1), opened));
    EXPECT_EQ(Contents(opened), std::to_string(i));
    EXPECT_LE(cache.Size(), 4u);
    EXPECT_LE(OpenDescriptors(), baseline_ + 4);
  }
  VodOpenFile opened;
  EXPECT_TRUE(cache.Lookup(vod_root_, name(0), t0_ + 1s, opened));
  EXPECT_TRUE(cache.Lookup(vod_root_, name(kFiles - 1), t0_ + 1s, opened));
  EXPECT_FALSE(cache.Lookup(vod_root_, name(1), t0_ + 1s, opened));

  // A smaller bound closes what no longer fits; none turns the cache into
  // plain opens that keep nothing.
  cache.Configure(2, 10s);
  EXPECT_LE(OpenDescriptors(), baseline_ + 2 + 1);  // + the one opened holds
  opened.shared.reset();
  cache.Configure(0, 10s);
  EXPECT_EQ(OpenDescriptors(), baseline_);
  ASSERT_TRUE(cache.Open(vod_root_, name(3), t0_, opened));
  EXPECT_FALSE(opened.shared);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(Contents(opened), "3");
}

TEST_F(VodOpenFileCacheTest, DescriptorsCloseWhenDroppedExpiredOrDestroyed) {
  auto cache = std::make_unique<VodOpenFileCache>(8, 1s);
  VodOpenFile answer;
  ASSERT_TRUE(cache->Open(vod_root_, movie_, t0_, answer));
  // An answer still sending keeps its descriptor when the cache drops it.
  cache->Clear();
  EXPECT_EQ(cache->Size(), 0u);
  EXPECT_EQ(Contents(answer), "a");
  EXPECT_EQ(OpenDescriptors(), baseline_ + 1);
  answer.shared.reset();
  EXPECT_EQ(OpenDescriptors(), baseline_);

  // Expired entries nobody asks for are closed, by the sweep or by a lookup
  // of another name.
  test::WriteFile(root_ + "/other.mp4", "o");
  {
    VodOpenFile opened;
    ASSERT_TRUE(cache->Open(vod_root_, movie_, t0_, opened));
    ASSERT_TRUE(cache->Open(vod_root_, root_ + "/other.mp4", t0_ + 900ms, opened));
  }
  cache->DropExpired(t0_ + 999ms);
  EXPECT_EQ(cache->Size(), 2u);
  VodOpenFile opened;
  EXPECT_TRUE(cache->Lookup(vod_root_, root_ + "/other.mp4", t0_ + 1s, opened));
  EXPECT_EQ(cache->Size(), 1u);
  opened.shared.reset();
  cache->DropExpired(t0_ + 3s);
  EXPECT_EQ(cache->Size(), 0u);
  EXPECT_EQ(OpenDescriptors(), baseline_);

  // The cache's end closes what it holds.
  ASSERT_TRUE(cache->Open(vod_root_, movie_, t0_, opened));
  opened.shared.reset();
  EXPECT_EQ(OpenDescriptors(), baseline_ + 1);
  cache.reset();
  EXPECT_EQ(OpenDescriptors(), baseline_);
}

TEST_F(VodOpenFileCacheTest, AWorkerThreadsCacheClosesItsFilesWhenTheThreadEnds) {
  size_t held = 0;
  std::thread worker([&] {
    VodOpenFileCache* cache = ThisThreadVodOpenFileCache();
    ASSERT_NE(cache, nullptr);  // on by default
    VodOpenFile opened;
    ASSERT_TRUE(cache->Open(vod_root_, movie_, opened));
    held = cache->Size();
  });
  worker.join();
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(OpenDescriptors(), baseline_);
}

}  // namespace

// Removal from a DVR archive: the automatic pass by depth (bounded per
// stored segment), free space, files held by readers, foreign files, time
// ranges and the current container.
#include <gtest/gtest.h>

#include <limits>

#include "dvr_archive_fixture.h"
#include "support/main_log.h"

namespace {

using dvrtest::ArchiveTest;
using dvrtest::DbLines;
using dvrtest::ExpectPythonParses;
using dvrtest::List;
using dvrtest::Settings;

class FakeDiskSpace final : public IDvrDiskSpace {
 public:
  FakeDiskSpace(uint64_t capacity, uint64_t available) : capacity_(capacity), available_(available) {}
  bool GetSpace(const std::string&, uint64_t& capacity, uint64_t& free, uint64_t& available,
                std::error_code&) override {
    capacity = capacity_;
    free = available_;
    available = available_;
    return true;
  }

 private:
  uint64_t capacity_;
  uint64_t available_;
};

constexpr uint64_t kGb = 1000ull * 1000 * 1000;
constexpr uint64_t kStart = 1000;

class DvrCleanupTest : public ArchiveTest {
 protected:
  // count 6-s video segments from kStart, period 0 (no cleanup limits).
  std::shared_ptr<DvrArchive> Filled(int count, DvrStreamSettings settings, bool audio = false) {
    auto archive = Open(settings);
    EXPECT_TRUE(StoreInits(*archive, kStart, audio));
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(StoreVideo(*archive, kStart + i * 6000, static_cast<uint64_t>(i) * 6000, 6000, i));
      if (audio) {
        EXPECT_TRUE(StoreAudio(*archive, kStart + i * 6000 + 1, static_cast<uint64_t>(i) * 288000, 288000, i));
      }
    }
    return archive;
  }
  static size_t VideoCount(const DvrArchive& archive) { return dvrtest::VideoCount(archive); }
  // Bytes of every file under the archive.
  uint64_t BytesOnDisk() const {
    uint64_t total = 0;
    for (const auto& bucket : List(path_)) {
      for (const auto& name : List(path_ + "/" + bucket)) {
        if (name != kDvrSegmentsDbName) total += test::ReadFile(path_ + "/" + bucket + "/" + name).size();
      }
    }
    return total;
  }
};

TEST_F(DvrCleanupTest, AutomaticPassesWorkOffTheDepthEightAtATime) {
  test::MainLog log;
  DvrStreamSettings settings = Settings(1);
  // 130 minutes with audio beside the video.
  auto archive = Filled(1300, settings, true);
  EXPECT_EQ(archive->GetDuration(), 130u * 60 * 1000);
  EXPECT_EQ(List(path_).size(), 13u);
  settings.max_duration = 120;
  archive->UpdateSettings(settings, path_);
  int passes = 0;
  uint64_t t = kStart + 1300 * 6000;
  for (; archive->GetDuration() > 120u * 60 * 1000 && passes < 100; ++passes, t += 6000) {
    const size_t before = VideoCount(*archive);
    ASSERT_TRUE(StoreVideo(*archive, t, (t - kStart), 6000));
    const size_t after = VideoCount(*archive);
    EXPECT_LE(before + 1 - after, 8u);
  }
  // 10 minutes of excess, 48 s removed and 6 s added per pass.
  EXPECT_GT(passes, 10);
  EXPECT_LT(passes, 20);
  EXPECT_LE(archive->GetDuration(), 120u * 60 * 1000);
  const auto& period = archive->GetPeriods().at(0);
  // Audio entries went with their video: at most the one beside the last
  // removed video segment is left before the oldest video segment.
  auto first_video = period.timeline.begin();
  while (first_video->second->type != kDvrVideoSegment) ++first_video;
  EXPECT_GE(period.audio_segments.begin()->first * 1000 / 48000, first_video->first - 6000);
  // Removed records are marked, their files and the emptied buckets gone;
  // the bucket holding the init segments stays.
  const uint64_t first = first_video->second->time;
  const uint64_t first_bucket = (first - kStart) / 600000 * 600000 + kStart;
  EXPECT_EQ(first_bucket, kStart + 600000);
  const auto lines = DbLines(Db(kStart));
  size_t deleted = 0;
  for (const auto& line : lines) deleted += line.rfind("//", 0) == 0 ? 1 : 0;
  EXPECT_EQ(deleted, 200u);  // the bucket's 100 video and 100 audio segments
  EXPECT_EQ(List(Bucket(kStart)), (std::vector<std::string>{"1000.m4ma", "1000.m4mv", kDvrSegmentsDbName}));
  EXPECT_TRUE(test::FileExists(Bucket(first_bucket) + "/" + std::to_string(first) + ".m4v"));
  EXPECT_FALSE(test::FileExists(Bucket(first_bucket) + "/" + std::to_string(first - 6000) + ".m4v"));
  EXPECT_EQ(archive->GetTotalBytes(), BytesOnDisk());
  ExpectPythonParses(Db(kStart));
  // The archive reloads to the same content.
  auto reloaded = Open(settings);
  EXPECT_EQ(reloaded->GetDuration(), archive->GetDuration());
  EXPECT_EQ(reloaded->GetTotalBytes(), archive->GetTotalBytes());
}

TEST_F(DvrCleanupTest, FreeSpaceShrinksTheDepthToTwoMinutes) {
  DvrStreamSettings settings = Settings(1);
  auto archive = Filled(100, settings);  // 10 minutes
  settings.max_duration = 60;
  settings.min_free_space_percents = 10;
  archive->UpdateSettings(settings, path_);
  // 150 GB of 1000 free: the settings' hour applies.
  archive->SetDiskSpace(std::make_shared<FakeDiskSpace>(1000 * kGb, 150 * kGb));
  ASSERT_TRUE(StoreVideo(*archive, kStart + 100 * 6000, 100 * 6000));
  EXPECT_EQ(VideoCount(*archive), 101u);
  // 50 GB: below the 10 %, the depth target becomes 2 minutes.
  archive->SetDiskSpace(std::make_shared<FakeDiskSpace>(1000 * kGb, 50 * kGb));
  for (int i = 101; i < 140 && archive->GetDuration() > 120000; ++i) {
    const size_t before = VideoCount(*archive);
    ASSERT_TRUE(StoreVideo(*archive, kStart + i * 6000, i * 6000));
    EXPECT_LE(before + 1 - VideoCount(*archive), 8u);
  }
  EXPECT_EQ(archive->GetDuration(), 120000u);
  // At 2 minutes or less the rule is not asked at all.
  ASSERT_TRUE(StoreVideo(*archive, kStart + 200 * 6000, 200 * 6000));
  EXPECT_EQ(archive->GetDuration(), 120000u);
}

TEST_F(DvrCleanupTest, FileHeldByAReaderGoesAfterRelease) {
  test::MainLog log;
  DvrStreamSettings settings = Settings(1);
  auto archive = Filled(12, settings);
  const auto oldest = archive->GetPeriods().at(0).timeline.begin()->second;
  const std::string path = oldest->GetPath();
  DvrSegmentRef reader;
  oldest->GetLocation(reader);
  ASSERT_EQ(reader.file->GetPath(), path);
  const uint64_t held = reader.file ? oldest->size : 0;
  settings.max_duration = 1;
  archive->UpdateSettings(settings, path_);
  ASSERT_TRUE(StoreVideo(*archive, kStart + 12 * 6000, 12 * 6000));
  EXPECT_NE(log.Text().find("keeping segment f='" + path + "' use_count=2"), std::string::npos);
  EXPECT_TRUE(test::FileExists(path));
  EXPECT_EQ(archive->GetPendingFileCount(), 1u);
  EXPECT_EQ(archive->GetTotalBytes(), BytesOnDisk());
  EXPECT_GE(archive->GetTotalBytes(), held);
  reader = DvrSegmentRef();
  ASSERT_TRUE(StoreVideo(*archive, kStart + 13 * 6000, 13 * 6000));
  EXPECT_FALSE(test::FileExists(path));
  EXPECT_EQ(archive->GetPendingFileCount(), 0u);
  EXPECT_EQ(archive->GetTotalBytes(), BytesOnDisk());
}

TEST_F(DvrCleanupTest, ForeignFileKeepsItsBucket) {
  test::MainLog log;
  auto archive = Filled(210, Settings(1));  // buckets 1000, 601000 and 1201000
  test::WriteFile(Bucket(kStart + 600000) + "/notes.txt", "mine");
  std::lock_guard<std::mutex> lock(archive->GetMutex());
  // Everything before the third bucket.
  EXPECT_EQ(archive->Cleanup(false, 0, 0, 0, 0, (kStart + 1200000) / 1000, 0), 1);
  EXPECT_EQ(VideoCount(*archive), 10u);
  EXPECT_EQ(List(Bucket(kStart + 600000)), (std::vector<std::string>{"notes.txt", kDvrSegmentsDbName}));
  EXPECT_NE(log.Text().find("skip deleting dvr archive dir='" + Bucket(kStart + 600000) +
                            "' because of unexpected file='notes.txt'"),
            std::string::npos);
  EXPECT_EQ(List(Bucket(kStart + 1200000)).size(), 11u);
}

TEST_F(DvrCleanupTest, TimeBounds) {
  auto archive = Filled(20, Settings(1));
  std::lock_guard<std::mutex> lock(archive->GetMutex());
  // Older than t = 31 s: segments recorded at 1, 7, ..., 25 s go, 31 s stays.
  EXPECT_EQ(archive->Cleanup(false, 0, 0, 0, 0, 31, 0), 1);
  const auto& timeline = archive->GetPeriods().at(0).timeline;
  EXPECT_EQ(timeline.begin()->second->time, 31000u);
  EXPECT_EQ(VideoCount(*archive), 15u);
  // Newer than t = 61 s: segments ending at or before it stay (the one from
  // 55 s ends at 61 s); everything after goes, and the newest period's end
  // with it.
  EXPECT_EQ(archive->Cleanup(false, 0, 0, 0, 0, 0, 61), 2);
  EXPECT_EQ(VideoCount(*archive), 5u);
  EXPECT_EQ(timeline.rbegin()->second->time, 55000u);
  EXPECT_EQ(archive->GetTotalBytes(), BytesOnDisk());
}

TEST_F(DvrCleanupTest, ManualDepthKeepsAnArchiveWithinIt) {
  auto archive = Filled(10, Settings(1));  // 1 minute
  {
    std::lock_guard<std::mutex> lock(archive->GetMutex());
    EXPECT_EQ(archive->Cleanup(false, 2, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(VideoCount(*archive), 10u);
  }
  EXPECT_TRUE(archive->DeleteRange(2, 0, 0));
  EXPECT_EQ(VideoCount(*archive), 10u);
  // No limits at all: everything goes, periods included.
  const uint64_t reset_before = archive->GetTimelineResetTime();
  now_ += 100;
  EXPECT_TRUE(archive->DeleteRange(0, 0, 0));
  EXPECT_EQ(archive->GetPeriodCount(), 0u);
  EXPECT_EQ(archive->GetTotalBytes(), 0u);
  EXPECT_NE(archive->GetTimelineResetTime(), reset_before);
  EXPECT_EQ(archive->GetTimelineResetTime(), now_);
  EXPECT_FALSE(test::FileExists(path_ + "/1000"));
}

TEST_F(DvrCleanupTest, CurrentContainerGoesWithItsLastSegment) {
  auto archive = Filled(5, Settings(2));
  const std::string container = Bucket(kStart) + "/1000.dat";
  ASSERT_TRUE(test::FileExists(container));
  EXPECT_TRUE(archive->DeleteRange(0, 0, 0));
  EXPECT_FALSE(test::FileExists(container));
  EXPECT_FALSE(archive->GetCurrentFile());
  EXPECT_EQ(archive->GetTotalBytes(), 0u);
  // The next period writes into a new container.
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, 100000));
  ASSERT_TRUE(StoreVideo(*archive, 101000, 0));
  EXPECT_EQ(List(Bucket(100000)), (std::vector<std::string>{"100000.dat", kDvrSegmentsDbName}));
  ExpectPythonParses(Db(100000));
}

TEST_F(DvrCleanupTest, DeleteRangeNoLockEmptiesAndEndsReady) {
  auto archive = Filled(10, Settings(1), true);
  now_ += 50;
  EXPECT_TRUE(archive->DeleteRangeNoLock(0, 0, 0));
  EXPECT_TRUE(archive->IsReady());
  EXPECT_EQ(archive->GetPeriodCount(), 0u);
  EXPECT_EQ(archive->GetTimelineResetTime(), now_);
  EXPECT_EQ(archive->GetTimelineChangeTime(), now_);
  EXPECT_FALSE(test::FileExists(path_));
  // Not ready: refused.
  auto unloaded = Open(Settings(1), false);
  EXPECT_FALSE(unloaded->DeleteRangeNoLock(0, 0, 0));
  EXPECT_FALSE(unloaded->DeleteRange(0, 0, 0));
}

TEST_F(DvrCleanupTest, DeleteOutdatedHonoursTheAge) {
  DvrStreamSettings settings = Settings(1);
  auto archive = Filled(10, settings);
  // Older than the clock itself: nothing.
  settings.cleanup_older_than = now_ + 1;
  archive->UpdateSettings(settings, path_);
  archive->DeleteOutdated();
  EXPECT_EQ(VideoCount(*archive), 10u);
  // Everything recorded more than 30 s before now.
  now_ = 61;
  settings.cleanup_older_than = 30;
  archive->UpdateSettings(settings, path_);
  archive->DeleteOutdated();
  EXPECT_EQ(VideoCount(*archive), 5u);
  EXPECT_EQ(archive->GetTimelineChangeTime(), 61u);
  // Read-only archives keep everything.
  settings.read_only = true;
  settings.cleanup_older_than = 1;
  archive->UpdateSettings(settings, path_);
  archive->DeleteOutdated();
  EXPECT_EQ(VideoCount(*archive), 5u);
}

}  // namespace

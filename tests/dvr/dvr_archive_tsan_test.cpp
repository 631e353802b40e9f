// The archive lock: one thread stores while another takes the lock and
// reads the index, as the playback lookups do. Loading: the databases are
// read and parsed on reader threads of the load's own, ahead of the
// indexing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include "dvr_archive_fixture.h"

namespace {

class DvrArchiveThreads : public dvrtest::ArchiveTest {};

TEST_F(DvrArchiveThreads, StoringWhileReading) {
  DvrStreamSettings settings = dvrtest::Settings(2);
  settings.max_duration = 1;
  auto archive = Open(settings);
  ASSERT_TRUE(StoreInits(*archive, 1000));
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::lock_guard<std::mutex> lock(archive->GetMutex());
      if (archive->IsReady()) {
        reads += archive->GetDuration() > 0 ? 1 : 0;
        std::vector<DvrTimelineEntry> timeline;
        archive->GetTimeline(timeline);
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(StoreVideo(*archive, 2000 + i * 6000, i * 6000, 6000, i));
  }
  done = true;
  reader.join();
  std::lock_guard<std::mutex> lock(archive->GetMutex());
  EXPECT_LE(archive->GetDuration(), 60000u + 48000u);
}

// Many buckets in both formats, with one reader thread and with several:
// every record loads, in order, whether the readers or the indexing side is
// ahead; a load stopped part way leaves the readers stopped and nothing
// indexed; a bucket whose database cannot be read between two good ones
// loses only its own records.
TEST_F(DvrArchiveThreads, LoadingManyBucketsAndStoppingPartWay) {
  struct AutomaticReaders {
    ~AutomaticReaders() { DvrArchive::SetLoadReaderThreads(0); }
  } restore;
  for (auto [format, readers] : {std::pair{1, 1u}, {2, 1u}, {1, 3u}, {2, 3u}}) {
    SCOPED_TRACE(testing::Message() << "format " << format << " readers " << readers);
    DvrArchive::SetLoadReaderThreads(readers);
    std::filesystem::remove_all(path_);
    DvrStreamSettings settings = dvrtest::Settings(format);
    // Format 2 starts a bucket when a full container would overfill it:
    // here at every container, which holds the inits and a segment or two.
    settings.max_file_size = 4096;
    settings.max_bucket_size = 0;
    {
      auto archive = Open(settings);
      ASSERT_TRUE(StoreInits(*archive, 1000));
      // Two segments in each of 12 ten-minute buckets.
      for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(StoreVideo(*archive, 2000 + i * 300000, i * 6000, 6000, i));
      }
    }
    ASSERT_GE(dvrtest::List(path_).size(), 12u);
    auto loaded = Open(settings);
    ASSERT_TRUE(loaded->IsReady());
    EXPECT_EQ(dvrtest::VideoCount(*loaded), 24u);
    uint64_t previous = 0;
    for (const auto& [key, segment] : loaded->GetPeriods().at(0).timeline) {
      EXPECT_LT(previous, segment->time);
      previous = segment->time;
    }
    loaded.reset();

    for (int stop_after : {1, 3, 7}) {
      auto archive = Open(settings, false);
      int calls = 0;
      EXPECT_FALSE(archive->LoadArchive([&] { return ++calls == stop_after; }));
      EXPECT_EQ(calls, stop_after);
      EXPECT_EQ(archive->GetState(), 0u);
      EXPECT_EQ(archive->GetPeriodCount(), 0u);
    }

    // A bucket's database becomes a directory: it cannot be read.
    const std::string db = Db(1000 + 5 * 600000);
    if (format == 1) {
      ASSERT_TRUE(std::filesystem::remove(db));
      std::filesystem::create_directories(db);
      auto partial = Open(settings);
      EXPECT_TRUE(partial->IsReady());
      EXPECT_EQ(dvrtest::VideoCount(*partial), 22u);
    }
  }
}

}  // namespace

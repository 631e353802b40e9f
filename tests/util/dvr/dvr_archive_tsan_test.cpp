// The archive lock: one thread stores while another takes the lock and
// reads the index, as the playback lookups do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace

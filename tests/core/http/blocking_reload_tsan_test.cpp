// The tracker is written by a packager thread and read without a lock by
// the workers: every snapshot a reader takes is one the writer published,
// and a waiting condition sees the writer's progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/http/blocking_reload.h"
#include "core/live/hls_sequence_tracker.h"

namespace {

constexpr int64_t kSegments = 400;
constexpr int64_t kPartsPerSegment = 4;

void Produce(HlsSequenceTracker& tracker) {
  for (int64_t sequence = 1; sequence <= kSegments; ++sequence) {
    for (int64_t part = 0; part < kPartsPerSegment; ++part) {
      tracker.PublishNext(sequence, part, HlsPartName(0, false, 0, 1000, sequence, part, false));
      tracker.Publish(sequence, part);
    }
    tracker.Publish(sequence, -1);
  }
  tracker.Close();
}

TEST(BlockingReloadTsan, SnapshotsAgainstAWriter) {
  auto tracker = std::make_shared<HlsSequenceTracker>(2, 500);
  std::atomic<bool> torn{false};
  std::atomic<bool> reached{false};
  std::thread writer(Produce, std::ref(*tracker));
  std::thread reader([&] {
    // Waits for the last segment's last part as a worker would.
    HlsSequencePartCondition condition(tracker, kSegments, kPartsPerSegment - 1, 600000);
    int64_t last_sequence = 0;
    for (int i = 0; i < 50000000; ++i) {
      const HlsSequenceTracker::Sequence s = tracker->GetSequence();
      // Publish writes current and last part together unless completing.
      if (s.current_part != -1 && s.current_part != s.last_part) torn = true;
      if (s.media_sequence < last_sequence) torn = true;
      last_sequence = s.media_sequence;
      const HlsSequenceTracker::NextPart next = tracker->GetNextPart();
      if (!next.next_part_name.empty &&
          (static_cast<int64_t>(next.next_part_name.second) != next.next_media_sequence ||
           static_cast<int64_t>(next.next_part_name.third) != next.next_part)) {
        torn = true;
      }
      if (condition.Check(std::chrono::steady_clock::now())) {
        reached = condition.GetResult() == HlsSequencePartCondition::kReached ||
                  condition.GetResult() == HlsSequencePartCondition::kClosed;
        break;
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(torn.load());
  EXPECT_TRUE(reached.load());
  EXPECT_TRUE(tracker->IsClosed());
}

}  // namespace

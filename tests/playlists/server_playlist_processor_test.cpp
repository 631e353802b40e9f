// The per-task scheduler over a clock the test moves: which block is due,
// which are dropped as overtaken, how long the thread sleeps, and what ends
// a task. Blocks hold a live entry whose source never appears, so a started
// block keeps waiting (and playing, for the scheduler) without media.
#include "playlists/server_playlist_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/live/live_stream_manager.h"
#include "playlists/server_playlist_status.h"
#include "playlists/server_playlist_thread.h"
#include "playlists/server_playlist_sync_thread.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kSecondTicks = 10000000;
// 2024-01-01 10:00:00 UTC.
const int64_t k1000 = ParsePlaylistStartTime("2024-01-01 10:00:00");

struct FakeClock final : TrustedSystemTimeSourceInterface {
  std::shared_ptr<std::pair<int64_t, int64_t>> now;  // steady ns, system ticks
  int64_t SteadyNow() override { return now->first; }
  int64_t SystemNow() override { return now->second; }
};

ServerPlaylistBlock LiveBlock(const std::string& id, int64_t start, int64_t duration = 0) {
  ServerPlaylistBlock block;
  block.Id = id;
  block.Start = start;
  block.Duration = duration;
  block.MaxIterations = 1;
  ServerPlaylistStream entry;
  entry.Type = kPlaylistStreamLive;
  entry.Source = "in/never";
  entry.MaxIterations = 1;
  block.Streams.push_back(entry);
  return block;
}

struct Harness {
  std::shared_ptr<std::pair<int64_t, int64_t>> now = std::make_shared<std::pair<int64_t, int64_t>>(
      50 * kSecondNs, k1000);
  LiveStreamManager registry;  // no packager factory: outputs are refused
  ServerPlaylistStatus status;
  std::unique_ptr<ServerPlaylistProcessor> processor;
  std::atomic<bool> stop{false};

  Harness() {
    auto clock = std::make_unique<FakeClock>();
    clock->now = now;
    processor = std::make_unique<ServerPlaylistProcessor>(std::move(clock), &registry, &status);
  }
  void At(int64_t system_ticks) {
    now->first += system_ticks - now->second;  // both clocks move together
    now->second = system_ticks;
  }
  void Jump(int64_t system_ticks) { now->second += system_ticks; }
  void Steady(int64_t ns) {
    now->first += ns;
    now->second += ns / 100;
  }
  int64_t Process() { return processor->Process(stop); }
  ServerPlaylistTask Task(std::vector<ServerPlaylistBlock> blocks, const char* stream = "live/out") {
    ServerPlaylistTask task;
    task.Stream = stream;
    task.blocks = std::move(blocks);
    return task;
  }
};

TEST(ServerPlaylistProcessor, ScheduleNextCheckSteps) {
  struct Case {
    int64_t seconds;
    int64_t wait_ms;  // -1: unchanged
  };
  for (const Case& c : std::vector<Case>{
           {300, 5000}, {20, 5000}, {19, 2000}, {10, 2000}, {9, 1000}, {3, 1000}, {2, 500}, {1, 500}, {0, -1}, {-4, -1}}) {
    Harness h;
    ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("b", k1000)})));
    const int64_t before = h.processor->GetNextCheck();
    h.processor->ScheduleNextCheck(c.seconds);
    const int64_t expected = c.wait_ms < 0 ? before : h.now->first + c.wait_ms * 1000000;
    EXPECT_EQ(h.processor->GetNextCheck(), expected) << c.seconds;
  }
}

TEST(ServerPlaylistProcessor, OvertakenBlocksAreDroppedAndTheLatestDueOneStarts) {
  Harness h;
  const ServerPlaylistBlock b1 = LiveBlock("b1000", k1000);
  const ServerPlaylistBlock b2 = LiveBlock("b1005", k1000 + 300 * kSecondTicks);
  const ServerPlaylistBlock b3 = LiveBlock("b1010", k1000 + 600 * kSecondTicks);
  // Given out of order: the task is kept sorted by Start.
  ASSERT_TRUE(h.processor->SetTask(h.Task({b3, b1, b2})));
  EXPECT_EQ(h.processor->GetTask().blocks.front().Id, "b1000");
  h.At(k1000 + 420 * kSecondTicks);  // 10:07
  const int64_t start_steady = h.now->first;
  EXPECT_EQ(h.Process(), 1000);  // waiting for its live source, retried each second
  EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kRunning);
  EXPECT_EQ(h.processor->GetCurrentBlock().Id, "b1005");
  EXPECT_EQ(h.processor->GetPlayedHashes().count(BlockHashText(b1)), 1u);
  EXPECT_EQ(h.processor->GetTask().blocks.size(), 2u);
  // 300 s from 10:05 to 10:10: the next look is 5 s away.
  EXPECT_EQ(h.processor->GetNextCheck(), start_steady + 5 * kSecondNs);
  EXPECT_FALSE(h.stop);

  // At 10:10 the last block takes over at the current block's next boundary.
  h.At(k1000 + 600 * kSecondTicks);
  h.Process();
  EXPECT_EQ(h.processor->GetCurrentBlock().Id, "b1010");
  EXPECT_EQ(h.processor->GetNextCheck(), ServerPlaylistProcessor::kNever);
}

TEST(ServerPlaylistProcessor, EqualStartsTheLastInDocumentOrderWins) {
  Harness h;
  const ServerPlaylistBlock first = LiveBlock("first", k1000);
  const ServerPlaylistBlock second = LiveBlock("second", k1000);
  ASSERT_TRUE(h.processor->SetTask(h.Task({first, second})));
  h.At(k1000 + kSecondTicks);
  h.Process();
  EXPECT_EQ(h.processor->GetCurrentBlock().Id, "second");
  EXPECT_EQ(h.processor->GetPlayedHashes().count(BlockHashText(first)), 1u);
}

TEST(ServerPlaylistProcessor, FutureBlocksWaitInBoundedSteps) {
  Harness h;
  ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("later", k1000 + 100 * kSecondTicks)})));
  EXPECT_EQ(h.Process(), 5000);
  EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kWaiting);
  h.Steady(5 * kSecondNs);  // 95 s left
  EXPECT_EQ(h.Process(), 5000);
  h.At(k1000 + 95 * kSecondTicks);  // 5 s left
  EXPECT_EQ(h.Process(), 1000);
  h.At(k1000 + 98 * kSecondTicks);  // 2 s left
  EXPECT_EQ(h.Process(), 500);
  h.At(k1000 + 100 * kSecondTicks);
  h.Process();
  EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kRunning);
}

TEST(ServerPlaylistProcessor, WallClockJumpReevaluatesAtOnce) {
  Harness h;
  ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("later", k1000 + 100 * kSecondTicks)})));
  EXPECT_EQ(h.Process(), 5000);
  // The wall clock is set forward past the start while the monotonic clock
  // stands still: the next step (well before its check) starts the block.
  h.Jump(200 * kSecondTicks);
  h.Process();
  EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kRunning);
  EXPECT_EQ(h.processor->GetCurrentBlock().Id, "later");
  // With nothing left to schedule, setting the clock back changes nothing:
  // the block keeps playing.
  h.Jump(-300 * kSecondTicks);
  h.Process();
  EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kRunning);
  EXPECT_EQ(h.processor->GetCurrentBlock().Id, "later");
  EXPECT_FALSE(h.stop);
}

TEST(ServerPlaylistProcessor, RefusalsThatEndTheTask) {
  test::MainLog log;
  {
    // Another output name than the first accepted task.
    Harness h;
    ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("b", k1000)})));
    EXPECT_FALSE(h.processor->SetTask(h.Task({LiveBlock("b", k1000)}, "live/other")));
    EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kStopped);
    EXPECT_EQ(h.Process(), 0);
    EXPECT_TRUE(h.stop);
  }
  {
    // A first task without blocks leaves the processor new: its thread stops.
    Harness h;
    EXPECT_FALSE(h.processor->SetTask(h.Task({})));
    EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kNew);
    h.Process();
    EXPECT_TRUE(h.stop);
  }
  {
    // The playing block changed under its Id.
    Harness h;
    ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("b1", k1000)})));
    h.Process();
    ASSERT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kRunning);
    const ServerPlaylistBlock changed = LiveBlock("b1", k1000, 60000);
    ASSERT_TRUE(h.processor->SetTask(h.Task({changed})));
    EXPECT_EQ(h.Process(), 0);
    EXPECT_TRUE(h.stop);
    EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kStopped);
    const std::string line = "[ServerPlaylistProcessor] hash changed('" + BlockHashText(LiveBlock("b1", k1000)) +
                             "'->'" + BlockHashText(changed) + "') for block=[b1],stream=[live/out]";
    EXPECT_NE(log.Text().find(line), std::string::npos);
  }
  {
    // The same block again, unchanged: it keeps playing.
    Harness h;
    ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("b1", k1000)})));
    h.Process();
    ASSERT_TRUE(h.processor->SetTask(h.Task({LiveBlock("b1", k1000)})));
    h.Process();
    EXPECT_FALSE(h.stop);
    EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kRunning);
  }
}

TEST(ServerPlaylistProcessor, BlockOfMissingFilesEndsAfterOnePassAndIsNotReplayed) {
  test::MainLog log;
  Harness h;
  ServerPlaylistBlock block = LiveBlock("files", k1000);
  block.Streams[0].Type = kPlaylistStreamVod;
  block.Streams[0].Source = "/nonexistent/a.mp4";
  block.MaxIterations = 0;  // would repeat without end if a pass counted as played
  ServerPlaylistStream second = block.Streams[0];
  second.Source = "/nonexistent/b.mp4";
  block.Streams.push_back(second);
  ASSERT_TRUE(h.processor->SetTask(h.Task({block})));
  h.Process();
  EXPECT_EQ(h.processor->GetState(), ServerPlaylistProcessor::kWaiting);
  EXPECT_EQ(h.processor->GetPlayedHashes().count(BlockHashText(block)), 1u);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "ServerBlockProcessor: vod file url=[/nonexistent/a.mp4] doesn't exist"),
            1u);
  // Sent again unchanged: SetTask leaves it out.
  ASSERT_TRUE(h.processor->SetTask(h.Task({block})));
  EXPECT_TRUE(h.processor->GetTask().blocks.empty());
  EXPECT_EQ(h.Process(), 10000);
}

TEST(ServerPlaylistThreadSet, CreatesUpdatesAndStopsThreadsByStream) {
  LiveStreamManager registry;
  ServerPlaylistStatus status;
  int created = 0;
  ServerPlaylistThreadSet set([&](const ServerPlaylistTask& task) {
    ++created;
    return std::make_unique<ServerPlaylistThread>(task, nullptr, &registry, &status);
  });
  ServerPlaylistTask a;
  a.Stream = "live/a";
  a.blocks = {LiveBlock("x", 0)};
  ServerPlaylistTask b = a;
  b.Stream = "live/b";
  set.ApplyTasks({a, b});
  EXPECT_EQ(set.Size(), 2u);
  ServerPlaylistThread* first = set.Find("live/a");
  // Unchanged: nothing new.
  set.ApplyTasks({a, b});
  EXPECT_EQ(created, 2);
  EXPECT_EQ(set.Find("live/a"), first);
  // Only the metadata changed: the hash text and the thread stay.
  ServerPlaylistTask retitled = a;
  retitled.blocks[0].Streams[0].StreamTitle = "new";
  set.ApplyTasks({retitled, b});
  EXPECT_EQ(set.Find("live/a"), first);
  // A changed task goes to its thread; a vanished one is stopped.
  ServerPlaylistTask changed = a;
  changed.blocks.push_back(LiveBlock("y", 10));
  set.ApplyTasks({changed});
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_EQ(set.Find("live/a"), first);
  EXPECT_EQ(set.HashOf("live/a"), TaskHashText(changed));
  EXPECT_EQ(created, 2);
  // A refused task's thread ends by itself and is replaced at the next pass.
  ServerPlaylistTask refused;
  refused.Stream = "live/c";
  set.ApplyTasks({changed, refused});
  ServerPlaylistThread* stopped = set.Find("live/c");
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(test::WaitFor([&] { return stopped->IsFinished(); }, std::chrono::seconds(5)));
  set.ApplyTasks({changed, refused});
  EXPECT_EQ(created, 4);
  set.ApplyTasks({});
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace

// Races of the stop path, also run under the thread sanitizer: a stop
// from another thread while the main thread starts, waits for and deletes
// threads, including interruptible ones; concurrent queue hand-offs.
#include <gtest/gtest.h>

#include <thread>

#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "server_test_support.h"

namespace {

using test::FakeThread;

ThreadRow Row(int number, const char* name, int count, bool interruptible) {
  ThreadRow row;
  row.number = number;
  row.name = name;
  row.numbering = ThreadNumbering::kFromOne;
  row.count = [count](StartContext&) { return count; };
  row.interruptible = interruptible;
  row.create = [interruptible](StartContext& run, const std::string& thread_name, int) {
    return std::make_unique<FakeThread>(&run.GetServer(), thread_name, [interruptible](FakeThread& self) {
      if (!interruptible) return test::SleepUntilExit(self);
      test::WaitUntilInterrupted();
      return 0;
    });
  };
  return row;
}

TEST(ServerStopTsanTest, StopRacesWithStartUpAndMainWait) {
  // The stop lands at a different moment of start-up in each round.
  for (int round = 0; round < 20; ++round) {
    ServerStartTable table;
    table.AddThread(Row(ThreadRows::kWorkers, "work", 4, false));
    table.AddThread(Row(ThreadRows::kPpvHandler, "ppvh", 1, true));
    table.AddThread(Row(ThreadRows::kPayPerPublish, "payperpublish", 1, true));
    table.AddThread(Row(ThreadRows::kRtmpSenders, "rtmp_sender", 4, false));
    Server server(std::move(table));
    std::thread stopper([&server, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      server.Stop();
      server.Stop();
    });
    EXPECT_EQ(server.Run(), 0);
    stopper.join();
  }
}

TEST(ServerStopTsanTest, QueueHandOffBetweenThreads) {
  AcceptedClientsQueue queue(64);
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    while (taken.load() < 5000) {
      if (queue.Pop().socket > 0) ++taken;
    }
  });
  for (int pushed = 0; pushed < 5000;) {
    if (queue.Push(pushed + 1, pushed % 2 == 0)) ++pushed;
  }
  consumer.join();
  EXPECT_EQ(taken.load(), 5000);
}

}  // namespace

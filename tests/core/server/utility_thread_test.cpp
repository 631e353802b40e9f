// The utility thread's schedule on a fake 32-bit millisecond clock, the
// thread itself, and the pipe logger thread.
#include "core/server/utility_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <climits>
#include <map>
#include <stdexcept>

#include "core/base/logger.h"
#include "core/server/pipe_logger_thread.h"
#include "core/server/server.h"
#include "platform/process_info.h"
#include "server_test_support.h"
#include "support/main_log.h"

namespace {

const UtilityTaskSlot kAllSlots[] = {
    UtilityTaskSlots::kSessionExpiry,        UtilityTaskSlots::kShortLivedCache,
    UtilityTaskSlots::kCacheInvalidation,    UtilityTaskSlots::kManagementAccessLog,
    UtilityTaskSlots::kPublishNotifications, UtilityTaskSlots::kDrmKeys,
    UtilityTaskSlots::kDvrContent,           UtilityTaskSlots::kStatistics,
};

// Every task of the table, journalling its order number when it runs.
class ScheduleFixture : public ::testing::Test {
 protected:
  UtilitySchedule Make(std::function<bool(int)> pending = nullptr) {
    std::vector<UtilityTask> tasks;
    // Registered backwards: the slot decides the order.
    for (int i = 7; i >= 0; --i) {
      const UtilityTaskSlot slot = kAllSlots[i];
      tasks.push_back(UtilityTask{.slot = slot, .condition = nullptr, .action = [this, slot, pending] {
                                    ran_.push_back(slot.order);
                                    return pending ? pending(slot.order) : false;
                                  }});
    }
    return UtilitySchedule(std::move(tasks), [this] { return now_; });
  }
  std::vector<int> Ran() {
    std::vector<int> ran;
    ran.swap(ran_);
    return ran;
  }

  int32_t now_ = 1000;
  std::vector<int> ran_;
};

TEST_F(ScheduleFixture, TaskRunsOncePastItsPeriod) {
  UtilitySchedule idle = Make();
  idle.Start();
  EXPECT_FALSE(idle.RunDue());
  EXPECT_TRUE(Ran().empty());
  for (const UtilityTaskSlot& slot : kAllSlots) {
    now_ = 1000;
    UtilitySchedule schedule = Make();
    schedule.Start();
    now_ = 1000 + slot.period_ms;
    schedule.RunDue();
    std::vector<int> ran = Ran();
    // Only the publish notifications run at exactly their period.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), slot.order), slot.at_least ? 1 : 0) << slot.order;
    now_ += 1;
    schedule.RunDue();
    ran = Ran();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), slot.order), slot.at_least ? 0 : 1) << slot.order;
  }
}

TEST_F(ScheduleFixture, PeriodsAsInTheTable) {
  // Expected runs of each task over 2 hours of 50 ms passes.
  UtilitySchedule schedule = Make();
  schedule.Start();
  std::map<int, int> runs;
  for (int64_t t = 1050; t <= 1000 + 7200000; t += 50) {
    now_ = static_cast<int32_t>(t);
    schedule.RunDue();
    for (int order : Ran()) ++runs[order];
  }
  // A task due above its period runs every period + one pass (50 ms);
  // the notifications run every 500 ms exactly.
  EXPECT_EQ(runs[5], 7200000 / 500);
  EXPECT_EQ(runs[1], 7200000 / 5050);
  EXPECT_EQ(runs[2], 7200000 / 2050);
  EXPECT_EQ(runs[3], 7200000 / 30050);
  EXPECT_EQ(runs[4], 7200000 / 60050);
  EXPECT_EQ(runs[6], 7200000 / 120050);
  EXPECT_EQ(runs[7], 7200000 / 1800050);
  EXPECT_EQ(runs[8], 7200000 / 300050);
}

TEST_F(ScheduleFixture, ClockSetBackRunsEveryTask) {
  UtilitySchedule schedule = Make();
  schedule.Start();
  now_ = 999;
  schedule.RunDue();
  EXPECT_EQ(Ran(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // And the 32-bit tick wrapping around counts as set back.
  now_ = INT32_MAX - 10;
  UtilitySchedule wrapping = Make();
  wrapping.Start();
  now_ = INT32_MIN + 10;
  wrapping.RunDue();
  EXPECT_EQ(Ran(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ScheduleFixture, PendingWorkRunsAgainWithoutSleeping) {
  int invalidation_steps = 3;
  UtilitySchedule schedule = Make([&](int order) {
    return order == UtilityTaskSlots::kCacheInvalidation.order && --invalidation_steps > 0;
  });
  schedule.Start();
  now_ = 1000 + 30001;
  EXPECT_TRUE(schedule.RunDue());
  Ran();
  // The clock does not move: only the pending task runs, twice more.
  EXPECT_TRUE(schedule.RunDue());
  EXPECT_EQ(Ran(), std::vector<int>{3});
  EXPECT_FALSE(schedule.RunDue());
  EXPECT_EQ(Ran(), std::vector<int>{3});
  EXPECT_FALSE(schedule.RunDue());
  EXPECT_TRUE(Ran().empty());
  EXPECT_EQ(UtilityThread::PassSleepMs(true, true), 0);
  EXPECT_EQ(UtilityThread::PassSleepMs(true, false), 100);
  EXPECT_EQ(UtilityThread::PassSleepMs(false, true), 50);
  EXPECT_EQ(UtilityThread::PassSleepMs(false, false), 50);
}

TEST(UtilityScheduleTest, ConditionAndRestamp) {
  int32_t now = 0;
  bool enabled = false;
  int rotations = 0, expiries = 0;
  std::vector<UtilityTask> tasks;
  tasks.push_back(UtilityTask{.slot = UtilityTaskSlots::kManagementAccessLog,
                              .condition = [&] { return enabled; },
                              .action = [&] {
                                ++rotations;
                                return false;
                              }});
  tasks.push_back(UtilityTask{.slot = UtilityTaskSlots::kShortLivedCache, .condition = nullptr, .action = [&] {
                                ++expiries;
                                now += 1000;  // the task itself took a second
                                return false;
                              }});
  UtilitySchedule schedule(std::move(tasks), [&] { return now; });
  schedule.Start();
  now = 60001;
  schedule.RunDue();
  EXPECT_EQ(rotations, 0) << "condition off";
  EXPECT_EQ(expiries, 1);
  EXPECT_EQ(now, 61001);
  enabled = true;
  schedule.RunDue();
  EXPECT_EQ(rotations, 1) << "still due once the condition holds";
  // Restamped after the task: due 2000 ms after 61001, not after 60001.
  now = 63001;
  schedule.RunDue();
  EXPECT_EQ(expiries, 1);
  now = 63002;
  schedule.RunDue();
  EXPECT_EQ(expiries, 2);
}

TEST(UtilityThreadTest, ReopensLogsLoadsCacheAndStops) {
  test::MainLog log;
  Server server;
  int load_steps = 0;
  std::atomic<bool> loaded{false};
  std::atomic<int> expiries{0};
  UtilityCacheLoader loader{.is_loaded = [&] { return loaded.load(); },
                            .load_step = [&] {
                              ++load_steps;
                              if (load_steps == 1) throw std::runtime_error("bad metadata");
                              if (load_steps == 2) throw 42;
                              loaded = true;
                            }};
  std::vector<UtilityTask> tasks;
  int32_t now = 0;
  std::mutex now_mutex;
  tasks.push_back(UtilityTask{.slot = UtilityTaskSlots::kSessionExpiry, .condition = nullptr, .action = [&] {
                                ++expiries;
                                return false;
                              }});
  UtilityThread thread(&server, std::move(tasks), loader, [&] {
    std::lock_guard<std::mutex> lock(now_mutex);
    return now;
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return loaded.load(); }));
  server.RequestReopenLogs();
  ASSERT_TRUE(test::WaitFor([&] { return !server.IsReopenLogsRequested(); }));
  {
    std::lock_guard<std::mutex> lock(now_mutex);
    now = 5001;
  }
  ASSERT_TRUE(test::WaitFor([&] { return expiries.load() == 1; }));
  server.Stop();
  ASSERT_TRUE(thread.Join());
  EXPECT_TRUE(thread.IsFinished());
  const std::string text = log.Text();
  for (const char* line : {"[util] E: std::exception caught while loading cache what()='bad metadata'",
                           "[util] E: unknown exception caught while loading data cache",
                           "[util] I: reopening log files per request", "[util] D: exit requested"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(PipeLoggerThreadTest, RunsPostedWorkAndStopsAtTheNextTick) {
  test::MainLog log;
  Server server;
  boost::asio::io_context context;
  std::atomic<bool> ran_on_thread{false};
  // Posted before the thread runs the context: waits for it.
  boost::asio::post(context, [&] { ran_on_thread = std::string(Platform::ThreadLogName()) == "pipelogger"; });
  PipeLoggerThread thread(&server, context);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return ran_on_thread.load(); }));
  server.Stop();
  ASSERT_TRUE(thread.Join());
  EXPECT_TRUE(thread.IsFinished());
  EXPECT_FALSE(context.stopped()) << "left ready to run again";
  EXPECT_NE(log.Text().find("[pipelogger] D: exit requested"), std::string::npos) << log.Text();
}

}  // namespace

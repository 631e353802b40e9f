// ServerThread: start, join, finished flag, sleeps and interruption, and the
// server's interruptible wait.
#include "core/server/server_thread.h"

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/base/time_service.h"
#include "core/server/server.h"
#include "server_test_support.h"
#include "support/main_log.h"

namespace {

using test::FakeThread;

TEST(ServerThreadTest, StartJoinAndFinishedFlag) {
  Server server;
  std::atomic<bool> running{false};
  FakeThread thread(&server, "fake", [&](FakeThread& self) {
    running = true;
    return test::SleepUntilExit(self);
  });
  EXPECT_FALSE(thread.Join()) << "never started";
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return running.load(); }));
  EXPECT_FALSE(thread.Start()) << "a second start is refused";
  EXPECT_FALSE(thread.IsFinished()) << "the first thread keeps running";
  server.Stop();
  EXPECT_TRUE(thread.Join());
  EXPECT_TRUE(thread.IsFinished());
  EXPECT_FALSE(thread.Join()) << "already joined";
  EXPECT_EQ(thread.GetServer(), &server);
  EXPECT_EQ(thread.GetName(), "fake");
}

TEST(ServerThreadTest, BodyThatReturnsByItselfIsFinished) {
  Server server;
  FakeThread thread(&server, "", [](FakeThread&) { return 7; });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return thread.IsFinished(); }));
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(server.IsExitRequested());
}

TEST(ServerThreadTest, ThreadRegistersItsLogName) {
  test::MainLog log;
  Server server;
  FakeThread thread(&server, "a-long-thread-name", [](FakeThread&) {
    LogInfo("hello");
    return 0;
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(thread.Join());
  EXPECT_NE(log.Text().find("[a-long-thread-name] I: hello"), std::string::npos) << log.Text();
}

TEST(ServerThreadTest, SleepZeroReturnsFalseEvenAfterStop) {
  Server server;
  FakeThread thread(&server, "s", [](FakeThread&) { return 0; });
  EXPECT_FALSE(thread.Sleep(0));
  server.Stop();
  EXPECT_FALSE(thread.Sleep(0));
  EXPECT_FALSE(server.WaitExit(0));
  EXPECT_TRUE(thread.IsExitRequested());
  EXPECT_TRUE(server.WaitExit(1));
  EXPECT_TRUE(server.WaitExitMs(1000));
}

TEST(ServerThreadTest, WaitExitEndsOnStop) {
  test::MainLog log(kLogVerbose);
  Server server;
  std::atomic<int> result{-1};
  std::atomic<bool> waiting{false};
  FakeThread thread(&server, "waiter", [&](FakeThread& self) {
    waiting = true;
    result = self.Sleep(60) ? 1 : 0;
    return 0;
  });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return waiting.load(); }));
  server.Stop();
  ASSERT_TRUE(thread.Join());
  EXPECT_EQ(result.load(), 1);
  EXPECT_NE(log.Text().find("[waiter] V: exit requested"), std::string::npos);
}

TEST(ServerThreadTest, WaitExitStopFlagEndsTheWaitFalse) {
  Server server;
  std::atomic<bool> stop_flag{true};
  EXPECT_FALSE(server.WaitExit(60, &stop_flag));
}

TEST(ServerThreadTest, InterruptEndsWaitsAtOnce) {
  Server server;
  struct Case {
    const char* what;
    std::function<void(FakeThread&)> wait;
  } cases[] = {
      {"Sleep", [](FakeThread& self) { self.Sleep(60); }},
      {"WaitExitMs", [](FakeThread& self) { self.GetServer()->WaitExitMs(60000); }},
      {"condition variable",
       [](FakeThread&) {
         if (test::WaitUntilInterrupted()) throw boost::thread_interrupted();
       }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> waiting{false}, interrupted{false}, returned{false};
    FakeThread thread(&server, "ppp", [&](FakeThread& self) {
      waiting = true;
      try {
        c.wait(self);
        returned = true;
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
      return 0;
    });
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(test::WaitFor([&] { return waiting.load(); }));
    thread.Interrupt();
    ASSERT_TRUE(thread.Join());
    EXPECT_TRUE(interrupted.load()) << c.what;
    EXPECT_FALSE(returned.load()) << c.what;
    EXPECT_TRUE(thread.IsFinished()) << c.what;
  }
  EXPECT_FALSE(server.IsExitRequested());
}

TEST(ServerThreadTest, UncaughtInterruptionEndsThreadUnfinished) {
  Server server;
  FakeThread thread(&server, "u", [](FakeThread& self) {
    self.Sleep(60);
    return 0;
  });
  ASSERT_TRUE(thread.Start());
  thread.Interrupt();
  ASSERT_TRUE(thread.Join());
  EXPECT_FALSE(thread.IsFinished());
}

TEST(ServerTest, RequestsProcessorBeforeTheFirstWorkerRaises) {
  test::MainLog log;
  Server server;
  try {
    server.GetRequestsProcessor();
    ADD_FAILURE() << "no error raised";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "requests_processor_ is not assigned");
  }
  EXPECT_NE(log.Text().find("E: requests_processor_ is not assigned"), std::string::npos);
  EXPECT_TRUE(server.IsRunning());
  EXPECT_FALSE(server.IsTranscoderEnabled());
  server.RequestReopenLogs();
  EXPECT_TRUE(server.IsReopenLogsRequested());
  server.ClearReopenLogsRequest();
  EXPECT_FALSE(server.IsReopenLogsRequested());
}

TEST(TimeServiceTest, NowIsWholeSecondsSince1970) {
  TimeService time_service;
  ITimeService& clock = time_service;
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t now = clock.Now();
  // time() reads the coarse clock, which may trail by a tick.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, before + 5);
}

}  // namespace

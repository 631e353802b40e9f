// Server::Run over start tables of fake rows: order, failure, stop during
// start-up and interruptible rows.
#include "core/server/server_start_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/server/server.h"
#include "server_test_support.h"
#include "support/main_log.h"

namespace {

using test::FakeThread;

// What happened, in order, from the main thread's point of view.
class Journal {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A row of sleeping threads that journal their creation and their end.
ThreadRow SleeperRow(Journal& journal, int number, std::string name, ThreadNumbering numbering, int count) {
  ThreadRow row;
  row.number = number;
  row.name = std::move(name);
  row.numbering = numbering;
  row.count = [count](StartContext&) { return count; };
  row.create = [&journal](StartContext& run, const std::string& thread_name, int) {
    journal.Add("start " + thread_name);
    return std::make_unique<FakeThread>(&run.GetServer(), thread_name, [&journal](FakeThread& self) {
      test::SleepUntilExit(self);
      journal.Add("end " + self.GetName());
      return 0;
    });
  };
  row.failure_text = "failed to create " + row.name + " thread";
  return row;
}

ServerStartTable::StepAction Step(Journal& journal, std::string text) {
  return [&journal, text](StartContext&) {
    journal.Add(text);
    return true;
  };
}

// A step that requests the stop from another thread, as the signal thread
// does, and waits until the request is made.
struct Stopper {
  ServerStartTable::StepAction Action() {
    return [](StartContext& run) {
      Server* server = &run.GetServer();
      std::thread signal([server] { server->Stop(); });
      signal.join();
      return true;
    };
  }
};

size_t IndexOf(const std::vector<std::string>& events, const std::string& event) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == event) return i;
  }
  ADD_FAILURE() << "missing " << event;
  return events.size();
}

TEST(ServerStartTableTest, RowsRunByNumberWhateverTheRegistrationOrder) {
  Journal journal;
  Stopper stopper;
  ServerStartTable table;
  table.AddStep(StartPosition{60, 0}, stopper.Action());
  table.AddShutdownStep(ShutdownSteps::kSrtLibraries, [&](Server&) { journal.Add("shutdown 6"); });
  table.AddMainWaitStep(MainWaitSteps::kSaveSessions, [&](StartContext&) { journal.Add("wait 6"); });
  table.AddThread(SleeperRow(journal, ThreadRows::kMpeg2TsCameras, "cam", ThreadNumbering::kFromZero, 2));
  table.AddStep(StartSteps::kSessionsFile, Step(journal, "sessions file"));
  table.AddStep(StartSteps::kTransmuxerQueues, Step(journal, "transmuxer queues"));
  table.AddStep(StartSteps::kRulesFile, Step(journal, "rules file"));
  table.AddStep(StartSteps::kCacheLoad, Step(journal, "cache load"));
  table.AddStep(StartSteps::kDrmConf, Step(journal, "drm.conf"));
  table.AddThread(SleeperRow(journal, ThreadRows::kTransmuxers, "tmux", ThreadNumbering::kFromOne, 1));
  table.AddThread(SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 2));
  table.AddThread(SleeperRow(journal, ThreadRows::kDvrTransmuxers, "none", ThreadNumbering::kFromOne, 0));
  table.AddObject(ObjectRows::kStatistics, [&](StartContext& run) {
    journal.Add(run.GetTimeService() != nullptr ? "statistics with clock" : "statistics without clock");
  });
  table.AddObject(ObjectRows::kGeoLookup, [&](StartContext& run) {
    journal.Add(run.GetTimeService() != nullptr ? "geo with clock" : "geo without clock");
  });
  table.AddMainWaitStep(MainWaitSteps::kGeoDbUpdateJoin, [&](StartContext&) { journal.Add("wait 3"); });
  table.AddShutdownStep(ShutdownSteps::kDvrShutdown, [&](Server&) { journal.Add("shutdown 3"); });

  Server server(std::move(table));
  EXPECT_EQ(server.Run(), 0);
  server.Shutdown();

  const std::vector<std::string> started = {
      "geo without clock", "statistics with clock", "start work1", "start work2", "rules file", "drm.conf",
      "sessions file",     "cache load",            "transmuxer queues", "start tmux1", "start cam0",
      "start cam1"};
  std::vector<std::string> events = journal.Events();
  std::vector<std::string> starts;
  for (const std::string& event : events) {
    if (event.rfind("end ", 0) != 0) starts.push_back(event);
  }
  const std::vector<std::string> after = {"wait 3", "wait 6", "shutdown 3", "shutdown 6"};
  std::vector<std::string> expected = started;
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(starts, expected);
  // Every thread ended before the main wait steps.
  for (const char* name : {"work1", "work2", "tmux1", "cam0", "cam1"}) {
    EXPECT_LT(IndexOf(events, std::string("end ") + name), IndexOf(events, "wait 3")) << name;
  }
}

TEST(ServerStartTableTest, FailedStartStopsTheStartedThreadsAndGivesOne) {
  test::MainLog log;
  Journal journal;
  ServerStartTable table;
  table.AddThread(SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 2));
  ThreadRow bad = SleeperRow(journal, ThreadRows::kTransmuxers, "tmux", ThreadNumbering::kFromOne, 3);
  bad.create = [&journal](StartContext& run, const std::string& name, int index) -> std::unique_ptr<ServerThread> {
    if (index == 1) return nullptr;  // the system refused the thread
    journal.Add("start " + name);
    return std::make_unique<FakeThread>(&run.GetServer(), name, [&journal](FakeThread& self) {
      test::SleepUntilExit(self);
      journal.Add("end " + self.GetName());
      return 0;
    });
  };
  bad.failure_text = "failed to create transmuxer thread %d";
  table.AddThread(std::move(bad));
  table.AddThread(SleeperRow(journal, ThreadRows::kListener, "list", ThreadNumbering::kNone, 1));
  table.AddMainWaitStep(MainWaitSteps::kSaveSessions, [&](StartContext&) { journal.Add("wait 6"); });

  Server server(std::move(table));
  EXPECT_EQ(server.Run(), 1);
  EXPECT_TRUE(server.IsExitRequested());
  const std::vector<std::string> events = journal.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "start list"), 0) << "nothing after the failed row";
  for (const char* name : {"work1", "work2", "tmux1"}) {
    EXPECT_LT(IndexOf(events, std::string("end ") + name), IndexOf(events, "wait 6")) << name;
  }
  EXPECT_NE(log.Text().find("E: failed to create transmuxer thread 1\n"), std::string::npos) << log.Text();
}

TEST(ServerStartTableTest, ServerStepsGiveTheExitCode) {
  test::MainLog log;
  ASSERT_TRUE(test::LoadSettings("port = 0\n"));  // nothing to listen on
  Journal journal;
  {
    ServerStartTable table;
    table.AddThread(SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 1));
    ThreadRow refused;
    refused.number = ThreadRows::kUtility;
    refused.name = "util";
    refused.failure_text = "failed to create utility thread";
    table.AddThread(std::move(refused));
    Server server(std::move(table));
    EXPECT_EQ(RunServerSteps(server), 1) << "a failed start ends the process with exit code 1";
  }
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start work1", "end work1"}));
  const std::string text = log.Text();
  EXPECT_LT(text.find("E: failed to create utility thread"), text.find("I: server stopped")) << text;

  Stopper stopper;
  ServerStartTable table;
  table.AddStep(StartPosition{60, 0}, stopper.Action());
  Server server(std::move(table));
  EXPECT_EQ(RunServerSteps(server), 0);
}

TEST(ServerStartTableTest, FailedStepEndsStartUpWithoutMessage) {
  test::MainLog log;
  Journal journal;
  ServerStartTable table;
  table.AddThread(SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 1));
  table.AddStep(StartSteps::kWhipInit, [](StartContext&) { return false; });
  table.AddThread(SleeperRow(journal, ThreadRows::kWhip, "iwhipwebrtc", ThreadNumbering::kNone, 1));
  Server server(std::move(table));
  EXPECT_EQ(server.Run(), 1);
  const std::vector<std::string> events = journal.Events();
  EXPECT_EQ(events, (std::vector<std::string>{"start work1", "end work1"}));
  EXPECT_EQ(log.Text().find("E: "), std::string::npos) << log.Text();
}

TEST(ServerStartTableTest, ExceptionInAStepStopsTheStartedThreads) {
  Journal journal;
  ServerStartTable table;
  table.AddThread(SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 1));
  table.AddStep(StartSteps::kRulesFile, [](StartContext&) -> bool { throw std::runtime_error("boom"); });
  Server server(std::move(table));
  EXPECT_THROW(server.Run(), std::runtime_error);
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start work1", "end work1"}));
}

// A pay-per-publish-like body: waits for work on its own condition and
// never polls the exit flag; only an interruption ends it.
ThreadRow InterruptibleRow(Journal& journal, int number, std::string name) {
  ThreadRow row;
  row.number = number;
  row.name = std::move(name);
  row.interruptible = true;
  row.create = [&journal](StartContext& run, const std::string& thread_name, int) {
    return std::make_unique<FakeThread>(&run.GetServer(), thread_name, [&journal](FakeThread& self) {
      if (test::WaitUntilInterrupted()) journal.Add("interrupted " + self.GetName());
      return 0;
    });
  };
  return row;
}

TEST(ServerStartTableTest, StopDuringStartUpEndsEveryThread) {
  Journal journal;
  ServerStartTable table;
  table.AddThread(SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 2));
  table.AddThread(InterruptibleRow(journal, ThreadRows::kPpvHandler, "early"));
  // The stop arrives between rows 28 and 29.
  table.AddStep(StartPosition{ThreadRows::kPayPerPublish, 0}, [&](StartContext& run) {
    std::thread signal([&run] { run.GetServer().Stop(); });
    signal.join();
    journal.Add("stopped");
    return true;
  });
  table.AddThread(InterruptibleRow(journal, ThreadRows::kPayPerPublish, "payperpublish"));
  table.AddThread(SleeperRow(journal, ThreadRows::kRtmpCamera, "rtmp", ThreadNumbering::kNone, 1));
  Server server(std::move(table));
  EXPECT_EQ(server.Run(), 0);
  const std::vector<std::string> events = journal.Events();
  for (const char* event : {"end work1", "end work2", "interrupted early", "interrupted payperpublish", "end rtmp"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  }
  EXPECT_LT(IndexOf(events, "stopped"), IndexOf(events, "interrupted payperpublish"));
}

TEST(ServerStartTableTest, StopInterruptsTheInterruptibleRows) {
  Journal journal;
  Stopper stopper;
  ServerStartTable table;
  table.AddThread(InterruptibleRow(journal, ThreadRows::kPayPerPublish, "payperpublish"));
  table.AddThread(SleeperRow(journal, ThreadRows::kRtmpCamera, "rtmp", ThreadNumbering::kNone, 1));
  table.AddStep(StartPosition{60, 0}, stopper.Action());
  Server server(std::move(table));
  EXPECT_EQ(server.Run(), 0);
  const std::vector<std::string> events = journal.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "interrupted payperpublish"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "end rtmp"), events.end());
}

TEST(ServerStartTableTest, StartedHookAndKeptObjects) {
  struct Cache {
    explicit Cache(Journal& j) : journal(j) {}
    ~Cache() { journal.Add("cache released"); }
    Journal& journal;
  };
  struct Queue {
    explicit Queue(Journal& j) : journal(j) {}
    ~Queue() { journal.Add("queue released"); }
    Journal& journal;
  };
  Journal journal;
  Stopper stopper;
  ServerStartTable table;
  table.AddObject(ObjectRows::kAdvertisingPlaylistCache,
                  [&](StartContext& run) { run.Keep(std::make_unique<Cache>(journal)); });
  table.AddStep(StartSteps::kRtmpConnectionQueue, [&](StartContext& run) {
    run.Keep(std::make_unique<Queue>(journal));
    return run.Find<Cache>() != nullptr && run.Find<Queue>() != nullptr && run.Find<int>() == nullptr;
  });
  ThreadRow workers = SleeperRow(journal, ThreadRows::kWorkers, "work", ThreadNumbering::kFromOne, 3);
  workers.started = [&](StartContext&, ServerThread& thread, int index) {
    journal.Add("started " + thread.GetName() + " #" + std::to_string(index));
  };
  table.AddThread(std::move(workers));
  table.AddStep(StartPosition{60, 0}, stopper.Action());
  table.AddMainWaitStep(MainWaitSteps::kAdvertisingState, [&](StartContext& run) {
    journal.Add(run.GetThreads().empty() ? "threads deleted" : "threads left");
  });
  {
    Server server(std::move(table));
    EXPECT_EQ(server.Run(), 0);
  }
  std::vector<std::string> events = journal.Events();
  std::vector<std::string> kept;
  for (const std::string& event : events) {
    if (event.rfind("started ", 0) == 0 || event.find("released") != std::string::npos ||
        event.rfind("threads", 0) == 0) {
      kept.push_back(event);
    }
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"started work1 #0", "started work2 #1", "started work3 #2",
                                            "threads deleted", "queue released", "cache released"}));
}

}  // namespace

// The DVR main thread: writer keys, contexts created, moved, dropped and
// re-created as settings and live streams change, writers started and
// stopped, a writer that fails to start, and the real loop recording with
// running writers.
#include "dvr/dvr_main_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/time_service.h"
#include "core/server/server.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

DvrStreamSettings Entry(const std::string& app, const std::string& stream, const std::string& thread_name) {
  DvrStreamSettings entry;
  entry.app = app;
  entry.stream = stream;
  entry.thread_name = thread_name;
  return entry;
}

RtmpStreamBufferPtr Ring(const std::string& app, const std::string& stream) {
  return std::make_shared<RtmpStreamBuffer>(app, stream, "", false, 1, LiveRingSettings());
}

TEST(DvrWriterThreadKey, Table) {
  struct Case {
    std::string thread_name, stream_key;
    uint32_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"default", "live/cam1", 4, "default3"},
      {"default", "live/cam2", 4, "default1"},
      {"default", "live/cam1", 1, "default"},
      {"", "live/cam1", 1, ""},
      {"x", "live/cam1", 4, "x"},
      {"Default", "live/cam1", 4, "Default"},  // only the exact name spreads
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDvrWriterThreadKey(c.thread_name, c.stream_key, c.count), c.expected)
        << c.thread_name << " " << c.stream_key << " " << c.count;
  }
}

// Writers that are made but never run: the test applies their queues
// itself, so each hand-over can be watched step by step.
class StillMainThread : public DvrMainThread {
 public:
  using DvrMainThread::DvrMainThread;
  int refuse_starts = 0;
  int starts = 0;

 protected:
  bool StartWriter(DvrWriterThread&) override {
    ++starts;
    if (refuse_starts > 0) {
      --refuse_starts;
      return false;
    }
    return true;
  }
};

class DvrMainThreadTest : public ::testing::Test {
 protected:
  DvrMainThreadTest() { manager_.SetDvrRoot(dir_.File("dvr")); }
  ~DvrMainThreadTest() override { manager_.DropArchives(); }

  void Sync() {
    DvrManager::SettingsMap settings;
    DvrManager::LiveStreamMap live;
    uint64_t version = 0;
    manager_.GetSettingsIfChanged(version, settings, live);
    main_.SyncSettings(settings, live);
  }
  void ApplyWriters() {
    for (const auto& [key, writer] : main_.GetWriterThreads()) writer->ApplyPendingChanges();
  }
  std::vector<std::string> Names(const std::string& writer_key) {
    const auto& writers = main_.GetWriterThreads();
    const auto found = writers.find(writer_key);
    return found == writers.end() ? std::vector<std::string>{} : found->second->GetContextNames();
  }
  void Settings(const std::string& hash, std::vector<DvrStreamSettings> list) {
    ASSERT_TRUE(manager_.SetSettings(hash, list));
  }

  test::TempDir dir_;
  Server server_;
  TimeService time_;
  DvrManager manager_;
  StillMainThread main_{&server_, &time_, &manager_};
};

TEST_F(DvrMainThreadTest, ContextLifecycle) {
  Settings("1", {Entry("live", "", "default")});
  // A recorded archive has its directory; reconciliations keep it.
  std::filesystem::create_directories(dir_.File("dvr") + "/live/cam");
  auto ring = Ring("live", "cam");
  manager_.OnStreamAdded(ring);
  Sync();
  ASSERT_EQ(main_.GetContexts().size(), 1u);
  ASSERT_EQ(main_.GetWriterThreads().count("default"), 1u);
  EXPECT_TRUE(manager_.HasArchive("live/cam"));
  ApplyWriters();
  EXPECT_EQ(Names("default").size(), 1u);

  // Published anew: dropped at once, re-created at the next check.
  auto again = Ring("live", "cam");
  manager_.OnStreamAdded(again);
  Sync();
  EXPECT_TRUE(main_.GetContexts().empty());
  EXPECT_EQ(main_.GetSettingsVersion(), 0u);
  EXPECT_FALSE(main_.ProcessPendingContextChanges());  // the writer has not let go yet
  ApplyWriters();
  EXPECT_TRUE(Names("default").empty());
  EXPECT_TRUE(main_.ProcessPendingContextChanges());
  Sync();
  ASSERT_EQ(main_.GetContexts().size(), 1u);
  EXPECT_EQ(main_.GetContexts().begin()->second->GetStreamBuffer(), again);

  // read_only: the context goes, the archive stays for playback.
  DvrStreamSettings read_only = Entry("live", "", "default");
  read_only.read_only = true;
  Settings("2", {read_only});
  Sync();
  EXPECT_TRUE(main_.GetContexts().empty());
  EXPECT_TRUE(manager_.HasArchive("live/cam"));
  // Its writer serves nothing any more: asked to stop.
  EXPECT_TRUE(main_.GetWriterThreads().empty());
  EXPECT_EQ(main_.GetStoppingWriterCount(), 1u);
}

TEST_F(DvrMainThreadTest, ThreadNameChangeMovesWithoutOverlap) {
  Settings("1", {Entry("live", "cam", "x")});
  manager_.OnStreamAdded(Ring("live", "cam"));
  Sync();
  ApplyWriters();
  ASSERT_EQ(Names("x").size(), 1u);

  const DvrContextPtr context = main_.GetContexts().at("live/cam");
  const DvrWriterThreadPtr old_writer = context->GetWriterThread();
  Settings("2", {Entry("live", "cam", "y")});
  Sync();
  ASSERT_EQ(main_.GetPendingChangeCount(), 1u);
  // Until the old writer lets go, the new one does not have it.
  EXPECT_EQ(old_writer->GetContextNames().size(), 1u);
  EXPECT_TRUE(Names("y").empty());
  EXPECT_FALSE(main_.ProcessPendingContextChanges());
  EXPECT_TRUE(Names("y").empty());

  main_.GetWriterThreads().at("y")->ApplyPendingChanges();  // the new writer first: still nothing
  EXPECT_TRUE(Names("y").empty());
  // "x" is no longer used and was asked to stop; it applies its queue once
  // more while it winds down.
  EXPECT_EQ(main_.GetWriterThreads().count("x"), 0u);
  ASSERT_EQ(main_.GetStoppingWriterCount(), 1u);
  old_writer->ApplyPendingChanges();
  EXPECT_TRUE(old_writer->GetContextNames().empty());
  EXPECT_TRUE(main_.ProcessPendingContextChanges());
  EXPECT_EQ(context->GetWriterThread()->GetKey(), "y");
  ApplyWriters();
  EXPECT_EQ(Names("y").size(), 1u);

  // Priority and recording settings travel through the writer's queue.
  DvrStreamSettings changed = Entry("live", "cam", "y");
  changed.priority = 7;
  changed.segment_duration = 2;
  Settings("3", {changed});
  Sync();
  EXPECT_EQ(context->GetPriority(), 0);
  EXPECT_FALSE(main_.GetWriterThreads().at("y")->HasNoPendingRequests());
  ApplyWriters();
  EXPECT_EQ(context->GetPriority(), 7);
  EXPECT_EQ(context->GetSettings().segment_duration, 2);
  // Nothing changed since: the next check does nothing.
  Sync();
  EXPECT_TRUE(main_.GetWriterThreads().at("y")->HasNoPendingRequests());
}

TEST_F(DvrMainThreadTest, WriterThatFailsToStartIsRetried) {
  test::MainLog log(kLogDebug);
  Settings("1", {Entry("live", "", "default")});
  manager_.OnStreamAdded(Ring("live", "cam"));
  main_.refuse_starts = 1;
  Sync();
  EXPECT_TRUE(main_.GetWriterThreads().empty());
  EXPECT_TRUE(main_.GetContexts().empty());
  EXPECT_EQ(main_.GetSettingsVersion(), 0u);
  EXPECT_NE(log.Text().find("failed to start dvr writer thread key='default'"), std::string::npos);
  Sync();
  EXPECT_EQ(main_.starts, 2);
  EXPECT_EQ(main_.GetWriterThreads().size(), 1u);
  EXPECT_EQ(main_.GetContexts().size(), 1u);
}

TEST_F(DvrMainThreadTest, StreamWithoutSettingsIsNotRecorded) {
  test::MainLog log(kLogDebug);
  Settings("1", {Entry("live", "cam", "default")});
  manager_.OnStreamAdded(Ring("other", "cam"));
  Sync();
  EXPECT_TRUE(main_.GetContexts().empty());
  EXPECT_TRUE(main_.GetWriterThreads().empty());
}

// The real loop with running writers: a stream gets its writer thread and
// context, and they go again once the stream does; exit joins every thread.
TEST(DvrMainThreadLoop, RecordsAndStops) {
  test::MainLog log(kLogDebug);
  test::TempDir dir;
  Server server;
  TimeService time;
  DvrManager manager;
  manager.SetDvrRoot(dir.File("dvr"));
  ASSERT_TRUE(manager.SetSettings("1", {Entry("live", "", "default")}));
  auto ring = Ring("live", "cam");
  manager.OnStreamAdded(ring);

  DvrMainThread main(&server, &time, &manager);
  main.SetDefaultWriterCount(1);
  main.SetWriterPassInterval(20);
  ASSERT_TRUE(main.Start());
  EXPECT_TRUE(test::WaitFor([&] { return manager.HasArchive("live/cam"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(test::WaitFor([&] { return log.Text().find("dvr-default") != std::string::npos; },
                            std::chrono::seconds(20)));
  manager.OnStreamRemoved(ring);
  server.Stop();
  EXPECT_TRUE(main.Join());
  const std::string text = log.Text();
  EXPECT_NE(text.find("DvrMainThread started"), std::string::npos);
  EXPECT_NE(text.find("DvrMainThread stopped"), std::string::npos);
  EXPECT_NE(text.find("dvrmain"), std::string::npos);
}

}  // namespace

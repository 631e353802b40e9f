// The pull manager without a network: which names are pullable, the tasks
// players and HTTP requests make, their registered streams, the cap on
// tasks, and the idle stop.
#include <gtest/gtest.h>

#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live/live_pull_manager.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"

namespace {

class NoClient final : public ILivePullClient {
 public:
  std::unique_ptr<ILivePullConnection> Create(OS::ISelector*, int, std::shared_ptr<PeerSocket>, const LivePullTaskPtr&,
                                              const std::string&, const std::string&, uint32_t, const std::string&,
                                              const std::string&, LiveStreamInfoPtr,
                                              std::shared_ptr<LivePullStatusKey>, bool) override {
    return nullptr;
  }
};

LivePullSettingsEntry Entry(const std::string& id, const std::string& app, const std::string& stream,
                            int32_t protocol = kPullRtmp) {
  LivePullSettingsEntry entry;
  entry.id = id;
  entry.protocol = protocol;
  entry.urls = {"rtmp://127.0.0.1:1935/src"};
  entry.app = app;
  entry.stream = stream;
  return entry;
}

struct PullFixture : ::testing::Test {
  void SetUp() override {
    LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    pulls.Reset();
    pulls.SetClient(kPullRtmp, &client);
  }
  void TearDown() override { pulls.Reset(); }
  // Applies the one entry and lets a player start its pull: the player's
  // handle and ring, and the task the pull thread takes; null on a failure.
  LivePullTaskPtr StartPlayedPull(const LivePullSettingsEntry& entry, RtmpStreamBufferPtr& ring,
                                  LivePullHandle& handle) {
    pulls.ApplySettings("h", {entry});
    handle = pulls.RequestOnDemand(entry.app, entry.stream, ring);
    std::vector<LivePullTaskPtr> tasks = pulls.TakeNewTasks(0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(tasks.size(), 1u);
    return handle != nullptr && tasks.size() == 1 ? tasks[0] : nullptr;
  }
  NoClient client;
  LivePullManager& pulls = LivePullManager::Instance();
};

TEST(LivePullNames, OnlyPlainNamesEnterAUrl) {
  for (const char* name : {"t", "cam-1", "a.b", "x_y"}) EXPECT_TRUE(IsPullableStreamName(name)) << name;
  for (const char* name : {"", "../x", "..", "a/b", "a?b", "a#b", "a..b", "a\x01", "a\\b"}) {
    EXPECT_FALSE(IsPullableStreamName(name)) << name;
  }
}

TEST_F(PullFixture, WhichStreamsArePullable) {
  pulls.ApplySettings("h", {Entry("one", "pulled", "t"), Entry("all", "wide", ""),
                            Entry("rtsp", "cams", "", kPullRtsp)});
  EXPECT_TRUE(pulls.IsPullStream("pulled", "t"));
  EXPECT_FALSE(pulls.IsPullStream("pulled", "u"));
  EXPECT_TRUE(pulls.IsPullStream("wide", "anything"));
  EXPECT_FALSE(pulls.IsPullStream("wide", "../x"));
  // Kept, but nothing pulls it until its client is installed.
  EXPECT_FALSE(pulls.IsPullStream("cams", "c1"));
  RtmpStreamBufferPtr ring;
  EXPECT_EQ(pulls.RequestOnDemand("cams", "c1", ring), nullptr);
  EXPECT_EQ(pulls.GetHash(), "h");
}

TEST_F(PullFixture, FirstPlayerRegistersTheStreamOthersShareIt) {
  pulls.ApplySettings("h", {Entry("all", "wide", "")});
  RtmpStreamBufferPtr ring;
  LivePullHandle first = pulls.RequestOnDemand("wide", "s", ring);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring, RtmpStreamBufferRegistry::Instance().Find("wide", "s"));
  EXPECT_EQ(first->GetUrls(), (std::vector<std::string>{"rtmp://127.0.0.1:1935/src/s"}));
  RtmpStreamBufferPtr same = ring;
  EXPECT_EQ(pulls.RequestOnDemand("wide", "s", same), first);
  EXPECT_EQ(first->GetUsers(), 2);
  // The same name served by another ring (a publisher came first): not
  // counted as a user of the pull.
  RtmpStreamBufferPtr other = std::make_shared<RtmpStreamBuffer>("wide", "s", "", false, 98, LiveRingSettings());
  EXPECT_EQ(pulls.RequestOnDemand("wide", "s", other), nullptr);
  EXPECT_EQ(first->GetUsers(), 2);
  // A locally published stream (the caller has a ring, no task) is not pulled.
  RtmpStreamBufferPtr local = std::make_shared<RtmpStreamBuffer>("wide", "p", "", false, 99, LiveRingSettings());
  EXPECT_EQ(pulls.RequestOnDemand("wide", "p", local), nullptr);
  EXPECT_EQ(pulls.GetTaskCount(), 1u);
  // HTTP requests start a pull too.
  pulls.RequestOnDemandHttp("wide", "h", 1000);
  EXPECT_EQ(pulls.GetTaskCount(), 2u);
  EXPECT_NE(LiveStreamManager::GetInstance().FindStream("wide/h"), nullptr);
}

TEST_F(PullFixture, IdleTasksStopAndUnregister) {
  LivePullSettingsEntry entry = Entry("one", "pulled", "t");
  entry.idle_time = 5;
  RtmpStreamBufferPtr ring;
  LivePullHandle handle = nullptr;
  const LivePullTaskPtr task = StartPlayedPull(entry, ring, handle);
  ASSERT_NE(task, nullptr);
  const int64_t now = task->GetLastUseMs();
  // A player still holds it.
  EXPECT_FALSE(pulls.ExpireIfIdle(task, now + 60000));
  pulls.ReleaseOnDemand(handle);
  const int64_t released = task->GetLastUseMs();
  EXPECT_FALSE(pulls.ExpireIfIdle(task, released + 4000));
  EXPECT_TRUE(pulls.ExpireIfIdle(task, released + 5000));
  EXPECT_EQ(pulls.GetTaskCount(), 0u);
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
}

TEST_F(PullFixture, PlayersDuringASourceOutageAreRefusedNotParkedOnTheStoppedRing) {
  RtmpStreamBufferPtr ring;
  LivePullHandle handle = nullptr;
  const LivePullTaskPtr task = StartPlayedPull(Entry("one", "pulled", "t"), ring, handle);
  ASSERT_NE(task, nullptr);
  // The source went down: the stream stops, while something (a player of
  // it) still holds it, so its ring is still found under the name.
  const LiveStreamInfoPtr stopped = task->GetLiveStream();
  task->Unregister();
  RtmpStreamBufferPtr found = RtmpStreamBufferRegistry::Instance().Find("pulled", "t");
  ASSERT_EQ(found, ring);
  EXPECT_EQ(pulls.RequestOnDemand("pulled", "t", found), nullptr);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(task->GetUsers(), 1);

  // A local publisher took the name meanwhile: its players keep its ring.
  const LiveStreamInfoPtr local =
      LiveStreamManager::GetInstance().registerStream("pulled", "t", 0, true, false, "", "", "");
  ASSERT_NE(local, nullptr);
  RtmpStreamBufferPtr published = RtmpStreamBufferRegistry::Instance().Find("pulled", "t");
  ASSERT_NE(published, nullptr);
  ASSERT_NE(published, ring);
  EXPECT_EQ(pulls.RequestOnDemand("pulled", "t", published), nullptr);
  EXPECT_NE(published, nullptr);
  LiveStreamManager::GetInstance().unregisterStream(local);
  pulls.ReleaseOnDemand(handle);
}

TEST_F(PullFixture, AtMostAThousandTasksAndOneRefusalLine) {
  test::MainLog log(kLogVerbose);
  pulls.ApplySettings("h", {Entry("all", "wide", "")});
  for (size_t i = 0; i < LivePullManager::kMaxTasks; ++i) pulls.RequestOnDemandHttp("wide", "s" + std::to_string(i), 1000);
  EXPECT_EQ(pulls.GetTaskCount(), LivePullManager::kMaxTasks);
  RtmpStreamBufferPtr ring;
  EXPECT_EQ(pulls.RequestOnDemand("wide", "over", ring), nullptr);
  pulls.RequestOnDemandHttp("wide", "over2", 2000);
  EXPECT_EQ(pulls.GetTaskCount(), LivePullManager::kMaxTasks);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "too many on-demand pulls"), 1u) << log.Text();
}

}  // namespace

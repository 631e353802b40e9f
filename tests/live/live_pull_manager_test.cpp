// The pull manager without a network: which names are pullable, the tasks
// players and HTTP requests make, their registered streams, the cap on
// tasks, and the idle stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live/live_pull_manager.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"
#include "support/test_support.h"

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

namespace {

// A connection of the pull thread that closes or connects when told.
class ScriptedConnection final : public ILivePullConnection {
 public:
  ScriptedConnection(int socket, std::string url, std::shared_ptr<LivePullStatusKey> status, bool* closed,
                     std::string refusal)
      : socket_(socket), url_(std::move(url)), status_(std::move(status)), closed_(closed), refusal_(std::move(refusal)) {}
  ~ScriptedConnection() override { close(socket_); }
  int GetSocket() const override { return socket_; }
  void OnSocketEvent(uint32_t, int64_t) override {}
  bool IsClosed() const override { return *closed_; }
  bool OnIdleTick() override { return false; }
  void OnStatsTimer(int64_t) override {}
  const std::string& GetSourceUrl() const override { return url_; }
  std::string GetRefusal() const override { return refusal_; }
  void Connected() { status_->SetConnected(); }

 private:
  int socket_;
  std::string url_;
  std::shared_ptr<LivePullStatusKey> status_;
  bool* closed_;
  std::string refusal_;
};

class ScriptedClient final : public ILivePullClient {
 public:
  std::unique_ptr<ILivePullConnection> Create(OS::ISelector*, int socket, std::shared_ptr<PeerSocket>,
                                              const LivePullTaskPtr&, const std::string& url, const std::string&,
                                              uint32_t, const std::string&, const std::string&, LiveStreamInfoPtr,
                                              std::shared_ptr<LivePullStatusKey> status, bool) override {
    ++created;
    closed = close_at_once;
    auto connection = std::make_unique<ScriptedConnection>(socket, url, std::move(status), &closed, refusal);
    last = connection.get();
    return connection;
  }
  int created = 0;
  bool close_at_once = true;
  std::string refusal;  // what the source said when it closed, if anything
  bool closed = false;
  ScriptedConnection* last = nullptr;
};

}  // namespace

// Something to connect to on 127.0.0.1 (what answers is the scripted
// connection): the URL of an RTSP source there.
std::string ListeningSourceUrl(int& listener) {
  listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(listen(listener, 64), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/src";
}

// A source that refuses names what it refused in the failed attempt's line.
TEST_F(PullFixture, AnAttemptTheSourceRefusedNamesTheRefusal) {
  test::MainLog log;
  int listener = -1;
  ScriptedClient scripted;
  scripted.refusal = "461 Unsupported Transport to Transport 'RTP/AVP/TCP;unicast;interleaved=0-1'";
  pulls.SetClient(kPullRtsp, &scripted);
  LivePullSettingsEntry entry = Entry("one", "pulled", "t", kPullRtsp);
  entry.urls = {ListeningSourceUrl(listener)};
  pulls.ApplySettings("h", {entry});
  RtmpStreamBufferPtr ring;
  LivePullHandle handle = pulls.RequestOnDemand("pulled", "t", ring);
  ASSERT_NE(handle, nullptr);
  LivePullThread thread(nullptr, nullptr, 0, &pulls);
  thread.RunOnce(1000);
  ASSERT_EQ(scripted.created, 1);
  EXPECT_NE(log.Text().find("failed (closed before its stream started: 461 Unsupported Transport to Transport "
                            "'RTP/AVP/TCP;unicast;interleaved=0-1'), retrying"),
            std::string::npos)
      << log.Text();
  pulls.ReleaseOnDemand(handle);
  close(listener);
}

TEST_F(PullFixture, FailingPullsDropTheStreamBackOffAndLogStateChanges) {
  test::MainLog log;
  int listener = -1;
  ScriptedClient scripted;
  pulls.SetClient(kPullRtsp, &scripted);
  LivePullSettingsEntry entry = Entry("one", "pulled", "t", kPullRtsp);
  entry.urls = {ListeningSourceUrl(listener)};
  entry.idle_time = 100000;
  RtmpStreamBufferPtr ring;
  LivePullHandle handle = nullptr;
  pulls.ApplySettings("h", {entry});
  handle = pulls.RequestOnDemand("pulled", "t", ring);
  ASSERT_NE(handle, nullptr);
  LivePullThread thread(nullptr, nullptr, 0, &pulls);

  // Attempts that end before their stream starts: the stream goes at the
  // first (a waiting viewer's next look finds none: 404), and the retries
  // wait 2, 4, 8, 16, 32, 32 s, with one line for the whole run.
  int64_t now = 1000;
  thread.RunOnce(now);
  ASSERT_EQ(scripted.created, 1);
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
  const std::vector<int64_t> waits = {2, 4, 8, 16, 32, 32};
  for (int64_t wait : waits) {
    const int before = scripted.created;
    thread.RunOnce(now + wait - 1);
    EXPECT_EQ(scripted.created, before) << wait;
    now += wait;
    thread.RunOnce(now);
    EXPECT_EQ(scripted.created, before + 1) << wait;
  }
  const std::string text = log.Text();
  EXPECT_EQ(test::CountOccurrences(text, "on-demand RTSP pull of pulled/t from 'rtsp://127.0.0.1:"), 1u) << text;
  EXPECT_NE(text.find("failed (closed before its stream started), retrying with back-off up to 32 s"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("inactive rtmp socket"), std::string::npos) << text;

  // An attempt that connects: the stream is back, one line says so; its end
  // later is the end of a running pull, retried after a second.
  scripted.close_at_once = false;
  now += 32;
  thread.RunOnce(now);
  ASSERT_NE(scripted.last, nullptr);
  EXPECT_NE(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
  scripted.last->Connected();
  thread.RunOnce(now + 1);
  EXPECT_NE(log.Text().find("on-demand RTSP pull of pulled/t works again after 7 failed attempts"), std::string::npos)
      << log.Text();
  scripted.closed = true;
  thread.RunOnce(now + 20);
  EXPECT_NE(log.Text().find("inactive rtsp socket removed ["), std::string::npos) << log.Text();
  const int before = scripted.created;
  thread.RunOnce(now + 21);
  EXPECT_EQ(scripted.created, before + 1);

  // One that never gets its stream is given up after a few seconds.
  scripted.closed = false;
  thread.RunOnce(now + 21 + LivePullThread::kAttemptSeconds);
  EXPECT_EQ(thread.GetConnectionCount(), 0u);
  EXPECT_NE(log.Text().find("failed (no stream in time)"), std::string::npos) << log.Text();

  // A source that played is expected back soon: within a minute of its
  // drop it is retried every second, not after 2, 4, 8, 16 s; the back-off
  // takes over after that.
  scripted.close_at_once = true;
  int64_t at = now + 21 + LivePullThread::kAttemptSeconds;
  while (at + LivePullThread::kReturnRetrySeconds < now + 20 + LivePullThread::kReturnWindowSeconds) {
    const int tried = scripted.created;
    at += LivePullThread::kReturnRetrySeconds;
    thread.RunOnce(at);
    ASSERT_EQ(scripted.created, tried + 1) << at - now;
  }
  at += LivePullThread::kReturnRetrySeconds;
  thread.RunOnce(at);
  const int tried = scripted.created;
  thread.RunOnce(at + LivePullThread::kReturnRetrySeconds);
  EXPECT_EQ(scripted.created, tried);
  pulls.ReleaseOnDemand(handle);
  close(listener);
}

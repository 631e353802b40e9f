// The RTMP listener with a real thread and registry (binding, rebinding,
// retry), the worker choice, the play hand-off and idle ticks.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "rtmp_listener_test.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test::Bytes;

RtmpInterfaceList Interfaces(std::initializer_list<int> ports) {
  RtmpInterfaceList list;
  for (int port : ports) list.push_back(RtmpInterface{"127.0.0.1", port, false});
  return list;
}

void Apply(LiveStreamManager& registry, const std::string& hash, RtmpInterfaceList list) {
  registry.SetRtmpSettings(hash, std::move(list), LiveStreamSettings(), {}, AbrSettings());
}

// C0C1 answered: the connection is served.
bool Served(int fd) {
  return test::SendAll(fd, test::ZeroC0C1()) && test::RecvUpTo(fd, 3073).size() == 3073;
}

struct ListenerFixture : ::testing::Test {
  void SetUp() override {
    p = test::FreeTcpPort();
    do q = test::FreeTcpPort();
    while (q == p);
  }
  void StartThread() {
    thread = std::make_unique<RTMPCameraThread>(&server, &clock, &queue, &registry, nullptr);
    ASSERT_TRUE(thread->Start());
  }
  void TearDown() override {
    if (thread) {
      server.Stop();
      thread->Join();
    }
  }
  // Moves the clock past the tick interval (20 s by default).
  void Tick() { clock.now += 21; }

  test::MainLog log;
  Server server;
  test::ManualClock clock;
  RtmpContextQueue queue{16};
  LiveStreamManager registry;
  std::unique_ptr<RTMPCameraThread> thread;
  int p = 0, q = 0;
};

TEST_F(ListenerFixture, NothingIsBoundWithoutSettings) {
  StartThread();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(thread->GetBoundCount(), 0u);
  EXPECT_EQ(test::ConnectLoopback(p), -1);
}

TEST_F(ListenerFixture, DroppedInterfaceClosesItsListenerAndConnections) {
  Apply(registry, "h1", Interfaces({p, q}));
  StartThread();
  ASSERT_TRUE(test::WaitFor([&] { return thread->GetBoundCount() == 2; }));
  EXPECT_NE(log.Text().find("new rtmp listen interfaces from the settings ("), std::string::npos);
  const int on_p = test::ConnectLoopback(p);
  const int on_q = test::ConnectLoopback(q);
  ASSERT_GE(on_p, 0);
  ASSERT_GE(on_q, 0);
  ASSERT_TRUE(Served(on_p));
  ASSERT_TRUE(Served(on_q));

  Apply(registry, "h2", Interfaces({p}));
  Tick();
  ASSERT_TRUE(test::WaitFor([&] { return thread->GetBoundCount() == 1; }));
  EXPECT_TRUE(test::PeerClosed(on_q));
  EXPECT_EQ(test::ConnectLoopback(q), -1);
  // P and its connection stay: C2 and a ping get the ping reply.
  Bytes c2(1536, 0);
  const Bytes ping = test::Control(4, {0, 6, 0, 0, 0x12, 0x34});
  c2.insert(c2.end(), ping.begin(), ping.end());
  ASSERT_TRUE(test::SendAll(on_p, c2));
  EXPECT_EQ(test::RecvUpTo(on_p, 18), Bytes({2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 7, 0, 0, 0x12, 0x34}));
  ::close(on_p);
  ::close(on_q);
}

TEST_F(ListenerFixture, TakenPortIsRetriedAtTheNextTick) {
  OS::SelectBasedSelector blocker_selector;
  const int blocker = CreateListenSocket(&blocker_selector, static_cast<uint16_t>(p), "127.0.0.1", "test", false);
  ASSERT_GE(blocker, 0);
  // A taken port of the start-up settings stops the server; one that a
  // later reload adds is retried.
  Apply(registry, "h0", Interfaces({q}));
  StartThread();
  ASSERT_TRUE(test::WaitFor([&] { return thread->GetBoundCount() == 1; }));
  Apply(registry, "h1", Interfaces({p, q}));
  Tick();
  ASSERT_TRUE(test::WaitFor([&] {
    return log.Text().find("failed to bind rtmp socket 127.0.0.1:" + std::to_string(p)) != std::string::npos;
  }));
  EXPECT_EQ(thread->GetBoundCount(), 1);
  EXPECT_FALSE(server.HasFailedStartup());
  const int on_q = test::ConnectLoopback(q);
  ASSERT_TRUE(Served(on_q));
  blocker_selector.Remove(blocker);
  CloseSocket(blocker);
  Tick();
  ASSERT_TRUE(test::WaitFor([&] { return thread->GetBoundCount() == 2; }));
  const int on_p = test::ConnectLoopback(p);
  EXPECT_TRUE(Served(on_p));
  // The connection on Q was not disturbed by the rebinding.
  Bytes c2(1536, 0);
  const Bytes ping = test::Control(4, {0, 6, 0, 0, 0, 9});
  c2.insert(c2.end(), ping.begin(), ping.end());
  ASSERT_TRUE(test::SendAll(on_q, c2));
  EXPECT_EQ(test::RecvUpTo(on_q, 18).size(), 18u);
  ::close(on_p);
  ::close(on_q);
}

TEST_F(ListenerFixture, SilentClientIsClosedAtTheThirdTick) {
  Apply(registry, "h1", Interfaces({p}));
  StartThread();
  ASSERT_TRUE(test::WaitFor([&] { return thread->GetBoundCount() == 1; }));
  const int fd = test::ConnectLoopback(p);
  ASSERT_TRUE(Served(fd));
  for (int tick = 0; tick < 2; ++tick) {
    Tick();
    std::this_thread::sleep_for(700ms);  // at least one pass of the loop
  }
  // Not closed after two ticks.
  timeval short_wait{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof(short_wait));
  uint8_t byte;
  EXPECT_LT(::recv(fd, &byte, 1, 0), 0);
  timeval long_wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &long_wait, sizeof(long_wait));
  Tick();
  EXPECT_TRUE(test::PeerClosed(fd));
  ::close(fd);
}

TEST(RtmpWorkers, IdleWorkersTakeConnectionsSecondThirdFirst) {
  test::MainLog log;
  Server server;
  test::ManualClock clock;
  RtmpContextQueue queue(4);
  RTMPCameraThread::WorkerManager workers(&server, &clock, &queue, nullptr);
  workers.Start(3);
  ASSERT_EQ(workers.Size(), 3u);
  std::vector<int> clients;
  const std::vector<std::vector<size_t>> expected = {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}};
  for (const auto& counts : expected) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    workers.AddConnection(fds[0], 5, false);
    clients.push_back(fds[1]);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(workers.Get(i)->GetConnectionCount(), counts[i]) << i;
  }
  // A listener's removal reaches the workers' connections.
  workers.CloseListenerConnections(5);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(workers.Get(i)->GetConnectionCount(), 0u);
  for (int fd : clients) {
    EXPECT_TRUE(test::PeerClosed(fd));
    ::close(fd);
  }
  server.Stop();
  workers.JoinAll();
  const std::string text = log.Text();
  for (const char* name : {"rtmpcam0", "rtmpcam1", "rtmpcam2"}) {
    EXPECT_NE(text.find(std::string("RTMPCameraWorkerThread(") + name + ") started"), std::string::npos) << name;
  }
}

TEST(RtmpHandOff, EstablishedPlayConnectionLeavesAsAContext) {
  RtmpContextQueue queue(1);
  RtmpConnectionSet set(&queue, nullptr);
  test::PairedCamera paired(set);
  ASSERT_TRUE(paired.Handshake());
  paired.Current()->RequestPlayHandOff();
  paired.Current()->SetApp("live");
  // A ping: its reply is flushed first, then the connection leaves.
  test::SendAll(paired.client_fd, test::Control(4, {0, 6, 0, 0, 0, 1}));
  EXPECT_EQ(paired.ReadClient(18).size(), 18u);
  ASSERT_TRUE(paired.driver.RunUntil([&] { return paired.Current() == nullptr; }));
  RtmpContext context = queue.Pop();
  EXPECT_EQ(context.socket, paired.server_fd);
  EXPECT_EQ(context.app, "live");
  EXPECT_EQ(context.bytesReceived, 3073u + 18u);
  ASSERT_TRUE(context.chunkStreams);
  EXPECT_EQ(context.chunkStreams->count(2), 1u);
  // The socket moved with it: still open.
  EXPECT_TRUE(test::SendAll(paired.client_fd, {1}));
  ::close(context.socket);
}

TEST(RtmpHandOff, FullQueueClosesTheConnection) {
  test::MainLog log;
  RtmpContextQueue queue(0);
  RtmpConnectionSet set(&queue, nullptr);
  test::PairedCamera paired(set);
  ASSERT_TRUE(paired.Handshake());
  paired.Current()->RequestPlayHandOff();
  test::SendAll(paired.client_fd, test::Control(4, {0, 6, 0, 0, 0, 1}));
  EXPECT_EQ(paired.ReadClient(18).size(), 18u);
  ASSERT_TRUE(paired.driver.RunUntil([&] { return paired.Current() == nullptr; }));
  EXPECT_TRUE(test::PeerClosed(paired.client_fd));
  EXPECT_NE(log.Text().find("RTMP play queue is full"), std::string::npos);
}

TEST(RtmpIdle, LongIdleTimeoutWaitsThirtyTicks) {
  RtmpConnectionSet set(nullptr, nullptr);
  test::PairedCamera quick(set);
  test::PairedCamera slow(set);
  slow.Current()->SetLongIdleTimeout(true);
  for (int i = 0; i < 2; ++i) set.Tick();
  EXPECT_EQ(set.Size(), 2u);
  set.Tick();
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_TRUE(test::PeerClosed(quick.client_fd));
  for (int i = 3; i < 29; ++i) set.Tick();
  EXPECT_EQ(set.Size(), 1u);
  set.Tick();
  EXPECT_EQ(set.Size(), 0u);
}

// The heap is given back once per burst that drained, never for a few
// connections, and not more often than every kTrimSeconds.
TEST(RtmpBurst, ADrainedBurstReleasesTheHeapOnce) {
  RtmpConnectionSet set(nullptr, nullptr);
  std::vector<std::unique_ptr<test::PairedCamera>> open;
  auto open_n = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) open.push_back(std::make_unique<test::PairedCamera>(set));
  };
  auto close_all = [&] {
    set.CloseListenerConnections(77);
    open.clear();
  };
  const int64_t t = 1000000;
  open_n(RtmpConnectionSet::kBurstConnections - 1);
  close_all();
  EXPECT_FALSE(set.TakeDrainedBurst(t)) << "fewer than a burst";

  open_n(RtmpConnectionSet::kBurstConnections + 8);
  EXPECT_FALSE(set.TakeDrainedBurst(t)) << "still held";
  close_all();
  EXPECT_TRUE(set.TakeDrainedBurst(t));
  EXPECT_FALSE(set.TakeDrainedBurst(t + 10)) << "once per burst";

  open_n(RtmpConnectionSet::kBurstConnections);
  close_all();
  const int64_t soon = t + RtmpConnectionSet::kTrimSeconds - 1;
  EXPECT_FALSE(set.TakeDrainedBurst(soon)) << "too soon after the last release";
  EXPECT_TRUE(set.TakeDrainedBurst(t + RtmpConnectionSet::kTrimSeconds)) << "the drain waited for a later pass";

  open_n(RtmpConnectionSet::kBurstConnections);
  close_all();
  EXPECT_TRUE(set.TakeDrainedBurst(t - 100)) << "the clock went back";
  ReleaseFreeHeapPages();
}

}  // namespace

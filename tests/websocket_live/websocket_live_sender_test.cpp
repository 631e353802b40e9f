// The websocket live play session on a real socket and selector: ids from
// the hand-off record, the wait for the requested stream, the send loop
// with back pressure, the idle tick, and the session served by a wsls pool.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/senders/sender_thread.h"
#include "core/server/server.h"
#include "platform/selector.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "websocket_live/websocket_live_sender.h"

namespace {

class WebsocketLiveSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    server_side_ = pair[0];
    client_ = pair[1];
    ASSERT_TRUE(SetNonBlocking(server_side_));
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    for (const Published& published : published_) Unpublish(published.ring);
  }
  static bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }

  std::unique_ptr<WebsocketLiveSender> MakeSender(const std::string& target) {
    WSLSClientContext context;
    context.socket = server_side_;
    context.session_id = 42;
    context.client_id = "client-7";
    context.request_target = target;
    return std::make_unique<WebsocketLiveSender>(&selector_, std::move(context), nullptr, nullptr);
  }
  // A registered stream with its ring, as a publisher's packager state
  // makes it.
  RtmpStreamBufferPtr Publish(const std::string& stream) {
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    registry.SetLiveStreamInfoFactory(factory_.Get());
    Published published;
    published.info = registry.registerStream("live", stream, 1, false, false, "", "127.0.0.1", "");
    EXPECT_TRUE(published.info);
    published.ring = RtmpStreamBufferRegistry::Instance().Create("live", stream, "", false);
    published_.push_back(published);
    return published.ring;
  }
  void Unpublish(const RtmpStreamBufferPtr& ring) {
    for (Published& published : published_) {
      if (published.ring != ring || !published.info) continue;
      LiveStreamManager::GetInstance().unregisterStream(published.info);
      published.info.reset();
      RtmpStreamBufferRegistry::Instance().Remove(ring);
    }
  }
  static void AddItem(const RtmpStreamBufferPtr& ring) {
    static const uint8_t kMetadata[] = {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'};
    ring->setMetadata(kMetadata, sizeof(kMetadata), false);
  }
  // Runs selector cycles into the sender until done() holds (bounded).
  bool Drive(WebsocketLiveSender& sender, const std::function<bool()>& done) {
    struct Handler : OS::ISelectorEventHandler {
      WebsocketLiveSender* sender;
      void OnSocketEvent(int, uint32_t events, int64_t now) override { sender->OnSocketEvent(events, now); }
    } handler;
    handler.sender = &sender;
    for (int i = 0; i < 2000 && !done(); ++i) selector_.Wait(&handler, 10);
    return done();
  }

  test::MainLog log_;
  OS::SelectBasedSelector selector_;
  int server_side_ = -1;
  int client_ = -1;
  struct Published {
    LiveStreamInfoPtr info;
    RtmpStreamBufferPtr ring;
  };
  test::FakeStreamFactory factory_;
  std::vector<Published> published_;
};

TEST_F(WebsocketLiveSenderTest, WithoutItsStreamItWaitsAndEndsAtTheFirstTick) {
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/absent?token=1");
  EXPECT_EQ(sender->GetSessionId(), 42u);
  EXPECT_EQ(sender->GetClientId(), "client-7");
  EXPECT_FALSE(sender->IsWriteArmed());
  EXPECT_FALSE(sender->IsPlaying());
  EXPECT_FALSE(sender->HasDataToSend());
  EXPECT_FALSE(sender->IsClosed());
  EXPECT_TRUE(sender->OnTimer());
  EXPECT_TRUE(sender->IsClosed());
  EXPECT_EQ(sender->GetState(), WebsocketLiveSender::kStateClosed);
  // The socket is released with the session, not before.
  EXPECT_EQ(selector_.RegisteredEvents(server_side_), OS::kEventIn);
  sender.reset();
  char byte;
  EXPECT_EQ(recv(client_, &byte, 1, 0), 0);
}

TEST_F(WebsocketLiveSenderTest, StreamingPassesOverItemsAndEndsAfterThreeIdleTicks) {
  RtmpStreamBufferPtr ring = Publish("s1");
  AddItem(ring);
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/s1");
  EXPECT_TRUE(sender->IsPlaying());
  EXPECT_FALSE(sender->HasDataToSend());  // starts at the live edge
  AddItem(ring);
  EXPECT_TRUE(sender->HasDataToSend());
  EXPECT_TRUE(sender->Process(0));
  EXPECT_FALSE(sender->HasDataToSend());
  EXPECT_FALSE(sender->OnTimer());
  AddItem(ring);
  EXPECT_TRUE(sender->Process(0));  // activity: the count starts again
  EXPECT_FALSE(sender->OnTimer());
  EXPECT_FALSE(sender->OnTimer());
  EXPECT_TRUE(sender->OnTimer());
  EXPECT_TRUE(sender->IsClosed());
}

TEST_F(WebsocketLiveSenderTest, AStreamThatIsGoneEndsTheSessionAtOnce) {
  RtmpStreamBufferPtr ring = Publish("s2");
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/s2");
  EXPECT_TRUE(sender->IsPlaying());
  EXPECT_FALSE(sender->OnTimer());
  Unpublish(ring);
  EXPECT_TRUE(sender->OnTimer());
}

TEST_F(WebsocketLiveSenderTest, APlayWaitingForItsStreamStartsWhenTheThreadLooks) {
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/late");
  EXPECT_FALSE(sender->IsPlaying());
  Publish("late");
  // Looked up again at most once a second.
  ASSERT_TRUE(test::WaitFor([&] { return !sender->IsWriteArmed() && sender->IsPlaying(); }));
  EXPECT_FALSE(sender->OnTimer());
}

TEST_F(WebsocketLiveSenderTest, SendLoopWaitsForRoomAndDeliversEveryByte) {
  Publish("s3");
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/s3");
  std::string message(3 << 20, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(sender->QueueMessage(message.data(), message.size()));
  // Over the limit of what may wait for a slow client.
  EXPECT_FALSE(sender->QueueMessage(message.data(), WebsocketLiveSender::kMaxPendingBytes));
  EXPECT_TRUE(sender->HasDataToSend());
  ASSERT_TRUE(sender->Process(0));
  ASSERT_TRUE(sender->IsWriteArmed());  // the socket is full
  EXPECT_EQ(selector_.RegisteredEvents(server_side_), OS::kEventConnClosed | OS::kEventOut);

  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    while (received.size() < message.size()) {
      const ssize_t n = recv(client_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(Drive(*sender, [&] { return !sender->IsWriteArmed(); }));
  reader.join();
  EXPECT_TRUE(received == message);
  EXPECT_FALSE(sender->HasDataToSend());
  EXPECT_EQ(selector_.RegisteredEvents(server_side_), OS::kEventIn);
}

TEST_F(WebsocketLiveSenderTest, ClientBytesAreReadAndAClosedClientEndsTheSession) {
  Publish("s4");
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/s4");
  EXPECT_FALSE(sender->OnTimer());
  EXPECT_FALSE(sender->OnTimer());
  const std::string request(40000, 'x');
  ASSERT_EQ(send(client_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // What the client sends counts as traffic: two more ticks are allowed.
  ASSERT_TRUE(Drive(*sender, [&] {
    char byte;
    return recv(server_side_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0;
  }));
  EXPECT_FALSE(sender->OnTimer());
  EXPECT_FALSE(sender->IsClosed());
  close(client_);
  client_ = -1;
  EXPECT_TRUE(Drive(*sender, [&] { return sender->IsClosed(); }));
}

// A stand-in clock the test moves while the pool's thread reads it.
class MovingClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

TEST_F(WebsocketLiveSenderTest, TheWslsPoolServesHandedOverConnections) {
  Server server;
  MovingClock clock;
  SenderThread<WebsocketLiveSender, WSLSClientContext> thread(
      &server, "wsls1", &clock, server.GetWebsocketLiveQueue(), nullptr, 10, nullptr);
  ASSERT_TRUE(thread.Start());
  WSLSClientContext context;
  context.socket = server_side_;
  context.request_target = "/live/nothing";
  ASSERT_TRUE(server.PushWebsocketLiveClient(std::move(context)));
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetSessionCount() == 1; }));
  // No requested stream is registered: the first idle tick ends it.
  clock.now += 11;
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetSessionCount() == 0; }));
  char byte;
  EXPECT_EQ(recv(client_, &byte, 1, 0), 0);
  server.Stop();
  thread.Join();
  EXPECT_NE(log_.Text().find("[wsls1] D: stopped"), std::string::npos) << log_.Text();
}

}  // namespace

// The websocket live play session on a real socket and selector: ids from
// the hand-off record, the close frame every viewer gets at once, the ways
// the session then ends, and the session served by a wsls pool.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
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
  // What the client has received within a bounded wait.
  std::string ReceiveFromServer(size_t at_least) {
    std::string received;
    char buffer[512];
    for (int i = 0; i < 200 && received.size() < at_least; ++i) {
      const ssize_t n = recv(client_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return received;
  }
  static std::string ExpectedCloseFrame() {
    const std::string reason = WebsocketLiveSender::kCloseReason;
    std::string frame = {'\x88', static_cast<char>(2 + reason.size()), '\x03', '\xF3'};
    return frame + reason;
  }
};

TEST_F(WebsocketLiveSenderTest, EveryViewerGetsACloseFrameAtOnceAndALogLine) {
  std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/s1?token=secret1");
  EXPECT_EQ(sender->GetSessionId(), 42u);
  EXPECT_EQ(sender->GetClientId(), "client-7");
  EXPECT_TRUE(sender->IsPlaying());
  EXPECT_TRUE(sender->HasDataToSend());
  ASSERT_TRUE(sender->Process(0));
  EXPECT_FALSE(sender->HasDataToSend());
  EXPECT_FALSE(sender->IsPlaying());
  EXPECT_FALSE(sender->IsClosed());
  EXPECT_EQ(ReceiveFromServer(ExpectedCloseFrame().size()), ExpectedCloseFrame());
  const std::string log = log_.Text();
  EXPECT_NE(log.find("websocket live session 42 for '/live/s1' from"), std::string::npos) << log;
  EXPECT_NE(log.find("closing with status 1011"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret1"), std::string::npos) << log;
}

// After its close frame the session ends when the client answers it, when
// the client goes away, or at the first idle tick; the socket is released
// with the session, not before.
TEST_F(WebsocketLiveSenderTest, TheSessionEndsOnTheClientsAnswerItsCloseOrTheFirstTick) {
  enum Ending { kAnswer, kClientCloses, kTick };
  for (Ending ending : {kAnswer, kClientCloses, kTick}) {
    SCOPED_TRACE(ending);
    if (client_ < 0) SetUp();
    std::unique_ptr<WebsocketLiveSender> sender = MakeSender("/live/s1");
    ASSERT_TRUE(sender->Process(0));
    ASSERT_EQ(ReceiveFromServer(ExpectedCloseFrame().size()), ExpectedCloseFrame());
    if (ending == kTick) {
      EXPECT_TRUE(sender->OnTimer());
    } else {
      if (ending == kAnswer) {
        // A masked close frame with status 1000, as browsers answer.
        const char answer[] = {'\x88', '\x82', 1, 2, 3, 4, '\x03' ^ 1, '\xE8' ^ 2};
        ASSERT_EQ(send(client_, answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
      } else {
        shutdown(client_, SHUT_WR);
      }
      EXPECT_TRUE(Drive(*sender, [&] { return sender->IsClosed(); }));
    }
    EXPECT_TRUE(sender->IsClosed());
    EXPECT_EQ(sender->GetState(), WebsocketLiveSender::kStateClosed);
    EXPECT_EQ(selector_.RegisteredEvents(server_side_), OS::kEventIn);
    sender.reset();
    char byte;
    EXPECT_EQ(recv(client_, &byte, 1, 0), 0);
    close(client_);
    client_ = -1;
  }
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
  // The close frame comes at once; a client that does not answer is let go
  // at the first idle tick.
  EXPECT_EQ(ReceiveFromServer(ExpectedCloseFrame().size()), ExpectedCloseFrame());
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetSessionCount() == 1; }));
  clock.now += 11;
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetSessionCount() == 0; }));
  char byte;
  EXPECT_EQ(recv(client_, &byte, 1, 0), 0);
  server.Stop();
  thread.Join();
  EXPECT_NE(log_.Text().find("[wsls1] D: stopped"), std::string::npos) << log_.Text();
}

}  // namespace

// Sender threads where memory faults would show (this file also runs in the
// address-sanitizer build): sessions destroyed through every path while they
// hold an ad timer and a content registration, and 3000 real connections,
// far above select()'s 1024 descriptors, served by two threads of a pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/net/socket_utils.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "sender_thread_fakes.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace sendertest;

class SenderThreadCleanupTest : public SenderThreadFixture {
 protected:
  test::MainLog log_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
};

TEST_F(SenderThreadCleanupTest, NothingCallsASessionAfterItsEnd) {
  FakeDenyList deny;
  server_.SetClientDenyList(&deny);
  MakeThread(100, &sessions_);
  auto holding = [](Script script) {
    script.content_key = "ad";
    script.hold_timer = true;
    return script;
  };
  std::vector<std::shared_ptr<Script>> ended;
  ended.push_back(Push(3, holding(Script())));  // closed after an event
  Script failing;
  failing.playing = true;
  failing.has_data = true;
  failing.process_result = false;
  ended.push_back(Push(4, holding(failing)));
  Script idle;
  idle.timer_result = true;
  ended.push_back(Push(5, holding(idle)));
  Script terminated;
  int32_t status = 0;
  terminated.session_id =
      sessions_.OpenSession(8, "10.0.0.1", "h", "/live/s1", "UA", "", "", status, "", false, nullptr, false);
  ended.push_back(Push(6, holding(terminated)));
  Script denied;
  denied.client_id = "bad";
  ended.push_back(Push(7, holding(denied)));
  std::shared_ptr<Script> last = Push(8, holding(Script()));
  ASSERT_EQ(registry_.calls, (std::vector<std::string>{}));  // registered when created, in the first pass

  RunPasses(4, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 1) {
      EXPECT_EQ(registry_.calls, (std::vector<std::string>{"+c ad"}));
      ended[0]->closed = true;
      handler->OnSocketEvent(3, OS::kEventConnClosed, kStart);
      sessions_.DeleteSessions({terminated.session_id});
      deny.denied.insert("bad");
      clock_.now = kStart + 11;
    }
    if (pass == 2) {
      for (const auto& script : ended) EXPECT_TRUE(script->destroyed);
      // Reports and timers now reach the one session left only.
      thread_->OnAdvertisingContentLoaded("ad");
      clock_.now = kStart - 100;
    }
  });
  for (const auto& script : ended) {
    for (const std::string& call : script->calls) EXPECT_TRUE(call != "content ad" && call != "ad timer") << call;
  }
  EXPECT_TRUE(last->destroyed);
  EXPECT_EQ(last->calls, (std::vector<std::string>{"content ad", "ad timer"}));
  EXPECT_EQ(registry_.calls, (std::vector<std::string>{"+c ad", "-c ad"}));
  EXPECT_TRUE(registry_.content.empty());
}

// A play session on a real socket that writes 1 KB per send step until it
// has sent kBytes.
struct SocketContext {
  int socket = -1;
};

class SocketSender {
 public:
  static constexpr size_t kChunk = 1024;
  static constexpr size_t kBytes = 4 * kChunk;

  SocketSender(OS::ISelector* selector, SocketContext&& context, SessionManager*, IAdvertisingObserverProxy*)
      : selector_(selector), fd_(context.socket) {
    if (!selector_->Add(fd_, OS::kEventConnClosed)) {
      close(fd_);
      throw std::runtime_error("selector refused the socket");
    }
  }
  ~SocketSender() {
    selector_->Remove(fd_);
    close(fd_);
  }
  SocketSender(const SocketSender&) = delete;
  SocketSender& operator=(const SocketSender&) = delete;

  const std::string& GetClientId() const { return no_client_id_; }
  uint32_t GetSessionId() const { return 0; }
  void OnSocketEvent(uint32_t events, int64_t) {
    if (events & OS::kEventConnClosed) closed_ = true;
  }
  bool IsClosed() const { return closed_; }
  bool IsWriteArmed() const { return false; }
  bool IsPlaying() const { return true; }
  bool HasDataToSend() const { return sent_ < kBytes; }
  bool Process(int64_t) {
    char chunk[kChunk];
    memset(chunk, 'a' + fd_ % 26, sizeof(chunk));
    const ssize_t n = send(fd_, chunk, sizeof(chunk), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent_ += static_cast<size_t>(n);
    return n > 0 || errno == EAGAIN;
  }
  bool OnTimer() { return false; }

 private:
  const std::string no_client_id_;
  OS::ISelector* selector_;
  int fd_;
  size_t sent_ = 0;
  bool closed_ = false;
};

using SocketSenderThread = SenderThread<SocketSender, SocketContext>;

// Reads exactly length bytes (the socket has a receive timeout).
std::string ReadAll(int fd, size_t length) {
  std::string data;
  char buffer[4096];
  while (data.size() < length) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), length - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

TEST(SenderThreadSocketsTest, ThreeThousandConnectionsOnTwoThreads) {
  constexpr int kConnections = 3000;
  constexpr int kPerThread = 1500;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 6500) GTEST_SKIP() << "hard RLIMIT_NOFILE " << limit.rlim_max << " is below 6500";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  test::MainLog log;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 128), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Server server;
  TimeService time_service;
  SessionContextQueue<SocketContext> queue(kConnections);
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    timeval timeout{20, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    clients.push_back(client);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0) << strerror(errno);
    ASSERT_TRUE(queue.Push(SocketContext{accepted}));
  }
  EXPECT_GE(clients.back(), 1024);

  SocketSenderThread first(&server, "snd1", &time_service, queue, nullptr, kPerThread, nullptr);
  SocketSenderThread second(&server, "snd2", &time_service, queue, nullptr, kPerThread, nullptr);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());

  int complete = 0;
  for (int client : clients) {
    const std::string data = ReadAll(client, SocketSender::kBytes);
    complete += data.size() == SocketSender::kBytes;
  }
  EXPECT_EQ(complete, kConnections);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(first.GetSessionCount(), static_cast<size_t>(kPerThread));
  EXPECT_EQ(second.GetSessionCount(), static_cast<size_t>(kPerThread));

  server.Stop();
  first.Join();
  second.Join();
  // The exit closed every session.
  int ended = 0;
  char byte;
  for (int client : clients) {
    ended += recv(client, &byte, 1, 0) == 0;
    close(client);
  }
  EXPECT_EQ(ended, kConnections);
  close(listener);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("unknown socket event"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("[snd1] D: stopped"), std::string::npos);
  EXPECT_NE(text.find("[snd2] D: stopped"), std::string::npos);
}

}  // namespace

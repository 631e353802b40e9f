#include "platform/selector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/platform_log.h"
#include "platform/socket_errors.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> g_log;
void CaptureLog(int, const char* text) { g_log.emplace_back(text); }
int DebugLevel() { return Platform::kPlatformLogDebug; }

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(listen(fd, 4096), 0);
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// A connected loopback TCP pair: first is ours (non-blocking), second the
// peer's.
std::pair<int, int> TcpPair(int listener, uint16_t port) {
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  EXPECT_GE(server, 0);
  return {server, client};
}

struct Recorder : OS::ISelectorEventHandler {
  std::vector<std::pair<int, uint32_t>> events;
  std::function<void(int, uint32_t)> on_event;
  void OnSocketEvent(int fd, uint32_t ev, int64_t now) override {
    EXPECT_GT(now, 1600000000);
    events.emplace_back(fd, ev);
    if (on_event) on_event(fd, ev);
  }
  std::vector<uint32_t> For(int fd) const {
    std::vector<uint32_t> out;
    for (auto& e : events)
      if (e.first == fd) out.push_back(e.second);
    return out;
  }
};

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    Platform::SetLogSink(&DebugLevel, &CaptureLog);
    listener_ = Listen(&port_);
    selector_.reset(CreateSelectBasedSelector());
    ASSERT_GE(selector_->NativeHandle(), 0);
  }
  void TearDown() override {
    for (int fd : open_) close(fd);
    close(listener_);
    Platform::SetLogSink(nullptr, nullptr);
  }
  std::pair<int, int> Pair() {
    auto pair = TcpPair(listener_, port_);
    open_.push_back(pair.first);
    open_.push_back(pair.second);
    return pair;
  }
  // Cycles until the recorder saw something or `cycles` passed.
  void WaitSome(Recorder& recorder, int cycles = 50) {
    for (int i = 0; i < cycles && recorder.events.empty(); ++i) selector_->Wait(&recorder, 100);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<OS::SelectBasedSelector> selector_;
  std::vector<int> open_;
};

TEST_F(SelectorTest, RegistrationAndPeerActionGiveTheseEvents) {
  struct Case {
    const char* name;
    uint32_t registration;
    enum Action { kSend, kClose, kNothing } action;
    std::vector<uint32_t> expected;  // one cycle's events for our socket
  };
  const Case cases[] = {
      {"read + data", OS::kEventIn, Case::kSend, {OS::kEventIn}},
      {"write on a connected socket", 0x2004, Case::kNothing, {OS::kEventOut}},
      {"closed watch + close", 0x2000, Case::kClose, {OS::kEventConnClosed}},
      {"read and closed + close", 0x2001, Case::kClose, {OS::kEventIn}},
      {"closed watch + data", 0x2000, Case::kSend, {}},
      {"no interest + close", 0, Case::kClose, {}},
      // A kept connection the peer closed sees the close before writable.
      {"write and closed + close", 0x2004, Case::kClose, {OS::kEventConnClosed, OS::kEventOut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ours = -1, peer = -1;
    std::tie(ours, peer) = Pair();
    ASSERT_TRUE(selector_->Add(ours, c.registration));
    if (c.action == Case::kSend) {
      ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    }
    if (c.action == Case::kClose) shutdown(peer, SHUT_RDWR);
    // Let the loopback deliver before the cycle that is judged.
    ASSERT_TRUE(test::WaitFor([&] {
      char byte;
      return c.action == Case::kNothing || recv(ours, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }));
    Recorder recorder;
    selector_->Wait(&recorder, c.expected.empty() ? 50 : 1000);
    EXPECT_EQ(recorder.For(ours), c.expected);
    if (c.registration == 0x2000 && c.action == Case::kClose) {
      // Reported in every cycle until the owner changes the registration.
      for (int i = 0; i < 3; ++i) {
        Recorder again;
        selector_->Wait(&again, 1000);
        EXPECT_EQ(again.For(ours), c.expected);
      }
      ASSERT_TRUE(selector_->Modify(ours, 0));
      Recorder after;
      selector_->Wait(&after, 50);
      EXPECT_TRUE(after.For(ours).empty());
    }
    if (c.registration == 0x2001) {
      char byte;
      EXPECT_EQ(recv(ours, &byte, 1, 0), 0);
    }
    ASSERT_TRUE(selector_->Remove(ours));
  }
}

TEST_F(SelectorTest, FailedConnectReportsWritableAndKeepsTheError) {
  uint16_t closed_port = 0;
  int probe = Listen(&closed_port);
  close(probe);  // nothing listens there now
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  open_.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(closed_port);
  int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ASSERT_TRUE(result == 0 || IsConnectInProgressError(errno) || errno == ECONNREFUSED);
  ASSERT_TRUE(selector_->Add(fd, 0x2004));
  Recorder recorder;
  int error = -1;
  recorder.on_event = [&](int, uint32_t) { ASSERT_TRUE(Platform::ReadSocketError(fd, &error)); };
  WaitSome(recorder);
  EXPECT_EQ(recorder.For(fd), std::vector<uint32_t>{OS::kEventOut});
  EXPECT_EQ(error, ECONNREFUSED);
  // At debug level only: the descriptor's owner names the address.
  const std::string expected = "connect of s=" + std::to_string(fd) + " failed: " + std::strerror(ECONNREFUSED) + " (" +
                               std::to_string(ECONNREFUSED) + ")";
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), expected), g_log.end());
  // Taken once: the kernel's copy is gone as well.
  ASSERT_TRUE(Platform::ReadSocketError(fd, &error));
  EXPECT_EQ(error, 0);
}

TEST_F(SelectorTest, AddUnitesModifyReplacesRemoveForgets) {
  int ours = -1, peer = -1;
  std::tie(ours, peer) = Pair();
  EXPECT_TRUE(selector_->Add(ours, OS::kEventIn));
  EXPECT_TRUE(selector_->Add(ours, OS::kEventOut));
  EXPECT_EQ(selector_->RegisteredEvents(ours), OS::kEventIn | OS::kEventOut);
  EXPECT_TRUE(selector_->Modify(ours, OS::kEventConnClosed));
  EXPECT_EQ(selector_->RegisteredEvents(ours), OS::kEventConnClosed);
  EXPECT_TRUE(selector_->Remove(ours));
  EXPECT_EQ(selector_->RegisteredEvents(ours), 0u);
  EXPECT_TRUE(selector_->Remove(ours)) << "unknown descriptors are no error";
  EXPECT_TRUE(selector_->Remove(12345));
  // Modify of an unknown descriptor registers it.
  EXPECT_TRUE(selector_->Modify(ours, OS::kEventIn));
  EXPECT_EQ(selector_->RegisteredEvents(ours), OS::kEventIn);

  // Refused descriptors: not open, or not pollable (a regular file).
  EXPECT_FALSE(selector_->Add(-1, OS::kEventIn));
  EXPECT_FALSE(selector_->Add(60000, OS::kEventIn));
  EXPECT_FALSE(selector_->Add(60000, 0));
  test::TempDir dir;
  test::WriteFile(dir.File("f"), "x");
  int file = open(dir.File("f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(selector_->Add(file, OS::kEventIn));
  EXPECT_EQ(selector_->RegisteredEvents(file), 0u);
  close(file);

  // Removed and registered again, the descriptor reports as before.
  ASSERT_TRUE(selector_->Remove(ours));
  ASSERT_TRUE(selector_->Add(ours, OS::kEventIn));
  ASSERT_EQ(send(peer, "y", 1, MSG_NOSIGNAL), 1);
  Recorder recorder;
  WaitSome(recorder);
  EXPECT_EQ(recorder.For(ours), std::vector<uint32_t>{OS::kEventIn});
}

TEST_F(SelectorTest, EventsOfADescriptorRemovedInTheCycleAreDropped) {
  int a = -1, a_peer = -1;
  std::tie(a, a_peer) = Pair();
  int b = -1, b_peer = -1;
  std::tie(b, b_peer) = Pair();
  ASSERT_TRUE(selector_->Add(a, OS::kEventIn));
  ASSERT_TRUE(selector_->Add(b, OS::kEventIn));
  ASSERT_EQ(send(a_peer, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(send(b_peer, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(test::WaitFor([&] {
    char byte;
    return recv(a, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && recv(b, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  // The first handler closes the other socket and opens a new one on the
  // same number, registered the same way: the old readiness must not reach
  // the new socket.
  Recorder recorder;
  int first = -1;
  recorder.on_event = [&](int fd, uint32_t) {
    if (first >= 0) return;
    first = fd;
    const int other = fd == a ? b : a;
    ASSERT_TRUE(selector_->Remove(other));
    close(other);
    int reused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(reused, other);
    ASSERT_TRUE(selector_->Add(reused, OS::kEventIn | OS::kEventOut));
  };
  selector_->Wait(&recorder, 1000);
  ASSERT_EQ(recorder.events.size(), 1u);
  EXPECT_EQ(recorder.events[0].first, first);
}

TEST_F(SelectorTest, TwoThousandSocketsAboveDescriptor1024AllReport) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 2100;  // 1000 pairs, both ends watched, and a margin
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    GTEST_SKIP() << "hard RLIMIT_NOFILE " << limit.rlim_max << " is below " << wanted;
  }
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::set<int> pending;
  for (int i = 0; i < 1000; ++i) {
    int ours = -1, peer = -1;
    std::tie(ours, peer) = Pair();
    ASSERT_TRUE(selector_->Add(ours, OS::kEventIn));
    ASSERT_TRUE(selector_->Add(peer, OS::kEventIn));
    pending.insert(ours);
    pending.insert(peer);
  }
  ASSERT_EQ(pending.size(), 2000u);
  ASSERT_GT(*pending.rbegin(), 1024);
  for (int fd : pending) ASSERT_EQ(send(fd, "z", 1, MSG_NOSIGNAL), 1);
  Recorder recorder;
  recorder.on_event = [&](int fd, uint32_t events) {
    EXPECT_EQ(events, OS::kEventIn);
    char byte;
    if (recv(fd, &byte, 1, MSG_DONTWAIT) == 1) pending.erase(fd);
  };
  for (int cycle = 0; cycle < 200 && !pending.empty(); ++cycle) selector_->Wait(&recorder, 100);
  EXPECT_TRUE(pending.empty()) << pending.size() << " sockets never reported";
}

TEST_F(SelectorTest, NothingRegisteredOrNoHandler) {
  Recorder recorder;
  selector_->Wait(&recorder, 20);
  EXPECT_TRUE(recorder.events.empty());
  int ours = -1, peer = -1;
  std::tie(ours, peer) = Pair();
  ASSERT_TRUE(selector_->Add(ours, OS::kEventOut));
  selector_->Wait(nullptr, 20);  // returns at once, calls nothing
  selector_->Close();
  EXPECT_EQ(selector_->NativeHandle(), -1);
  selector_->Wait(&recorder, 20);
  EXPECT_TRUE(recorder.events.empty());
}

TEST(SocketErrors, WinsockCodesMapToErrno) {
  EXPECT_TRUE(IsWouldBlockError(EAGAIN));
  EXPECT_TRUE(IsWouldBlockError(EWOULDBLOCK));
  EXPECT_FALSE(IsWouldBlockError(EINPROGRESS));
  EXPECT_TRUE(IsConnectInProgressError(EINPROGRESS));
  EXPECT_FALSE(IsConnectInProgressError(EAGAIN));
  EXPECT_TRUE(IsNotConnectedError(ENOTCONN));
  errno = ECONNRESET;
  EXPECT_EQ(GetSocketLastError(), ECONNRESET);
}

}  // namespace

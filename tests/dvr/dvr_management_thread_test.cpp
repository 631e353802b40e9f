// The DVR management threads: the bounded queue, sessions served one at a
// time on the thread's selector, a session whose construction throws, and
// the loop picking requests up and ending on exit.
#include "dvr/dvr_management_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/server/server.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

DvrManagementRequestPtr Request(int type, const std::string& stream = "live/cam") {
  auto request = std::make_shared<DvrManagementRequest>();
  request->type = type;
  request->stream = stream;
  return request;
}

TEST(DvrManagementQueue, RefusesTheFiftyFirst) {
  DvrManagementQueue queue;
  for (size_t i = 0; i < DvrManagementQueue::kCapacity; ++i) ASSERT_TRUE(queue.Push(Request(0, std::to_string(i))));
  EXPECT_FALSE(queue.Push(Request(0, "late")));
  EXPECT_FALSE(queue.Push(nullptr));
  EXPECT_EQ(queue.Pop()->stream, "0");  // oldest first
  EXPECT_TRUE(queue.Push(Request(0, "late")));
}

// An idle thread sleeps on the queue: a push ends the sleep with true, the
// exit (its stop set, then WakeWaiters) with false; either long before the
// minute it would last.
TEST(DvrManagementQueue, WaitEndsOnAPushOrOnTheExit) {
  using namespace std::chrono_literals;
  for (const bool push : {true, false}) {
    DvrManagementQueue queue;
    std::atomic<bool> exiting{false};
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      if (push) {
        EXPECT_TRUE(queue.Push(Request(0)));
      } else {
        exiting.store(true);
        queue.WakeWaiters();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.WaitForRequest(60000, [&] { return exiting.load(); }), push);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << (push ? "push" : "exit");
    other.join();
  }
}

// A session on one end of a socket pair: done once the peer wrote a byte.
class PairSession : public DvrManagementRequestProcessor {
 public:
  PairSession(OS::ISelector& selector, int fd, bool busy) : selector_(selector), fd_(fd), busy_(busy) {
    selector_.Add(fd_, OS::kEventIn);
  }
  ~PairSession() override { selector_.Remove(fd_); }
  void OnSocketEvent(int, uint32_t, int64_t) override {
    char byte = 0;
    finished_ = read(fd_, &byte, 1) == 1;
  }
  bool IsIdle() override { return !busy_; }
  void ProcessPendingWork() override { ++work; }
  bool IsFinished() override { return finished_; }
  std::atomic<int> work{0};

 private:
  OS::ISelector& selector_;
  int fd_;
  bool busy_;
  bool finished_ = false;
};

TEST(DvrManagementThread, ServesOneSessionAtATime) {
  test::MainLog log(kLogDebug);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  Server server;
  DvrManagementQueue queue;
  std::vector<std::string> made;
  std::shared_ptr<PairSession> session;
  DvrManagementThread thread(&server, "manage_dvr1", &queue,
                             [&](OS::ISelector& selector, const DvrManagementRequest& request)
                                 -> std::shared_ptr<DvrManagementRequestProcessor> {
                               made.push_back(request.stream);
                               if (request.stream == "throws") throw std::runtime_error("bad request line");
                               session = std::make_shared<PairSession>(selector, fds[0], request.type == 0);
                               return session;
                             });
  ASSERT_TRUE(queue.Push(Request(1, "throws")));
  ASSERT_TRUE(queue.Push(Request(7, "unknown type")));
  ASSERT_TRUE(queue.Push(Request(0, "export")));
  ASSERT_TRUE(queue.Push(Request(1, "cleanup")));

  EXPECT_EQ(thread.Step(500), 500);  // the throwing one: dropped
  EXPECT_FALSE(thread.HasSession());
  EXPECT_NE(log.Text().find("bad request line"), std::string::npos);
  thread.Step(500);  // type 7: dropped unseen
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(thread.Step(500), 0);  // the export: busy, stepped
  ASSERT_TRUE(thread.HasSession());
  EXPECT_EQ(session->work.load(), 1);
  EXPECT_EQ(thread.Step(0), 0);  // still the export; the cleanup waits
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(queue.Size(), 1u);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(thread.Step(0), 0);  // the event finishes it
  EXPECT_FALSE(thread.HasSession());
  EXPECT_EQ(thread.Step(0), 0);  // the cleanup comes next
  EXPECT_EQ(made.back(), "cleanup");
  thread.OnSocketEvent(fds[0], OS::kEventIn, 0);
  session.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST(DvrManagementThread, IdleWaitGrowsBackAfterASession) {
  Server server;
  DvrManagementQueue queue;
  DvrManagementThread thread(&server, "manage_dvr1", &queue, nullptr);
  EXPECT_EQ(thread.Step(0), 1);
  EXPECT_EQ(thread.Step(1), 2);
  EXPECT_EQ(thread.Step(500), 500);
  // Without a session factory a request is dropped.
  ASSERT_TRUE(queue.Push(Request(0)));
  EXPECT_EQ(thread.Step(500), 500);
  EXPECT_EQ(queue.Size(), 0u);
  test::MainLog log(kLogDebug);
  thread.OnSocketEvent(9, 1, 0);
  EXPECT_NE(log.Text().find("unknown socket event: [9]:1"), std::string::npos);
}

TEST(DvrManagementThread, LoopPicksUpAndStops) {
  Server server;
  DvrManagementQueue queue;
  std::atomic<int> made{0};
  DvrManagementThread thread(&server, "manage_dvr1", &queue,
                             [&](OS::ISelector&, const DvrManagementRequest&)
                                 -> std::shared_ptr<DvrManagementRequestProcessor> {
                               ++made;
                               return nullptr;
                             });
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(queue.Push(Request(0)));
  EXPECT_TRUE(test::WaitFor([&] { return made.load() == 1; }, std::chrono::seconds(10)));
  server.Stop();
  EXPECT_TRUE(thread.Join());
}

}  // namespace

// The HTTP worker's own machinery with fake sessions and clocks: intake
// limits, duplicate descriptors, timers, fast conditions, the inactivity
// sweep, deletion of multi-socket sessions, the hand-over of a TLS
// connection that chose "h2" to a session made by the HTTP/2 factory, and
// real client sessions parking persistent connections between requests.
#include "core/http/worker_thread.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/time_service.h"
#include "core/http/client_session.h"
#include "core/http_common/condition_checker.h"
#include "core/net/base_session.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/net/net_fixture.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Counts what the worker does to it; enters and leaves the worker's table
// under its descriptors as real sessions do. The counters it and the
// checkers write to are static in the test bodies: the fixture deletes
// what is left after the body has returned.
class FakeSession : public ISession {
 public:
  FakeSession(WorkerThread& worker, std::vector<int> fds, int64_t last_activity, int* deleted)
      : sessions_(&worker.GetSessions()), fds_(std::move(fds)), last_activity_(last_activity), deleted_(deleted) {
    for (int fd : fds_) (*sessions_)[fd] = this;
  }
  ~FakeSession() override {
    for (int fd : fds_) {
      const auto entry = sessions_->find(fd);
      if (entry != sessions_->end() && entry->second == this) sessions_->erase(entry);
    }
    if (deleted_ != nullptr) ++*deleted_;
  }
  bool IsFinished() const override { return finished_; }
  void ProcessEvent(int, uint32_t, int64_t) override {}
  void Finish() override { finished_ = true; }
  int64_t GetLastActivityTime() const override { return last_activity_; }
  void OnTimer(int64_t id, int64_t now) override {
    timers.emplace_back(id, now);
    if (throw_on_timer) throw std::runtime_error("timer");
    if (finish_on_timer) finished_ = true;
  }
  void OnConditionResult(int64_t id, IHighFrequencyConditionChecker* checker, int64_t) override {
    conditions.emplace_back(id, checker);
    if (throw_on_condition) throw std::runtime_error("condition");
    if (on_condition) on_condition();
  }
  void CompleteDeferredAnswer(int64_t) override {
    ++completions;
    if (on_completion) on_completion();
  }

  std::vector<std::pair<int64_t, int64_t>> timers;
  std::vector<std::pair<int64_t, IHighFrequencyConditionChecker*>> conditions;
  bool throw_on_timer = false;
  bool finish_on_timer = false;
  bool throw_on_condition = false;
  std::function<void()> on_condition;
  std::function<void()> on_completion;
  int completions = 0;

 private:
  SessionTable* sessions_;
  std::vector<int> fds_;
  int64_t last_activity_;
  int* deleted_;
  bool finished_ = false;
};

class Checker : public IHighFrequencyConditionChecker {
 public:
  Checker(bool* ready, int* checks, int* cancels, int* destroyed)
      : ready_(ready), checks_(checks), cancels_(cancels), destroyed_(destroyed) {}
  ~Checker() override { ++*destroyed_; }
  bool Check(std::chrono::steady_clock::time_point) override {
    ++*checks_;
    return *ready_;
  }
  void Cancel() override { ++*cancels_; }

 private:
  bool* ready_;
  int* checks_;
  int* cancels_;
  int* destroyed_;
};

class WorkerThreadTest : public nettest::LoggedTest {
 protected:
  WorkerThreadTest() : queue_(100), worker_(&server_, "work1", &queue_, WorkerSharedObjects()) {
    worker_.SetClocks([this] { return wall_; }, [this] { return steady_; });
  }
  ~WorkerThreadTest() override {
    worker_.DeleteAllSessions();
    for (int fd : peers_) close(fd);
  }
  // A connected socket for the worker, its peer kept open by the test.
  int AcceptedSocket() {
    const auto [ours, peer] = nettest::TcpPair();
    EXPECT_GE(ours, 0);
    peers_.push_back(peer);
    return ours;
  }
  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }
  // A listening socket on 127.0.0.1 at a port the system chose (port).
  static int LoopbackListener(uint16_t& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener >= 0) close(listener);
      return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
  }
  // fd as the listener queues it, its place among its address's
  // connections taken.
  bool QueueCounted(int fd, bool tls, AcceptedClient& accepted) {
    accepted.socket = fd;
    accepted.tls = tls;
    accepted.counted = true;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           ClientAddressKey::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), &accepted.address) &&
           server_.GetConnectionCounts().TryAdd(accepted.address, 1) && queue_.Push(accepted);
  }
  // The server's certificate and TLS contexts (extra: more settings).
  bool LoadTls(SslContextCache& contexts, const std::string& extra) {
    const std::string cert = dir_.File("server");
    if (!nettest::MakeCertificate(cert, "localhost", "")) return false;
    LoadConfig("ssl_certificate = " + cert + ".crt\nssl_certificate_key = " + cert + ".key\n" + extra);
    Utils::InitSslExDataIndex();
    return contexts.Reload(false);
  }

  Server server_;
  AcceptedClientsQueue queue_;
  int64_t wall_ = 1000000;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(100s);
  WorkerThread worker_;
  std::vector<int> peers_;
};

TEST_F(WorkerThreadTest, IntakeStopsAtItsTableLimit) {
  // One fake session under all descriptors but one of the table
  // (numbers no socket uses).
  const size_t limit = worker_.GetTableLimit();
  ASSERT_GE(limit, WorkerThread::kMaxSessionEntries);
  std::vector<int> fds;
  for (size_t i = 0; i + 1 < limit; ++i) fds.push_back(1000000 + static_cast<int>(i));
  static int deleted = 0;
  auto* big = new FakeSession(worker_, fds, wall_, &deleted);
  ASSERT_EQ(worker_.GetSessions().size(), limit - 1);
  const int first = AcceptedSocket(), second = AcceptedSocket();
  ASSERT_TRUE(queue_.Push(first, false));
  ASSERT_TRUE(queue_.Push(second, false));

  worker_.TakeNewClients(wall_);
  EXPECT_EQ(worker_.GetSessions().size(), limit) << "exactly one taken one below the limit";
  EXPECT_EQ(worker_.GetSessions().count(first), 1u);
  EXPECT_EQ(queue_.Size(), 1u);
  // Full, with a client waiting: the idlest client session makes room.
  // The big session came from no client connection (a downloader's kind)
  // and stays.
  wall_ += 5;
  worker_.TakeNewClients(wall_);
  EXPECT_EQ(queue_.Size(), 0u);
  EXPECT_EQ(worker_.GetSessions().count(first), 0u);
  EXPECT_EQ(worker_.GetSessions().count(second), 1u);
  EXPECT_EQ(worker_.GetSessions().size(), limit);
  EXPECT_EQ(deleted, 0);
  EXPECT_TRUE(Logged("1 clients waiting: closing the 1 idlest (idle 5 s and more)")) << Log();

  worker_.DeleteSession(big);
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(worker_.GetSessions().size(), 1u);
}

// The table limit: the key when set, else the workers' share of the open
// files limit, never below the old bound.
TEST(WorkerTableLimitTest, KeyOrShareOfOpenFiles) {
  struct Case {
    int32_t configured;
    uint64_t open_files;
    int workers;
    size_t limit;
  } cases[] = {
      {0, 20000, 1, 17500},     // one worker holds 10,000 idle connections
      {0, 1048576, 4, 229376},  // shared by the workers
      {0, 20000, 8, 5000},      // a small share keeps the old bound
      {0, 1024, 1, 5000},
      {0, 0, 1, 5000},          // limit unknown
      {12000, 1024, 1, 12000},  // the key wins, whatever the limit
      {100, 1048576, 1, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorkerThread::TableLimit(c.configured, c.open_files, c.workers), c.limit)
        << c.configured << " " << c.open_files << " " << c.workers;
  }
}

TEST_F(WorkerThreadTest, PushWakesTheWorkerForItsIntake) {
  // The first intake opens the worker's lane.
  worker_.TakeNewClients(wall_);
  EXPECT_EQ(queue_.OpenLaneCount(), 1u);
  const int fd = AcceptedSocket();
  ASSERT_TRUE(queue_.Push(fd, false));
  // Without the wake-up this pass would sleep its full minute.
  ASSERT_TRUE(worker_.RunPass(60000));
  EXPECT_EQ(worker_.GetSessions().count(fd), 1u);
  EXPECT_EQ(worker_.GetTakenClients(), 1u);
  EXPECT_EQ(queue_.Size(), 0u);
}

// Connections opened at once are dealt over the running workers, not left
// to whichever polls first.
TEST(WorkerSpreadTest, TwoHundredConnectionsSpreadOverFourWorkers) {
  test::MainLog log;
  Server server;
  AcceptedClientsQueue queue(1000);
  std::vector<std::unique_ptr<WorkerThread>> workers;
  for (int i = 1; i <= 4; ++i) {
    workers.push_back(
        std::make_unique<WorkerThread>(&server, "work" + std::to_string(i), &queue, WorkerSharedObjects()));
  }
  for (auto& worker : workers) ASSERT_TRUE(worker->Start());
  // Each worker opens its lane at its first pass.
  ASSERT_TRUE(test::WaitFor([&] { return queue.OpenLaneCount() == 4; }, 20s));
  std::vector<int> peers;
  for (int i = 0; i < 200; ++i) {
    const auto [ours, peer] = nettest::TcpPair();
    ASSERT_GE(ours, 0);
    peers.push_back(peer);
    ASSERT_TRUE(queue.Push(ours, false));
  }
  auto taken = [&] {
    uint64_t sum = 0;
    for (auto& worker : workers) sum += worker->GetTakenClients();
    return sum;
  };
  EXPECT_TRUE(test::WaitFor([&] { return taken() == 200; }, 20s)) << taken();
  for (auto& worker : workers) {
    EXPECT_GE(worker->GetTakenClients(), 38u) << worker->GetName();
    EXPECT_LE(worker->GetTakenClients(), 62u) << worker->GetName();
  }
  server.Stop();
  for (auto& worker : workers) worker->Join();
  for (int fd : peers) close(fd);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST_F(WorkerThreadTest, DuplicateDescriptorPausesIntake) {
  const int held = AcceptedSocket(), next = AcceptedSocket();
  static int deleted = 0;
  new FakeSession(worker_, {held}, wall_, &deleted);
  ASSERT_TRUE(queue_.Push(held, false));
  ASSERT_TRUE(queue_.Push(next, false));
  worker_.TakeNewClients(wall_);
  EXPECT_TRUE(Logged("E: s=" + std::to_string(held) + " is already in active clients list"));
  EXPECT_EQ(queue_.Size(), 1u) << "the intake stops for this pass";
  EXPECT_TRUE(IsSocket(held)) << "the popped socket is neither served nor closed";
  EXPECT_EQ(deleted, 0);
  worker_.TakeNewClients(wall_);
  EXPECT_EQ(queue_.Size(), 0u) << "and resumes at the next";
  EXPECT_EQ(worker_.GetSessions().count(next), 1u);
}

TEST_F(WorkerThreadTest, TimersFireOncePerSecondAndAllWhenTheClockGoesBack) {
  static int deleted = 0;
  auto* session = new FakeSession(worker_, {1000000}, wall_, &deleted);
  const int64_t start = wall_;
  const int64_t t0 = worker_.AddTimer(session, 0);
  const int64_t t2 = worker_.AddTimer(session, 2);
  const int64_t t5 = worker_.AddTimer(session, 5);
  const int64_t cancelled = worker_.AddTimer(session, 1);
  EXPECT_EQ(t0, 0);
  EXPECT_EQ(t2, 1);
  EXPECT_EQ(t5, 2);
  worker_.CancelTimer(cancelled);
  worker_.CancelTimer(12345);  // unknown: ignored

  worker_.ProcessTimers(start);  // the same second as the last pass
  EXPECT_TRUE(session->timers.empty());
  worker_.ProcessTimers(start + 1);
  ASSERT_EQ(session->timers.size(), 1u);
  EXPECT_EQ(session->timers[0], std::make_pair(t0, start + 1));
  worker_.ProcessTimers(start + 1);
  worker_.ProcessTimers(start + 2);
  ASSERT_EQ(session->timers.size(), 2u);
  EXPECT_EQ(session->timers[1].first, t2);

  // The clock set back: every pending timer fires at once.
  worker_.ProcessTimers(start - 100);
  EXPECT_TRUE(Logged("E: reverse time gap detected current=" + std::to_string(start - 100) +
                     " last=" + std::to_string(start + 2)));
  ASSERT_EQ(session->timers.size(), 3u);
  EXPECT_EQ(session->timers[2].first, t5);
  worker_.ProcessTimers(start + 10);
  EXPECT_EQ(session->timers.size(), 3u) << "the cancelled timer never fires";

  // A throwing callback finishes the session, which is then deleted.
  session->throw_on_timer = true;
  worker_.AddTimer(session, 0);
  wall_ = start + 11;
  worker_.ProcessTimers(start + 11);
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(Logged("E: unknown exception while processing session="));
}

TEST_F(WorkerThreadTest, TimerReArmedInItsCallbackWaitsForTheNextSecond) {
  static int deleted = 0;
  class Rearming : public FakeSession {
   public:
    using FakeSession::FakeSession;
    WorkerThread* worker = nullptr;
    void OnTimer(int64_t id, int64_t now) override {
      FakeSession::OnTimer(id, now);
      worker->AddTimer(this, 0);
    }
  };
  auto* session = new Rearming(worker_, {1000000}, wall_, &deleted);
  session->worker = &worker_;
  worker_.AddTimer(session, 0);
  worker_.ProcessTimers(wall_ + 1);
  EXPECT_EQ(session->timers.size(), 1u);
  worker_.ProcessTimers(wall_ + 2);
  EXPECT_EQ(session->timers.size(), 2u);
}

TEST_F(WorkerThreadTest, ConditionsArePolledEveryTenMilliseconds) {
  static int deleted = 0;
  auto* session = new FakeSession(worker_, {1000000}, wall_, &deleted);
  static bool ready_now = true, ready_later = false;
  static int checks_now = 0, checks_later = 0, cancels = 0, destroyed = 0;
  const int64_t now_id =
      worker_.AddConditionChecker(session, std::make_unique<Checker>(&ready_now, &checks_now, &cancels, &destroyed));
  const int64_t later_id = worker_.AddConditionChecker(
      session, std::make_unique<Checker>(&ready_later, &checks_later, &cancels, &destroyed));
  EXPECT_EQ(now_id, 0);
  EXPECT_EQ(later_id, 1);

  worker_.CheckConditions(wall_);
  ASSERT_EQ(session->conditions.size(), 1u);
  EXPECT_EQ(session->conditions[0].first, now_id);
  EXPECT_EQ(destroyed, 1) << "a reported checker is destroyed";
  EXPECT_EQ(checks_later, 1);

  steady_ += 9ms;
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks_later, 1) << "within 10 ms of the last pass: not polled";
  steady_ += 1ms;
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks_later, 2);
  steady_ -= 1s;  // a steady clock that went back does not suppress a pass
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks_later, 3);
  EXPECT_EQ(session->conditions.size(), 1u);

  worker_.RemoveConditionChecker(now_id);  // already fired: nothing
  EXPECT_EQ(cancels, 0);
  worker_.RemoveConditionChecker(later_id);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(destroyed, 2);
  steady_ += 1s;
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks_later, 3);
}

// A checker that names a wake list, as the blocking reload does; ready is
// set by another thread in the loop test.
class WakeChecker : public IHighFrequencyConditionChecker {
 public:
  WakeChecker(std::shared_ptr<WakeList> list, std::atomic<bool>* ready, std::atomic<int>* checks)
      : list_(std::move(list)), ready_(ready), checks_(checks) {}
  bool Check(std::chrono::steady_clock::time_point) override {
    ++*checks_;
    return ready_->load();
  }
  std::shared_ptr<WakeList> GetWakeList() const override { return list_; }

 private:
  std::shared_ptr<WakeList> list_;
  std::atomic<bool>* ready_;
  std::atomic<int>* checks_;
};

// The producer's wake has the next pass check the conditions however soon
// after the last poll (the test's steady clock stands still, so only a wake
// can); the worker is in the list once however many of its checkers name
// it, and leaves it with the last of them.
TEST_F(WorkerThreadTest, WakeListHasConditionsCheckedAtTheNextPass) {
  static int deleted = 0;
  auto* session = new FakeSession(worker_, {1000000}, wall_, &deleted);
  auto list = std::make_shared<WakeList>();
  static std::atomic<bool> ready{false};
  static std::atomic<int> checks{0};
  const int64_t first = worker_.AddConditionChecker(session, std::make_unique<WakeChecker>(list, &ready, &checks));
  const int64_t second = worker_.AddConditionChecker(session, std::make_unique<WakeChecker>(list, &ready, &checks));
  EXPECT_EQ(worker_.IdleWaitMs(), 0) << "registered: what was published before is checked at once";
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(worker_.IdleWaitMs(), WorkerThread::kConditionPollMs);
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 2) << "not woken, within 10 ms: not polled";

  list->WakeAll();
  EXPECT_EQ(worker_.IdleWaitMs(), 0);
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 4) << "woken: checked";
  worker_.RemoveConditionChecker(first);
  list->WakeAll();
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 5) << "the other checker still holds the registration";
  worker_.RemoveConditionChecker(second);
  list->WakeAll();
  EXPECT_NE(worker_.IdleWaitMs(), 0) << "left the list with its last checker";

  // A reported checker leaves the list too; a new one joins again.
  worker_.AddConditionChecker(session, std::make_unique<WakeChecker>(list, &ready, &checks));
  ready = true;
  worker_.CheckConditions(wall_);
  ASSERT_EQ(session->conditions.size(), 1u);
  list->WakeAll();
  EXPECT_NE(worker_.IdleWaitMs(), 0);
}

// A wake-listed checker with a deadline is left alone by the poll until
// the deadline (only a wake changes it before); a polled-only one beside
// it keeps the poll walking.
TEST_F(WorkerThreadTest, PollSkipsWakeListedConditionsUntilTheirDeadline) {
  class DeadlineChecker final : public WakeChecker {
   public:
    DeadlineChecker(std::shared_ptr<WakeList> list, std::atomic<bool>* ready, std::atomic<int>* checks,
                    std::chrono::steady_clock::time_point deadline)
        : WakeChecker(std::move(list), ready, checks), deadline_(deadline) {}
    std::chrono::steady_clock::time_point GetPollFrom() const override { return deadline_; }

   private:
    std::chrono::steady_clock::time_point deadline_;
  };
  static int deleted = 0;
  auto* session = new FakeSession(worker_, {1000000}, wall_, &deleted);
  auto list = std::make_shared<WakeList>();
  static std::atomic<bool> ready{false};
  static std::atomic<int> checks{0};
  worker_.AddConditionChecker(session, std::make_unique<DeadlineChecker>(list, &ready, &checks, steady_ + 1s));
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 1) << "checked once registered";
  for (int i = 0; i < 5; ++i) {
    steady_ += 10ms;
    worker_.CheckConditions(wall_);
  }
  EXPECT_EQ(checks, 1) << "no wake, deadline ahead: not polled";
  list->WakeAll();
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 2) << "woken: checked";
  steady_ += 1s;
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 3) << "its deadline passed: polled";
  steady_ += 10ms;
  worker_.CheckConditions(wall_);
  EXPECT_EQ(checks, 4) << "past its deadline it is polled each time";

  // A checker without a deadline on the same list has every poll walk.
  static std::atomic<int> other_checks{0};
  auto* other = new FakeSession(worker_, {1000001}, wall_, &deleted);
  worker_.AddConditionChecker(other, std::make_unique<DeadlineChecker>(list, &ready, &other_checks, steady_ + 1h));
  worker_.AddConditionChecker(other, std::make_unique<WakeChecker>(list, &ready, &other_checks));
  for (int i = 0; i < 3; ++i) {
    steady_ += 10ms;
    worker_.CheckConditions(wall_);
  }
  EXPECT_EQ(other_checks, 3 * 2) << "the polled-only one has every poll walk, the other checked with it";
  ready = true;
  worker_.CheckConditions(wall_);
  steady_ += 10ms;
  worker_.CheckConditions(wall_);
  EXPECT_EQ(session->conditions.size(), 1u);
  EXPECT_EQ(other->conditions.size(), 2u);
}

// A pass that would sleep a minute ends when the list wakes the worker,
// and delivers the condition it made true; a worker destroyed with
// checkers still registered leaves the list it was in.
TEST_F(WorkerThreadTest, WakeListEndsASleepingPassWithTheResult) {
  static int deleted = 0;
  auto* session = new FakeSession(worker_, {1000000}, wall_, &deleted);
  auto list = std::make_shared<WakeList>();
  static std::atomic<bool> ready{false};
  static std::atomic<int> checks{0};
  worker_.AddConditionChecker(session, std::make_unique<WakeChecker>(list, &ready, &checks));
  ASSERT_TRUE(worker_.RunPass(0));  // the registration's own check
  ASSERT_TRUE(session->conditions.empty());
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    ready = true;
    list->WakeAll();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker_.RunPass(60000));
  // The wake may come before the wait: then one more pass takes it.
  if (session->conditions.empty()) {
    EXPECT_TRUE(worker_.RunPass(60000));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  producer.join();
  EXPECT_EQ(session->conditions.size(), 1u);

  {
    WorkerThread other(&server_, "work2", &queue_, WorkerSharedObjects());
    static int other_deleted = 0;
    auto* parked = new FakeSession(other, {1000001}, wall_, &other_deleted);
    ready = false;
    other.AddConditionChecker(parked, std::make_unique<WakeChecker>(list, &ready, &checks));
    other.DeleteAllSessions();
  }
  list->WakeAll();  // the sanitizer build sees a call into the gone worker
}

TEST_F(WorkerThreadTest, ThrowingConditionResultFinishesOnlyThatSession) {
  static int deleted = 0;
  auto* thrower = new FakeSession(worker_, {1000000}, wall_, &deleted);
  auto* other = new FakeSession(worker_, {1000001}, wall_, nullptr);
  thrower->throw_on_condition = true;
  static bool ready = true;
  static int checks = 0, cancels = 0, destroyed = 0;
  worker_.AddConditionChecker(thrower, std::make_unique<Checker>(&ready, &checks, &cancels, &destroyed));
  worker_.AddConditionChecker(other, std::make_unique<Checker>(&ready, &checks, &cancels, &destroyed));
  worker_.CheckConditions(wall_);
  EXPECT_EQ(deleted, 1) << "finished and deleted, the worker goes on";
  EXPECT_EQ(other->conditions.size(), 1u);
  EXPECT_EQ(destroyed, 2);
  EXPECT_TRUE(Logged("E: unknown exception while processing session="));
}

// Sessions woken together write their answers first; what each put off
// runs once all have, in their order, and a session deleted meanwhile is
// skipped. Outside a delivery nothing is put off.
TEST_F(WorkerThreadTest, DeferredCompletionsRunAfterEveryConditionResult) {
  static int deleted = 0;
  static std::vector<std::string> order;
  auto* first = new FakeSession(worker_, {1000000}, wall_, &deleted);
  auto* second = new FakeSession(worker_, {1000001}, wall_, &deleted);
  auto* third = new FakeSession(worker_, {1000002}, wall_, &deleted);
  EXPECT_FALSE(worker_.DeferAnswerCompletion(first));
  first->on_condition = [&] {
    order.push_back("result 1");
    EXPECT_TRUE(worker_.DeferAnswerCompletion(first));
  };
  second->on_condition = [&] {
    order.push_back("result 2");
    EXPECT_TRUE(worker_.DeferAnswerCompletion(second));
  };
  // The third ends the second's connection before it completed.
  third->on_condition = [&] {
    order.push_back("result 3");
    worker_.DeleteSession(second);
  };
  first->on_completion = [&] {
    order.push_back("complete 1");
    // Nothing is put off once the delivery is over.
    EXPECT_FALSE(worker_.DeferAnswerCompletion(first));
    first->Finish();
  };
  static bool ready = true;
  static int checks = 0, cancels = 0, destroyed = 0;
  for (FakeSession* session : {first, second, third}) {
    worker_.AddConditionChecker(session, std::make_unique<Checker>(&ready, &checks, &cancels, &destroyed));
  }
  worker_.CheckConditions(wall_);
  EXPECT_EQ(order, (std::vector<std::string>{"result 1", "result 2", "result 3", "complete 1"}));
  EXPECT_EQ(deleted, 2) << "the second by the third, the first once its completion finished it";
  EXPECT_EQ(third->completions, 0);
  EXPECT_EQ(destroyed, 3);
  // The next delivery starts with nothing put off.
  third->on_condition = nullptr;
  steady_ += 10ms;
  worker_.AddConditionChecker(third, std::make_unique<Checker>(&ready, &checks, &cancels, &destroyed));
  worker_.CheckConditions(wall_);
  EXPECT_EQ(third->completions, 0);
  EXPECT_EQ(third->conditions.size(), 2u);
}

TEST_F(WorkerThreadTest, SweepClosesAtExactlyTheTimeout) {
  LoadConfig("client_inactivity_timeout = 60\n");
  static int deleted_idle = 0, deleted_busy = 0, deleted_pair = 0, deleted_split = 0;
  const int64_t now = wall_ + 5;
  auto* idle = new FakeSession(worker_, {1000010}, now - 60, &deleted_idle);
  new FakeSession(worker_, {1000011}, now - 59, &deleted_busy);
  // Two adjacent descriptors, then two apart with another session between.
  new FakeSession(worker_, {1000020, 1000021}, now - 100, &deleted_pair);
  new FakeSession(worker_, {1000030, 1000032}, now - 61, &deleted_split);
  auto* between = new FakeSession(worker_, {1000031}, now, nullptr);

  worker_.CloseInactiveSessions(wall_ + 4);  // 4 s after the last sweep: none
  EXPECT_EQ(deleted_idle, 0);
  worker_.CloseInactiveSessions(now);
  EXPECT_EQ(deleted_idle, 1);
  EXPECT_EQ(deleted_busy, 0);
  EXPECT_EQ(deleted_pair, 1);
  EXPECT_EQ(deleted_split, 1);
  EXPECT_EQ(worker_.GetSessions().size(), 2u);
  EXPECT_EQ(worker_.GetSessions().at(1000031), between);
  EXPECT_EQ(CountLogged("V: closing inactive session="), 3u);
  std::ostringstream line;
  line << "V: closing inactive session=" << static_cast<void*>(idle) << " last activity time=" << now - 60
       << " current time=" << now << "\n";
  EXPECT_TRUE(Logged(line.str())) << Log();
}

TEST_F(WorkerThreadTest, ZeroTimeoutClosesEverySessionAtEachSweep) {
  LoadConfig("client_inactivity_timeout = 0\n");
  static int deleted = 0;
  new FakeSession(worker_, {1000010}, wall_ + 5, &deleted);
  worker_.CloseInactiveSessions(wall_ + 5);
  EXPECT_EQ(deleted, 1);
}

TEST_F(WorkerThreadTest, ExitDeletesMultiSocketSessionsOnce) {
  static int deleted_a = 0, deleted_b = 0;
  new FakeSession(worker_, {1000001, 1000005, 1000009}, wall_, &deleted_a);
  new FakeSession(worker_, {1000002}, wall_, &deleted_b);
  worker_.DeleteAllSessions();
  EXPECT_EQ(deleted_a, 1);
  EXPECT_EQ(deleted_b, 1);
  EXPECT_TRUE(worker_.GetSessions().empty());
}

TEST_F(WorkerThreadTest, LoopEndsSoonAfterTheExitRequest) {
  static int deleted = 0;
  new FakeSession(worker_, {1000001}, wall_, &deleted);
  ASSERT_TRUE(worker_.Start());
  std::this_thread::sleep_for(30ms);
  server_.Stop();
  EXPECT_TRUE(worker_.Join());
  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(Logged("D: exit requested"));
}

TEST_F(WorkerThreadTest, EventForUnknownSocketIsRemoved) {
  const int fd = AcceptedSocket();
  ASSERT_TRUE(worker_.GetSelector()->Add(fd, OS::kEventIn));
  worker_.OnSocketEvent(fd, OS::kEventIn, wall_);
  EXPECT_TRUE(Logged("E: invalid fd=" + std::to_string(fd) + " event=1 received from selector"));
  close(fd);
}

// The HTTP/2 side as the factory hook sees it: a session that adopts the
// connection, finishes the handshake, reads the client's preface and
// answers "pong".
class FakeHttp2Session : public ISession, public BaseSession {
 public:
  FakeHttp2Session(UpgradeToHttp2Context& context, WorkerThread& worker)
      : BaseSession(worker.GetSelector()),
        sessions_(&worker.GetSessions()),
        socket_(context.socket, "h2", context.context, context.ssl, context.cache, context.last_error) {
    socket_.AttachExData();
    socket_.SetReadPending(context.read_pending);
    if (context.has_bytes) received = context.bytes;
    ++created;
    // The preface may have come with the handshake's last flight and been
    // read by the HTTP/1.x side: nothing more arrives to wake this session,
    // so it answers now.
    MaybeAnswer();
  }
  ~FakeHttp2Session() override {
    RemoveSocket(socket_);
    sessions_->erase(socket_.GetDescriptor());
    socket_.Close();
  }
  bool IsFinished() const override { return finished_; }
  void ProcessEvent(int, uint32_t events, int64_t) override {
    if (events & OS::kEventConnClosed) {
      finished_ = true;
      return;
    }
    char bytes[256];
    int status = kIoDone;
    const int count = Recv(socket_, bytes, sizeof(bytes), status);
    if (count > 0) received.append(bytes, static_cast<size_t>(count));
    if (status == kIoError) finished_ = true;
    MaybeAnswer();
  }
  void MaybeAnswer() {
    if (received.size() < kPreface.size() || answered_) return;
    answered_ = true;
    int status = kIoDone;
    Send(socket_, "pong\n", 5, status);
    socket_.Shutdown();
  }
  void Finish() override { finished_ = true; }
  int64_t GetLastActivityTime() const override { return INT64_MAX / 2; }

  static inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static inline std::string received;
  static inline int created = 0;

 private:
  SessionTable* sessions_;
  PeerSocket socket_;
  bool finished_ = false;
  bool answered_ = false;
};

ISession* MakeFakeHttp2Session(int64_t, UpgradeToHttp2Context& context, WorkerThread& worker) {
  return new FakeHttp2Session(context, worker);
}

TEST_F(WorkerThreadTest, TlsClientThatChoseH2IsHandedOver) {
  SslContextCache contexts;
  ASSERT_TRUE(LoadTls(contexts, "ssl_http2_enabled = true\n"));
  WorkerThread worker(&server_, "work2", &queue_, WorkerSharedObjects(), &contexts);
  SetHttp2SessionFactory(&MakeFakeHttp2Session);

  uint16_t listen_port = 0;
  const int listener = LoopbackListener(listen_port);
  ASSERT_GE(listener, 0);
  const std::string port = std::to_string(listen_port);
  const std::string out = dir_.File("client.out");
  test::ChildProcess client("/bin/sh", {"-c", "printf 'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n' | "
                                             "openssl s_client -quiet -alpn h2 -connect 127.0.0.1:" + port +
                                             " >" + out + " 2>/dev/null"});
  int fd = -1;
  ASSERT_TRUE(test::WaitFor([&] { return (fd = AcceptSocket(listener, nullptr, nullptr)) >= 0; }, 20s));
  // Counted as the listener counts it: the place goes with the connection
  // to the HTTP/2 session and is given back when that ends.
  AcceptedClient accepted;
  ASSERT_TRUE(QueueCounted(fd, true, accepted));
  ConnectionCounts& counts = server_.GetConnectionCounts();
  ASSERT_TRUE(test::WaitFor([&] {
    worker.RunPass(10);
    return FakeHttp2Session::created == 1;
  }, 20s)) << Log();
  // Deleted at the earliest in a later pass, when the client closes.
  EXPECT_EQ(counts.Count(accepted.address), 1u);
  ASSERT_TRUE(test::WaitFor([&] {
    worker.RunPass(10);
    return FakeHttp2Session::received.size() >= FakeHttp2Session::kPreface.size() && worker.GetSessions().empty();
  }, 20s)) << Log();
  EXPECT_EQ(counts.Count(accepted.address), 0u);
  EXPECT_EQ(FakeHttp2Session::created, 1);
  EXPECT_EQ(FakeHttp2Session::received, FakeHttp2Session::kPreface);
  EXPECT_EQ(client.Wait(10s), 0);
  EXPECT_EQ(test::ReadFile(out), "pong\n") << "the connection and its TLS state lived on";
  EXPECT_TRUE(Logged("D: delete session=")) << "the HTTP/1.x session is gone";
  SetHttp2SessionFactory(nullptr);
  close(listener);
}

}  // namespace

// An idle worker sleeps until the next wall-clock second; only registered
// condition checkers (or a full table) keep it at 10 ms.
TEST_F(WorkerThreadTest, IdleWaitIsTenMillisecondsOnlyWhileConditionsAreRegistered) {
  const auto idle_until_next_second = [this] {
    // Within the last few ms of a second the wait is short anyway: ask
    // again.
    return test::WaitFor([this] { return worker_.IdleWaitMs() > WorkerThread::kConditionPollMs; });
  };
  EXPECT_TRUE(idle_until_next_second());
  EXPECT_LE(worker_.IdleWaitMs(), 1000 + kSecondTurnMarginMs);
  static int deleted = 0;
  auto* session = new FakeSession(worker_, {1000000}, wall_, &deleted);
  static bool ready = false;
  static int checks = 0, cancels = 0, destroyed = 0;
  const int64_t id = worker_.AddConditionChecker(session, std::make_unique<Checker>(&ready, &checks, &cancels, &destroyed));
  EXPECT_EQ(worker_.IdleWaitMs(), WorkerThread::kConditionPollMs);
  worker_.RemoveConditionChecker(id);
  EXPECT_TRUE(idle_until_next_second());
}

// What other threads queue for the worker ends a pass that would sleep a
// minute, each in turn (a wake that stayed marked as pending would leave
// the later ones asleep); the exit ends the loop.
TEST_F(WorkerThreadTest, ProducersSlotsWakeASleepingPass) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"cache item", [this] { worker_.OnCacheItemUpdated("/vod/a.mp4"); }},
      {"stream chunk", [this] { worker_.StreamChunkAdded(5, "live/s"); }},
      {"stream gone", [this] { worker_.StreamUnregistered(6, "live/s"); }},
      {"ad playlist", [this] { worker_.OnAdvertisingPlaylistStateChanged("p1"); }},
      {"ad content", [this] { worker_.OnAdvertisingContentLoaded("c1"); }},
      {"ad request", [this] { worker_.OnAdvertisingTransmuxerRequestCompleted(3); }},
      {"ad rules", [this] { worker_.OnAdvertisingRulesRequestCompleted(4); }},
      {"auth answer", [this] { worker_.OnAuthFail(9, 403, ""); }},
      {"direct wake", [this] { worker_.Wake(); }},
  };
  ASSERT_TRUE(worker_.RunPass(0));  // whatever the set-up queued
  for (const Case& c : cases) {
    std::thread producer([&] {
      std::this_thread::sleep_for(20ms);
      c.call();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker_.RunPass(60000)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.name;
    producer.join();
  }
  std::thread stopper([this] {
    std::this_thread::sleep_for(20ms);
    server_.Stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker_.RunPass(60000)) << "the exit";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  stopper.join();
  EXPECT_TRUE(Logged("D: exit requested"));
}

namespace {

const std::string kOptionsRequest = "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n";

bool ParkedUnder(WorkerThread& worker, int fd) {
  const auto entry = worker.GetSessions().find(fd);
  return entry != worker.GetSessions().end() && dynamic_cast<IdleClientConnection*>(entry->second) != nullptr;
}

// Writes text to peer (non-blocking) and runs the worker's passes until
// `answers` whole answers without body came back; their bytes, or what
// came when the wait ran out.
std::string Exchange(WorkerThread& worker, int peer, const std::string& text, int answers) {
  EXPECT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string received;
  test::WaitFor([&] {
    worker.RunPass(10);
    char bytes[4096];
    ssize_t count;
    while ((count = recv(peer, bytes, sizeof(bytes), MSG_DONTWAIT)) > 0) received.append(bytes, size_t(count));
    return static_cast<int>(test::CountOccurrences(received, "\r\n\r\n")) >= answers;
  }, 20s);
  return received;
}

}  // namespace

// Between two requests a plain persistent connection is held by the small
// stand-in, and so is a new one before its first bytes; a request that
// arrives resumes a session (a spare one), whole, in pieces or pipelined.
TEST_F(WorkerThreadTest, PlainKeepAliveConnectionParksBetweenRequests) {
  const int fd = AcceptedSocket();
  const int peer = peers_.back();
  ASSERT_TRUE(queue_.Push(fd, false));
  worker_.TakeNewClients(wall_);
  EXPECT_TRUE(ParkedUnder(worker_, fd)) << "a new connection holds no session";

  std::string answer = Exchange(worker_, peer, kOptionsRequest, 1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: Keep-Alive"), std::string::npos) << answer;
  EXPECT_TRUE(ParkedUnder(worker_, fd));
  EXPECT_EQ(worker_.GetSpareClientSessions(), 1u);

  answer = Exchange(worker_, peer, kOptionsRequest + kOptionsRequest, 2);
  EXPECT_EQ(test::CountOccurrences(answer, "HTTP/1.1 200 OK\r\n"), 2u) << "pipelined: " << answer;
  EXPECT_TRUE(ParkedUnder(worker_, fd));

  // Half a request: its session holds the bytes and stays.
  ASSERT_EQ(send(peer, kOptionsRequest.data(), 10, MSG_NOSIGNAL), 10);
  ASSERT_TRUE(test::WaitFor([&] {
    worker_.RunPass(10);
    return !ParkedUnder(worker_, fd) && worker_.GetSessions().count(fd) == 1;
  }, 20s));
  for (int i = 0; i < 3; ++i) worker_.RunPass(10);
  EXPECT_FALSE(ParkedUnder(worker_, fd));
  answer = Exchange(worker_, peer, kOptionsRequest.substr(10), 1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(ParkedUnder(worker_, fd));
  EXPECT_EQ(worker_.GetSpareClientSessions(), 1u) << "one session served every request";

  // The client leaves: the connection is closed and gone from the table.
  shutdown(peer, SHUT_WR);
  EXPECT_TRUE(test::WaitFor([&] {
    worker_.RunPass(10);
    return worker_.GetSessions().empty();
  }, 20s)) << Log();
  char byte;
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0) << "closed by the server";
}

// A parked connection idles out by the inactivity timeout as a session
// does, and its place for its address is given back.
TEST_F(WorkerThreadTest, SweepClosesAParkedConnectionAtTheTimeout) {
  const int fd = AcceptedSocket();
  const int peer = peers_.back();
  AcceptedClient accepted;
  ASSERT_TRUE(QueueCounted(fd, false, accepted));
  ConnectionCounts& counts = server_.GetConnectionCounts();
  worker_.TakeNewClients(wall_);
  const std::string answer = Exchange(worker_, peer, kOptionsRequest, 1);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  ASSERT_TRUE(ParkedUnder(worker_, fd));
  const int64_t timeout = GetConfig().GetClientInactivityTimeout();
  // The selector stamps events with its own clock.
  wall_ = worker_.GetSessions().at(fd)->GetLastActivityTime() + timeout - 1;
  worker_.CloseInactiveSessions(wall_);
  EXPECT_TRUE(ParkedUnder(worker_, fd));
  EXPECT_EQ(counts.Count(accepted.address), 1u);
  wall_ += 5;
  worker_.CloseInactiveSessions(wall_);
  EXPECT_EQ(worker_.GetSessions().count(fd), 0u);
  EXPECT_EQ(counts.Count(accepted.address), 0u);
  char byte;
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0) << "closed by the server";
}

// A TLS connection's state moves with it into the stand-in and back: the
// second request, sent only once the connection is parked, is read and
// answered over the same TLS connection.
TEST_F(WorkerThreadTest, TlsKeepAliveConnectionResumesAfterParking) {
  SslContextCache contexts;
  ASSERT_TRUE(LoadTls(contexts, ""));
  WorkerThread worker(&server_, "work2", &queue_, WorkerSharedObjects(), &contexts);

  uint16_t port = 0;
  const int listener = LoopbackListener(port);
  ASSERT_GE(listener, 0);
  const std::string go = dir_.File("go"), out = dir_.File("client.out");
  // Asks, reads the whole answer, waits for the go file, asks again.
  const std::string script =
      "import os, socket, ssl, sys, time\n"
      "context = ssl.create_default_context()\n"
      "context.check_hostname = False\n"
      "context.verify_mode = ssl.CERT_NONE\n"
      "s = context.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20))\n"
      "def ask():\n"
      "    s.sendall(b'OPTIONS * HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n')\n"
      "    data = b''\n"
      "    while b'\\r\\n\\r\\n' not in data:\n"
      "        chunk = s.recv(4096)\n"
      "        if not chunk: break\n"
      "        data += chunk\n"
      "    return data\n"
      "first = ask()\n"
      "deadline = time.time() + 20\n"
      "while not os.path.exists(sys.argv[2]) and time.time() < deadline: time.sleep(0.01)\n"
      "second = ask()\n"
      "open(sys.argv[3], 'wb').write(first + b'--\\n' + second)\n";
  const std::string script_path = dir_.File("client.py");
  {
    std::ofstream file(script_path);
    file << script;
  }
  test::ChildProcess client("/usr/bin/python3",
                            {script_path, std::to_string(port), go, out});
  int fd = -1;
  ASSERT_TRUE(test::WaitFor([&] { return (fd = AcceptSocket(listener, nullptr, nullptr)) >= 0; }, 20s));
  ASSERT_TRUE(queue_.Push(fd, true));
  ASSERT_TRUE(test::WaitFor([&] {
    worker.RunPass(10);
    return ParkedUnder(worker, fd);
  }, 20s)) << Log();
  { std::ofstream flag(go); }
  ASSERT_TRUE(test::WaitFor([&] {
    worker.RunPass(10);
    return worker.GetSessions().empty();
  }, 20s)) << Log();
  EXPECT_EQ(client.Wait(10s), 0);
  const std::string both = test::ReadFile(out);
  const size_t split = both.find("--\n");
  ASSERT_NE(split, std::string::npos) << both;
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
  EXPECT_EQ(both.compare(split + 3, 17, "HTTP/1.1 200 OK\r\n"), 0) << both;
  close(listener);
}

// Sessions busy at once all park when their answers are out: the worker
// keeps a bounded number as spares and deletes the rest, and every
// connection is served again afterwards.
TEST_F(WorkerThreadTest, ParkedSessionsBeyondTheSparesAreDeleted) {
  const size_t count = WorkerThread::kSpareClientSessions + 4;
  std::vector<std::pair<int, int>> connections;
  for (size_t i = 0; i < count; ++i) {
    const int fd = AcceptedSocket();
    connections.emplace_back(fd, peers_.back());
    ASSERT_TRUE(queue_.Push(fd, false));
  }
  worker_.TakeNewClients(wall_);
  // Half a request on each: every connection holds a session of its own.
  for (const auto& [fd, peer] : connections) ASSERT_EQ(send(peer, kOptionsRequest.data(), 10, MSG_NOSIGNAL), 10);
  ASSERT_TRUE(test::WaitFor([&] {
    worker_.RunPass(10);
    return std::none_of(connections.begin(), connections.end(),
                        [&](const auto& c) { return ParkedUnder(worker_, c.first); });
  }, 20s));
  for (int round = 0; round < 2; ++round) {
    for (const auto& [fd, peer] : connections) {
      const std::string text = round == 0 ? kOptionsRequest.substr(10) : kOptionsRequest;
      const std::string answer = Exchange(worker_, peer, text, 1);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "round " << round << ": " << answer;
      EXPECT_TRUE(ParkedUnder(worker_, fd));
    }
    // The second round takes a spare and gives it back for each request.
    EXPECT_EQ(worker_.GetSpareClientSessions(), WorkerThread::kSpareClientSessions) << "round " << round;
  }
}

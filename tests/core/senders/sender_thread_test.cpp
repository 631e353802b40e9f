// The sender-thread loop on a fake selector and clocks: pacing, the periodic
// checks, accepting from the queue, the ways a session ends, exceptions at
// the session boundary, and the advertising reports and timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/senders/sender_thread.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "support/main_log.h"
#include "sender_thread_fakes.h"

namespace {

using namespace sendertest;
using Ints = std::vector<int>;
using Texts = std::vector<std::string>;

class SenderThreadTest : public SenderThreadFixture {
 protected:
  std::string Log() const { return log_.Text(); }
  test::MainLog log_;
};

Script Playing() {
  Script script;
  script.playing = true;
  script.has_data = true;
  return script;
}

TEST_F(SenderThreadTest, WaitTimeoutFollowsSessionsAndMoreData) {
  MakeThread();
  std::shared_ptr<Script> session;
  RunPasses(6, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 1) session = Push(7);
    if (pass == 2) *session = Playing();  // the send step after this wait finds data
    if (pass == 3) session->playing = false;
    if (pass == 4) {
      // A playing session that is not waiting for room after an event may
      // have more to send.
      session->playing = true;
      session->has_data = false;
      handler->OnSocketEvent(7, OS::kEventIn, kStart);
    }
  });
  EXPECT_EQ(selector_->timeouts, (Ints{250, 100, 20, 100, 20, 100}));
  EXPECT_EQ(session->processed, 1);
}

TEST_F(SenderThreadTest, WriteArmedSessionsGetNoSendStepAndSetNoMoreData) {
  MakeThread();
  std::shared_ptr<Script> session = Push(7, Playing());
  session->write_armed = true;
  RunPasses(4, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 2) handler->OnSocketEvent(7, OS::kEventOut, kStart);
  });
  EXPECT_EQ(session->processed, 0);
  EXPECT_EQ(selector_->timeouts, (Ints{100, 100, 100, 100}));
  EXPECT_EQ(session->calls, (Texts{"event 4 0"}));
}

TEST_F(SenderThreadTest, SendStepIsHeldBackOnlyWithinItsPace) {
  MakeThread();
  const int64_t start = local_us_;
  std::shared_ptr<Script> session = Push(7, Playing());
  // The local clock seen by the send step of each pass (ms after start),
  // and how many steps ran before each pass.
  const std::vector<int64_t> clock_ms = {50, 100, 110, 190, 90, 110, 110};
  std::vector<int> processed_before;
  RunPasses(7, [&](OS::ISelectorEventHandler*, int pass) {
    processed_before.push_back(session->processed);
    local_us_ = start + clock_ms[pass - 1] * 1000;
  });
  // 50: held (< 100); 100: runs, more data; 110: held (< 20); 190: held
  // (90 < 100 since the step at 100); 90: the clock went back, runs; 110:
  // 20 ms, runs; 110 again: no time passed, runs.
  EXPECT_EQ(processed_before, (Ints{0, 0, 1, 1, 1, 2, 3}));
  EXPECT_EQ(session->processed, 4);
  EXPECT_EQ(selector_->timeouts, (Ints{100, 100, 20, 100, 100, 20, 20}));
}

// What a store costs and what it starts: no write while the thread has no
// sessions, one write however many items until a pass takes it, a pass
// held back to the wake pace and then run, another pass only while a
// session has data ready, and otherwise the long sleep (no polling passes
// that find nothing).
TEST_F(SenderThreadTest, StoredItemsWakeTheThreadOncePerPass) {
  MakeThread(100, nullptr, true);
  ASSERT_TRUE(thread_->HasItemWakes());
  ASSERT_FALSE(selector_->added.empty());
  const int wake_fd = selector_->added.front();
  // The writes waiting on the wake descriptor, taken (0 when none).
  auto take_writes = [wake_fd] {
    uint64_t count = 0;
    return read(wake_fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count)) ? count : 0;
  };
  std::shared_ptr<Script> session;
  std::vector<uint64_t> writes;
  RunPasses(7, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 1) {
      LiveItemWakers().WakeAll();
      writes.push_back(take_writes());
      Script waiting;
      waiting.playing = true;
      session = Push(7, waiting);
      local_us_ += 150000;
    }
    if (pass == 2) local_us_ += 150000;  // the first pass with the session arms the wakes
    if (pass == 3) {
      LiveItemWakers().WakeAll();
      LiveItemWakers().WakeAll();
      writes.push_back(take_writes());
      handler->OnSocketEvent(wake_fd, OS::kEventIn, kStart);
      session->has_data = true;
      local_us_ += 4000;  // within the wake pace: held back
    }
    if (pass == 4) local_us_ += 6000;
    if (pass == 5) {
      session->has_data = false;
      local_us_ += 20000;
    }
    if (pass == 6) {
      writes.push_back(take_writes());
      local_us_ += 300000;
    }
  });
  EXPECT_EQ(writes, (std::vector<uint64_t>{0, 1, 0}));
  EXPECT_EQ(selector_->timeouts, (Ints{250, 100, 250, 6, 20, 250, 250}));
  EXPECT_EQ(session->processed, 1);
}

// A player waiting on a stream that never stores an item (an on-demand
// pull whose source fails before sending anything) gets no wake of its
// own: the thread's sleep stays bounded, so its wait check still runs
// within a quarter second of every second, whether the thread sleeps
// undisturbed or other streams' stores wake it all the time, and the
// session the check ends goes at once. Time passes here as the thread's
// own waits let it: each wait lasts its whole timeout unless a store of
// another stream comes first.
TEST_F(SenderThreadTest, ASessionWaitingOnAStreamThatNeverStoresGetsItsWaitChecksOnTime) {
  MakeThread(100, nullptr, true);
  ASSERT_TRUE(thread_->HasItemWakes());
  const int wake_fd = selector_->added.front();
  const int64_t local_start = local_us_;
  Script waiting;
  waiting.playing = true;
  std::shared_ptr<Script> session = Push(7, waiting);
  // Other streams store an item every 40 ms from 3 s to 6 s; the session's
  // check asks for its end from 6.1 s on.
  constexpr int64_t kStoresFromMs = 3000;
  constexpr int64_t kStoresUntilMs = 6000;
  constexpr int64_t kEndAskedMs = 6100;
  constexpr int64_t kStoreEveryMs = 40;
  int64_t now_ms = 0;
  int seen_checks = 0;
  std::vector<int64_t> check_ms;
  int64_t destroyed_ms = -1;
  int longest_wait = 0;
  RunPasses(100000, [&](OS::ISelectorEventHandler* handler, int) {
    // The checks the loop ran before this wait ran at the current time.
    for (; seen_checks < session->wait_checks; ++seen_checks) check_ms.push_back(now_ms);
    if (session->destroyed && destroyed_ms < 0) destroyed_ms = now_ms;
    const int timeout = selector_->timeouts.back();
    longest_wait = std::max(longest_wait, timeout);
    int64_t until = now_ms + timeout;
    bool store = false;
    if (now_ms >= kStoresFromMs - kStoreEveryMs && now_ms < kStoresUntilMs) {
      const int64_t next_store = (now_ms / kStoreEveryMs + 1) * kStoreEveryMs;
      if (next_store <= until) {
        until = next_store;
        store = true;
      }
    }
    now_ms = until;
    local_us_ = local_start + now_ms * 1000;
    clock_.now = kStart + now_ms / 1000;
    if (store) {
      LiveItemWakers().WakeAll();
      handler->OnSocketEvent(wake_fd, OS::kEventIn, clock_.now);
    }
    if (now_ms >= kEndAskedMs) session->wait_result = true;
    if (destroyed_ms >= 0 || now_ms > 10000) server_.Stop();
  });
  EXPECT_LE(longest_wait, SenderThreadBase::kWaitForItemsMs);
  EXPECT_EQ(session->processed, 0);
  // One check per second reached, each soon after it: 1 s to 6 s, and the
  // one at 7 s that ends the session.
  ASSERT_EQ(check_ms.size(), 7u) << ::testing::PrintToString(check_ms);
  for (size_t i = 0; i < check_ms.size(); ++i) {
    EXPECT_GE(check_ms[i], static_cast<int64_t>(i + 1) * 1000) << i;
    EXPECT_LE(check_ms[i], static_cast<int64_t>(i + 1) * 1000 + SenderThreadBase::kWaitForItemsMs) << i;
  }
  EXPECT_EQ(destroyed_ms, check_ms.back());
}

TEST_F(SenderThreadTest, IdleChecksRunMoreThanTenSecondsApart) {
  MakeThread();
  std::shared_ptr<Script> session = Push(7);
  // The seconds clock of the next pass (after start), and idle ticks seen.
  const std::vector<int64_t> next = {10, 11, 21, 22, 21, 21};
  std::vector<int> ticks;
  RunPasses(6, [&](OS::ISelectorEventHandler*, int pass) {
    ticks.push_back(session->timer_ticks);
    clock_.now = kStart + next[pass - 1];
  });
  // 0: no; 10: no; 11: yes; 21: no; 22: yes; 21: back, yes.
  EXPECT_EQ(ticks, (Ints{0, 0, 1, 1, 2, 3}));
  EXPECT_EQ(session->timer_ticks, 3);
}

// A session waiting on a stream that will not come must not wait for the
// idle tick to be answered.
TEST_F(SenderThreadTest, WaitChecksRunEverySecondAndEndTheSessionThatAsks) {
  MakeThread();
  std::shared_ptr<Script> session = Push(7);
  const std::vector<int64_t> next = {0, 1, 1, 2, 5, 4, 4};
  std::vector<int> checks;
  std::vector<bool> destroyed;
  RunPasses(7, [&](OS::ISelectorEventHandler*, int pass) {
    checks.push_back(session->wait_checks);
    destroyed.push_back(session->destroyed);
    clock_.now = kStart + next[pass - 1];
    if (pass == 6) session->wait_result = true;
  });
  // 0: no; 0: no; 1: yes; 1: no; 2: yes; 5: yes; 4: back, yes, and it ends.
  EXPECT_EQ(checks, (Ints{0, 0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(destroyed, (std::vector<bool>{false, false, false, false, false, false, true}));
  EXPECT_EQ(session->timer_ticks, 0);
}

class SenderThreadSessionsTest : public SenderThreadTest {
 protected:
  // A viewer session of the registry, deleted later through the
  // management interface.
  uint32_t OpenViewer() {
    int32_t status = 0;
    const uint32_t id =
        sessions_.OpenSession(8, "10.0.0.1", "h", "/live/s1", "UA", "", "", status, "", false, nullptr, false);
    EXPECT_NE(id, 0u);
    return id;
  }
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
};

TEST_F(SenderThreadSessionsTest, TerminatedSessionsGoAtChecksMoreThanFiveSecondsApart) {
  MakeThread(100, &sessions_);
  Script first;
  first.session_id = OpenViewer();
  Script second;
  second.session_id = OpenViewer();
  std::shared_ptr<Script> a = Push(7, first);
  std::shared_ptr<Script> b = Push(8, second);
  const std::vector<int64_t> next = {3, 5, 6, 9, 11, 12};
  std::vector<int> destroyed;  // a + 2 * b, before each pass
  RunPasses(7, [&](OS::ISelectorEventHandler*, int pass) {
    destroyed.push_back(a->destroyed + 2 * b->destroyed);
    if (pass == 1) sessions_.DeleteSessions({first.session_id});
    if (pass == 4) sessions_.DeleteSessions({second.session_id});
    if (pass <= 6) clock_.now = kStart + next[pass - 1];
  });
  // Checks at 0 and 6: a goes at 6; the next check is at 12, b goes then.
  EXPECT_EQ(destroyed, (Ints{0, 0, 0, 1, 1, 1, 3}));
  EXPECT_TRUE(b->destroyed);
}

TEST_F(SenderThreadTest, DenyWalkRunsOnlyWithClientIdsAndMoreThanFiveSecondsApart) {
  FakeDenyList deny;
  server_.SetClientDenyList(&deny);
  MakeThread();
  Push(7);  // no client id
  std::shared_ptr<Script> client;
  const std::vector<int64_t> next = {100, 200, 205, 206, 211, 212};
  std::vector<size_t> asked;
  RunPasses(7, [&](OS::ISelectorEventHandler*, int pass) {
    asked.push_back(deny.asked.size());
    if (pass == 3) {
      Script script;
      script.client_id = "c";
      client = Push(8, script);
    }
    if (pass == 5) deny.denied.insert("c");
    if (pass <= 6) clock_.now = kStart + next[pass - 1];
  });
  // Without a client id nothing is asked and the check time follows the
  // clock: the session arriving at 205 is first asked at 206, then at 212.
  EXPECT_EQ(asked, (std::vector<size_t>{0, 0, 0, 0, 1, 1, 2}));
  EXPECT_TRUE(client->destroyed);
  EXPECT_EQ(deny.asked, (Texts{"c", "c"}));
}

TEST_F(SenderThreadSessionsTest, ClockGoingBackRunsEveryCheckInTheNextPass) {
  FakeDenyList deny;
  server_.SetClientDenyList(&deny);
  MakeThread(100, &sessions_);
  std::shared_ptr<Script> idle = Push(7);
  Script denied;
  denied.client_id = "c";
  std::shared_ptr<Script> client = Push(8, denied);
  Script terminated;
  terminated.session_id = OpenViewer();
  std::shared_ptr<Script> viewer = Push(9, terminated);
  RunPasses(3, [&](OS::ISelectorEventHandler*, int pass) {
    if (pass == 1) {
      EXPECT_EQ(idle->timer_ticks, 0);
      EXPECT_TRUE(deny.asked.empty());
      deny.denied.insert("c");
      sessions_.DeleteSessions({terminated.session_id});
      clock_.now = kStart - 1;
    }
    if (pass == 2) {
      EXPECT_EQ(idle->timer_ticks, 1);
      EXPECT_TRUE(client->destroyed);
      EXPECT_TRUE(viewer->destroyed);
      EXPECT_FALSE(idle->destroyed);
    }
  });
}

TEST(SessionContextQueueTest, RefusesNegativeSocketsAndAFullQueue) {
  SessionContextQueue<FakeContext> queue(2);
  EXPECT_EQ(queue.Pop().socket, -1);
  EXPECT_FALSE(queue.Push(FakeContext{-1, nullptr}));
  EXPECT_FALSE(queue.Push(FakeContext{-5, nullptr}));
  EXPECT_TRUE(queue.Push(FakeContext{0, nullptr}));
  EXPECT_TRUE(queue.Push(FakeContext{9, nullptr}));
  EXPECT_FALSE(queue.Push(FakeContext{10, nullptr}));
  EXPECT_EQ(queue.Pop().socket, 0);
  EXPECT_EQ(queue.Pop().socket, 9);
  EXPECT_EQ(queue.Pop().socket, -1);
}

TEST_F(SenderThreadTest, ThreadAtItsMaximumLeavesContextsToTheOthers) {
  MakeThread(2);
  std::vector<std::shared_ptr<Script>> scripts;
  for (int fd = 0; fd < 5; ++fd) scripts.push_back(Push(fd));
  RunPasses(2, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 1) {
      EXPECT_EQ(thread_->GetSessionCount(), 2u);
      EXPECT_EQ(queue_.Size(), 3u);
      // One ends: the next pass takes one more.
      scripts[0]->closed = true;
      handler->OnSocketEvent(0, OS::kEventConnClosed, kStart);
    }
    if (pass == 2) {
      EXPECT_EQ(thread_->GetSessionCount(), 2u);
      EXPECT_EQ(queue_.Size(), 2u);
    }
  });

  // A second thread of the pool takes the rest.
  Server other;
  auto selector = std::make_unique<FakeSelector>();
  FakeSelector* raw = selector.get();
  SenderThreadHooks hooks;
  hooks.selector = std::move(selector);
  FakeSenderThread second(&other, "snd2", &clock_, queue_, nullptr, 2, nullptr, std::move(hooks));
  raw->on_wait = [&](OS::ISelectorEventHandler*, int) {
    EXPECT_EQ(second.GetSessionCount(), 2u);
    other.Stop();
  };
  second.Run();
  EXPECT_EQ(queue_.Size(), 0u);
  EXPECT_TRUE(scripts[3]->created);
  EXPECT_TRUE(scripts[4]->created);
}

TEST_F(SenderThreadSessionsTest, EverySessionEndAndTheExit) {
  FakeDenyList deny;
  server_.SetClientDenyList(&deny);
  MakeThread(100, &sessions_);
  std::shared_ptr<Script> closed = Push(3);
  Script failing = Playing();
  failing.process_result = false;
  std::shared_ptr<Script> process_false = Push(4, failing);
  Script idle;
  idle.timer_result = true;
  std::shared_ptr<Script> idle_close = Push(5, idle);
  Script terminated;
  terminated.session_id = OpenViewer();
  std::shared_ptr<Script> viewer = Push(6, terminated);
  Script denied;
  denied.client_id = "bad";
  std::shared_ptr<Script> client = Push(7, denied);
  std::shared_ptr<Script> survivor = Push(8);

  RunPasses(3, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 1) {
      handler->OnSocketEvent(99, OS::kEventIn, kStart);
      closed->closed = true;
      handler->OnSocketEvent(3, OS::kEventConnClosed, kStart + 1);
      EXPECT_TRUE(closed->destroyed);
      sessions_.DeleteSessions({terminated.session_id});
      deny.denied.insert("bad");
      clock_.now = kStart + 11;
    }
    if (pass == 2) {
      EXPECT_TRUE(process_false->destroyed);
      EXPECT_TRUE(idle_close->destroyed);
      EXPECT_TRUE(viewer->destroyed);
      EXPECT_TRUE(client->destroyed);
      EXPECT_FALSE(survivor->destroyed);
      EXPECT_EQ(thread_->GetSessionCount(), 1u);
    }
  });
  EXPECT_TRUE(survivor->destroyed);
  EXPECT_EQ(thread_->GetSessionCount(), 0u);
  EXPECT_EQ(closed->calls, (Texts{"event 8192 1"}));
  const std::string log = Log();
  EXPECT_NE(log.find("E: unknown socket event: [99]:1"), std::string::npos) << log;
  const size_t started = log.find("D: started");
  const size_t exit = log.find("D: exit requested");
  const size_t stopped = log.find("D: stopped");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(exit, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, exit);
  EXPECT_LT(exit, stopped);
}

TEST_F(SenderThreadTest, AnExceptionEndsOnlyItsSession) {
  MakeThread();
  Script throwing;
  throwing.throw_in_constructor = true;
  std::shared_ptr<Script> constructor = Push(3, throwing);
  throwing = Script();
  throwing.throw_in_event = true;
  std::shared_ptr<Script> event = Push(4, throwing);
  throwing = Playing();
  throwing.throw_in_process = true;
  std::shared_ptr<Script> process = Push(5, throwing);
  std::shared_ptr<Script> other = Push(6, Playing());
  RunPasses(3, [&](OS::ISelectorEventHandler* handler, int pass) {
    if (pass == 1) {
      EXPECT_FALSE(constructor->created);
      EXPECT_EQ(thread_->GetSessionCount(), 3u);
      handler->OnSocketEvent(4, OS::kEventIn, kStart);
      EXPECT_TRUE(event->destroyed);
    }
    if (pass == 2) {
      EXPECT_TRUE(process->destroyed);
      EXPECT_FALSE(other->destroyed);
    }
  });
  EXPECT_GE(other->processed, 2);
  const std::string log = Log();
  for (const char* line : {"session s=3 failed: constructor", "session s=4 failed: event",
                           "session s=5 failed: process"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// ---- Advertising ----

TEST_F(SenderThreadTest, ContentReportsReachTheWaitingClientsFromOneRegistration) {
  MakeThread();
  Texts calls;
  FakeAdClient a("a", &calls), b("b", &calls), c("c", &calls);
  EXPECT_TRUE(thread_->AddContentObserver("k1", &a));
  EXPECT_TRUE(thread_->AddContentObserver("k1", &b));
  EXPECT_FALSE(thread_->AddContentObserver("k1", &a));
  EXPECT_EQ(registry_.calls, (Texts{"+c k1"}));
  ASSERT_EQ(registry_.content["k1"].size(), 1u);
  IAdvertisingContentObserver* observer = *registry_.content["k1"].begin();

  RunPasses(4, [&](OS::ISelectorEventHandler*, int pass) {
    if (pass == 1) {
      // Nobody waits for k0: the report is dropped, not kept for later.
      observer->OnAdvertisingContentLoaded("k0");
      observer->OnAdvertisingContentLoaded("k1");
    }
    if (pass == 2) {
      EXPECT_TRUE(thread_->AddContentObserver("k0", &c));
      EXPECT_EQ(calls.size(), 2u);
      thread_->RemoveContentObserver("k1", &a);
      EXPECT_EQ(registry_.calls.back(), "+c k0");
      thread_->RemoveContentObserver("k1", &b);
      EXPECT_EQ(registry_.calls.back(), "-c k1");
      thread_->RemoveContentObserver("k1", &b);
      observer->OnAdvertisingContentLoaded("k1");
    }
  });
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Texts{"a content k1 0", "b content k1 0"}));
  char not_found[128];
  snprintf(not_found, sizeof(not_found), "[SndT::RemO] key='k1' client=%p not found", static_cast<void*>(&b));
  EXPECT_NE(Log().find(not_found), std::string::npos) << Log();
  registry_.refuse = true;
  EXPECT_FALSE(thread_->AddContentObserver("k2", &a));
  thread_->RemoveContentObserver("k0", &c);
}

TEST_F(SenderThreadTest, RulesReportsKeepTheFirstClientAndFollowContent) {
  MakeThread();
  Texts calls;
  FakeAdClient a("a", &calls), b("b", &calls);
  thread_->AddRulesRequestObserver(7, &a);
  thread_->AddRulesRequestObserver(7, &b);
  EXPECT_TRUE(thread_->AddContentObserver("k", &b));
  EXPECT_EQ(registry_.calls, (Texts{"+r 7", "+c k"}));
  RunPasses(3, [&](OS::ISelectorEventHandler*, int pass) {
    if (pass == 1) {
      // Reported in the other order, delivered content first.
      thread_->OnAdvertisingRulesRequestCompleted(7);
      thread_->OnAdvertisingContentLoaded("k");
    }
    if (pass == 2) {
      // The entry stays until the client removes it.
      thread_->OnAdvertisingRulesRequestCompleted(7);
    }
  });
  EXPECT_EQ(calls, (Texts{"b content k 0", "a rules 7 0", "a rules 7 0"}));
  thread_->RemoveRulesRequestObserver(7);
  thread_->RemoveRulesRequestObserver(7);
  thread_->RemoveContentObserver("k", &b);
  EXPECT_EQ(registry_.calls, (Texts{"+r 7", "+c k", "-r 7", "-c k"}));
}

TEST_F(SenderThreadTest, TimersFireOnceTheClockIsPastThem) {
  MakeThread();
  Texts calls;
  FakeAdClient a("a", &calls);
  const uint64_t zero = thread_->AddTimer(&a, 0);
  const uint64_t later = thread_->AddTimer(&a, 5);
  RunPasses(4, [&](OS::ISelectorEventHandler*, int pass) {
    if (pass == 1) {
      EXPECT_TRUE(calls.empty());  // the clock has not moved on
    }
    clock_.now = kStart + 3 * pass;
  });
  EXPECT_EQ(calls, (Texts{"a timer " + std::to_string(zero) + " 3", "a timer " + std::to_string(later) + " 6"}));
}

TEST_F(SenderThreadTest, ClockGoingBackFiresEveryTimerWithTheNewTime) {
  MakeThread();
  Texts calls;
  FakeAdClient a("a", &calls);
  thread_->AddTimer(&a, 100);
  thread_->AddTimer(&a, 200);
  RunPasses(2, [&](OS::ISelectorEventHandler*, int pass) {
    if (pass == 1) clock_.now = kStart - 30;
  });
  EXPECT_EQ(calls, (Texts{"a timer 1 -30", "a timer 2 -30"}));
  EXPECT_NE(Log().find("E: reverse time gap detected"), std::string::npos) << Log();
}

TEST_F(SenderThreadTest, TimerIdsSkipAllOnes) {
  MakeThread();
  Texts calls;
  FakeAdClient a("a", &calls);
  thread_->SetLastTimerIdForTesting(std::numeric_limits<uint64_t>::max() - 2);
  EXPECT_EQ(thread_->AddTimer(&a, 1), std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(thread_->AddTimer(&a, 1), 0u);
  EXPECT_EQ(thread_->AddTimer(&a, 1), 1u);
  thread_->RemoveTimer(12345);  // unknown: ignored
}

TEST_F(SenderThreadTest, TimerCallbacksMayAddAndRemoveTimers) {
  MakeThread();
  Texts calls;
  FakeAdClient a("a", &calls), b("b", &calls);
  const uint64_t first = thread_->AddTimer(&a, 0);
  const uint64_t removed = thread_->AddTimer(&b, 0);
  uint64_t added = 0;
  a.on_timer = [&](uint64_t) {
    thread_->RemoveTimer(removed);
    added = thread_->AddTimer(&b, 0);
  };
  RunPasses(3, [&](OS::ISelectorEventHandler*, int pass) { clock_.now = kStart + pass; });
  // The timer added by the callback waits for the next pass whose time is
  // ahead.
  EXPECT_EQ(calls, (Texts{"a timer " + std::to_string(first) + " 1", "b timer " + std::to_string(added) + " 2"}));
}

}  // namespace

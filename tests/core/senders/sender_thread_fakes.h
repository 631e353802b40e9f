#pragma once
// Fakes for the sender-thread tests: a sender whose answers a script sets
// and which records every call, a selector that records each Wait timeout
// and runs the test's step inside it, the two clocks, a deny list, an
// advertising registry and an advertising client.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/access_control.h"
#include "core/seams/advertising_observers.h"
#include "core/base/time_service.h"
#include "core/senders/sender_thread.h"
#include "core/server/server.h"
#include "platform/selector.h"

namespace sendertest {

// 2023-11-14 22:13:20 UTC.
inline constexpr int64_t kStart = 1700000000;

// One session's scripted answers, and what happened to it.
struct Script {
  std::string client_id;
  uint32_t session_id = 0;
  bool closed = false;
  bool write_armed = false;
  bool playing = false;
  bool has_data = false;
  bool process_result = true;
  bool timer_result = false;
  bool wait_result = false;
  bool throw_in_constructor = false;
  bool throw_in_event = false;
  bool throw_in_process = false;
  // Held while the sender lives: a content registration and an ad timer.
  std::string content_key;
  bool hold_timer = false;

  std::vector<std::string> calls;
  int processed = 0;
  int timer_ticks = 0;
  int wait_checks = 0;
  bool created = false;
  bool destroyed = false;
};

struct FakeContext {
  int socket = -1;
  std::shared_ptr<Script> script;
};

class FakeSender final : public IAdvertisingContentObserverClient {
 public:
  FakeSender(OS::ISelector*, FakeContext&& context, SessionManager*, IAdvertisingObserverProxy* proxy)
      : script_(std::move(context.script)), proxy_(proxy) {
    if (script_->throw_in_constructor) throw std::runtime_error("constructor");
    script_->created = true;
    if (!script_->content_key.empty()) proxy_->AddContentObserver(script_->content_key, this);
    if (script_->hold_timer) timer_ = proxy_->AddTimer(this, 3600);
  }
  ~FakeSender() {
    // As every sender must: its registrations go before it does.
    if (!script_->content_key.empty()) proxy_->RemoveContentObserver(script_->content_key, this);
    if (timer_ != 0) proxy_->RemoveTimer(timer_);
    script_->destroyed = true;
  }

  const std::string& GetClientId() const { return script_->client_id; }
  uint32_t GetSessionId() const { return script_->session_id; }
  void OnSocketEvent(uint32_t events, int64_t now) {
    script_->calls.push_back("event " + std::to_string(events) + " " + std::to_string(now - kStart));
    if (script_->throw_in_event) throw std::runtime_error("event");
  }
  bool IsClosed() const { return script_->closed; }
  bool IsWriteArmed() const { return script_->write_armed; }
  bool IsPlaying() const { return script_->playing; }
  bool HasDataToSend() const { return script_->has_data; }
  bool Process(int64_t now) {
    ++script_->processed;
    script_->calls.push_back("process " + std::to_string(now - kStart));
    if (script_->throw_in_process) throw std::runtime_error("process");
    return script_->process_result;
  }
  bool OnTimer() {
    ++script_->timer_ticks;
    return script_->timer_result;
  }
  bool OnWaitCheck() {
    ++script_->wait_checks;
    return script_->wait_result;
  }

  void OnAdContentLoaded(const std::string& key, int64_t) override { script_->calls.push_back("content " + key); }
  void OnAdTimerExpired(uint64_t, int64_t) override { script_->calls.push_back("ad timer"); }

 private:
  std::shared_ptr<Script> script_;
  IAdvertisingObserverProxy* proxy_;
  uint64_t timer_ = 0;
};

class FakeSelector final : public OS::ISelector {
 public:
  bool Add(int fd, uint32_t) override {
    added.push_back(fd);
    return true;
  }
  bool Modify(int, uint32_t) override { return true; }
  bool Remove(int) override { return true; }
  void Close() override {}
  void Wait(OS::ISelectorEventHandler* handler, int timeout_ms) override {
    timeouts.push_back(timeout_ms);
    if (on_wait) on_wait(handler, static_cast<int>(timeouts.size()));
  }
  int NativeHandle() const override { return -1; }

  std::vector<int> timeouts;
  // Every descriptor added, in order (the thread's wake descriptor first).
  std::vector<int> added;
  // Called inside each Wait with the pass number (from 1).
  std::function<void(OS::ISelectorEventHandler*, int)> on_wait;
};

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = kStart;
};

class FakeDenyList final : public IClientDenyList {
 public:
  bool IsClientDenied(const std::string& client_id) override {
    asked.push_back(client_id);
    return denied.count(client_id) != 0;
  }
  std::set<std::string> denied;
  std::vector<std::string> asked;
};

// Records the thread's registrations as "+c key", "-c key", "+r id", "-r id".
class FakeAdvertisingRegistry final : public IAdvertisingObserverRegistry {
 public:
  bool AddContentObserver(const std::string& key, IAdvertisingContentObserver* observer) override {
    calls.push_back("+c " + key);
    if (refuse) return false;
    return content[key].insert(observer).second;
  }
  void RemoveContentObserver(const std::string& key, IAdvertisingContentObserver* observer) override {
    calls.push_back("-c " + key);
    content[key].erase(observer);
    if (content[key].empty()) content.erase(key);
  }
  bool AddRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver*) override {
    calls.push_back("+r " + std::to_string(id));
    return true;
  }
  void RemoveRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver*) override {
    calls.push_back("-r " + std::to_string(id));
  }
  std::vector<std::string> calls;
  std::map<std::string, std::set<IAdvertisingContentObserver*>> content;
  bool refuse = false;
};

// An advertising client that writes what it is told into a shared log.
class FakeAdClient final : public IAdvertisingContentObserverClient, public IAdvertisingRuleRequestObserverClient {
 public:
  FakeAdClient(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void OnAdContentLoaded(const std::string& key, int64_t now) override {
    log_->push_back(name_ + " content " + key + " " + std::to_string(now - kStart));
    if (on_content) on_content();
  }
  void OnAdTimerExpired(uint64_t id, int64_t now) override {
    log_->push_back(name_ + " timer " + std::to_string(id) + " " + std::to_string(now - kStart));
    if (on_timer) on_timer(id);
  }
  void OnAdRulesRequestCompleted(uint32_t id, int64_t now) override {
    log_->push_back(name_ + " rules " + std::to_string(id) + " " + std::to_string(now - kStart));
  }
  std::function<void()> on_content;
  std::function<void(uint64_t)> on_timer;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

using FakeSenderThread = SenderThread<FakeSender, FakeContext>;

// A thread on the fake selector and clocks, run on the test's own thread:
// each pass calls the test's step inside Wait, and the exit is requested
// after the last pass.
class SenderThreadFixture : public ::testing::Test {
 protected:
  // item_wakes: the thread takes wakes from stored live items (the tests
  // of the clock-only pacing leave them off).
  void MakeThread(int max_sessions = 100, SessionManager* sessions = nullptr, bool item_wakes = false) {
    auto selector = std::make_unique<FakeSelector>();
    selector_ = selector.get();
    SenderThreadHooks hooks;
    hooks.selector = std::move(selector);
    hooks.local_time_us = [this] { return local_us_; };
    hooks.item_wakes = item_wakes;
    thread_ = std::make_unique<FakeSenderThread>(&server_, "snd", &clock_, queue_, sessions, max_sessions, nullptr,
                                                 std::move(hooks));
    thread_->SetAdvertisingRegistry(&registry_);
  }

  std::shared_ptr<Script> Push(int fd, Script script = Script()) {
    auto shared = std::make_shared<Script>(std::move(script));
    EXPECT_TRUE(queue_.Push(FakeContext{fd, shared}));
    return shared;
  }

  // Runs passes of the loop; step(handler, pass) runs inside each Wait.
  void RunPasses(int passes, std::function<void(OS::ISelectorEventHandler*, int)> step) {
    selector_->on_wait = [this, passes, step](OS::ISelectorEventHandler* handler, int pass) {
      if (step) step(handler, pass);
      if (pass >= passes) server_.Stop();
    };
    EXPECT_EQ(thread_->Run(), 0);
  }

  Server server_;
  FakeClock clock_;
  int64_t local_us_ = 5000000000;
  SessionContextQueue<FakeContext> queue_{1000};
  FakeAdvertisingRegistry registry_;
  FakeSelector* selector_ = nullptr;
  std::unique_ptr<FakeSenderThread> thread_;
};

}  // namespace sendertest

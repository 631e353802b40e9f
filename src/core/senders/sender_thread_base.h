#pragma once
// What the sender threads of every protocol share, apart from their
// sessions: the clocks and the pacing of the loop, the periodic checks, the
// pay-per-view question, and the advertising notifications and ad-break
// timers that the thread delivers to its sessions from its own loop. The
// loop itself and the sessions are in SenderThread (sender_thread.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/wake_list.h"
#include "core/seams/advertising_observers.h"
#include "core/server/server_thread.h"
#include "platform/selector.h"

class DataCache;
class ITimeService;
class SessionManager;

// What a test replaces in a sender thread.
struct SenderThreadHooks {
  // The thread's selector; null makes a SelectBasedSelector.
  std::unique_ptr<OS::ISelector> selector;
  // Local wall-clock time in microseconds, which paces the send step; null
  // reads the system clock.
  std::function<int64_t()> local_time_us;
  // False: the thread takes no wakes from the live rings and paces its
  // passes by the clock alone (as it does when it cannot make its wake
  // descriptor).
  bool item_wakes = true;
};

class SenderThreadBase : public ServerThread,
                         public OS::ISelectorEventHandler,
                         public IAdvertisingObserverProxy,
                         public IAdvertisingContentObserver,
                         public IAdvertisingRulesRequestObserver,
                         public IWakeable {
 public:
  // Wait timeouts of the loop, in milliseconds.
  static constexpr int kWaitWithoutSessionsMs = 250;
  static constexpr int kWaitWithSessionsMs = 100;
  static constexpr int kWaitMoreDataMs = 20;
  // With item wakes: the wait when every session has sent what its ring
  // held (a stored item ends it), and the least time between two passes a
  // wake starts, so that a stream's video and audio items stored close
  // together cost one pass, not one each.
  static constexpr int kWaitForItemsMs = 250;
  static constexpr int kWakePaceMs = 10;
  // The checks run when the whole-second clock moved on by more than these
  // (or went back).
  static constexpr int64_t kIdleCheckSeconds = 10;
  // Sessions still waiting for their stream to start are asked every second.
  static constexpr int64_t kWaitCheckSeconds = 0;
  static constexpr int64_t kTerminatedCheckSeconds = 5;
  static constexpr int64_t kDenyCheckSeconds = 5;

  ~SenderThreadBase() override;

  // Where the thread registers for advertising reports; null (the default)
  // refuses every content registration.
  void SetAdvertisingRegistry(IAdvertisingObserverRegistry* registry) { advertising_ = registry; }
  OS::ISelector* GetSelector() const { return selector_.get(); }
  int GetMaxSessions() const { return max_sessions_; }
  DataCache* GetDataCache() const { return data_cache_; }
  // The sessions the thread holds; readable from any thread.
  size_t GetSessionCount() const { return session_count_.load(std::memory_order_relaxed); }
  // Timer ids count on from here (tests reach the end of the id range).
  void SetLastTimerIdForTesting(uint64_t id) { last_timer_id_ = id; }
  // Whether stored live items wake the thread.
  bool HasItemWakes() const { return wake_fd_ >= 0; }

  // IWakeable, from the thread storing a live item: one write until the
  // thread's next send pass has taken it.
  void WakeFromList() override;

  // IAdvertisingObserverProxy, on the thread.
  bool AddContentObserver(const std::string& content_key, IAdvertisingContentObserverClient* client) override;
  void RemoveContentObserver(const std::string& content_key, IAdvertisingContentObserverClient* client) override;
  uint64_t AddTimer(IAdvertisingContentObserverClient* client, int32_t seconds) override;
  void RemoveTimer(uint64_t timer_id) override;
  void AddRulesRequestObserver(uint32_t session_id, IAdvertisingRuleRequestObserverClient* client) override;
  void RemoveRulesRequestObserver(uint32_t session_id) override;

  // From the advertising threads.
  void OnAdvertisingContentLoaded(const std::string& content_key) override;
  void OnAdvertisingRulesRequestCompleted(uint32_t session_id) override;

 protected:
  SenderThreadBase(Server* server, std::string name, ITimeService* time_service, SessionManager* session_manager,
                   int max_sessions, DataCache* data_cache, SenderThreadHooks hooks);

  // Every clock of the loop starts at the current time.
  void StartClocks();
  int64_t ReadNow();
  int64_t LocalTimeUs() const;
  // The wait before the next pass. A wake whose pass is held back waits out
  // the rest of its pace; a thread whose sessions all wait on their rings
  // sleeps until an item is stored.
  int WaitTimeout(bool has_sessions, bool more_data) const;
  // The thread's wake descriptor was readable.
  bool IsWakeDescriptor(int fd) const { return fd >= 0 && fd == wake_fd_; }
  void TakeWake();
  // Periodic work is due when the clock moved on by more than interval, or
  // went back.
  static bool IsDue(int64_t now, int64_t last, int64_t interval) {
    const int64_t elapsed = now - last;
    return elapsed < 0 || elapsed > interval;
  }
  // False when the send step is held back: less than the pace (10 ms after
  // a wake, 20 ms after a pass with more data, else 100 ms) has passed
  // since the last one. Otherwise the step's time is taken and the thread
  // takes wakes again: before its sessions are asked, so an item stored
  // while they are walked wakes it once more.
  bool TakeSendStep(bool more_data);
  // Whether a session that has just sent or had an event needs another
  // pass without a wake: with wakes only when it has data ready now.
  bool NeedsAnotherPass(bool has_data) const { return wake_fd_ < 0 || has_data; }
  bool IsClientDenied(const std::string& client_id) const;

  // Delivers the reports noted since the last pass; costs two atomic loads
  // when there are none.
  void DispatchAdvertisingNotifications(int64_t now);
  void FireAdvertisingTimers(int64_t now);

  ITimeService* const time_service_;
  std::unique_ptr<OS::ISelector> selector_;
  SessionManager* const session_manager_;
  const int max_sessions_;
  DataCache* const data_cache_;

  int64_t now_ = 0;
  int64_t last_idle_check_ = 0;
  int64_t last_wait_check_ = 0;
  int64_t last_deny_check_ = 0;
  int64_t last_terminated_check_ = 0;
  int64_t last_send_step_us_ = 0;
  // Sessions whose client id is not empty: only they can be denied.
  int64_t client_id_sessions_ = 0;
  bool more_data_ = false;
  std::atomic<size_t> session_count_{0};

 private:
  struct AdTimer {
    IAdvertisingContentObserverClient* client;
    int64_t deadline;
  };
  void FireTimers(int64_t now, bool all);

  std::function<int64_t()> local_time_us_;
  IAdvertisingObserverRegistry* advertising_ = nullptr;

  // Item wakes: an eventfd in the selector. pending is true while a wake
  // is written and not yet taken by a pass, and from the start until the
  // first pass, so a thread without sessions costs stores no writes.
  int wake_fd_ = -1;
  std::atomic<bool> wake_pending_{true};
  // The thread's own: a wake was taken and its pass has not run yet; the
  // last pass re-armed the wakes and none was taken since.
  bool woken_ = false;
  bool armed_ = false;

  // Filled by the advertising threads.
  std::mutex content_mutex_;
  std::set<std::string> loaded_content_keys_;
  std::atomic<bool> content_pending_{false};
  std::mutex rules_mutex_;
  std::set<uint32_t> completed_rules_requests_;
  std::atomic<bool> rules_pending_{false};

  // The thread's own.
  std::map<std::string, std::set<IAdvertisingContentObserverClient*>> content_observers_;
  std::map<uint32_t, IAdvertisingRuleRequestObserverClient*> rules_observers_;
  uint64_t last_timer_id_ = 0;
  std::map<uint64_t, AdTimer> ad_timers_;
  int64_t timer_clock_ = 0;
  // Reused by the deliveries.
  std::vector<IAdvertisingContentObserverClient*> delivery_clients_;
};

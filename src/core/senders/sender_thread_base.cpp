#include "core/senders/sender_thread_base.h"

#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <exception>
#include <limits>
#include <utility>

#include "core/seams/access_control.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/server/server.h"

namespace {

int64_t SystemTimeUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A report that throws must not end the thread: the session keeps going and
// the report is lost.
template <class Call>
void Deliver(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    LogError("%s failed: %s", what, e.what());
  } catch (...) {
    LogError("%s failed", what);
  }
}

}  // namespace

SenderThreadBase::SenderThreadBase(Server* server, std::string name, ITimeService* time_service,
                                   SessionManager* session_manager, int max_sessions, DataCache* data_cache,
                                   SenderThreadHooks hooks)
    : ServerThread(server, std::move(name)),
      time_service_(time_service),
      selector_(hooks.selector ? std::move(hooks.selector) : std::unique_ptr<OS::ISelector>(CreateSelectBasedSelector())),
      session_manager_(session_manager),
      max_sessions_(max_sessions),
      data_cache_(data_cache),
      local_time_us_(hooks.local_time_us ? std::move(hooks.local_time_us) : std::function<int64_t()>(SystemTimeUs)) {
  if (!hooks.item_wakes) return;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ >= 0 && !selector_->Add(wake_fd_, OS::kEventIn)) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  if (wake_fd_ < 0) {
    LogError("no wake descriptor: the send passes are paced by the clock alone");
    return;
  }
  LiveItemWakers().Add(this);
}

SenderThreadBase::~SenderThreadBase() {
  // First: a store on another thread may be calling WakeFromList.
  if (wake_fd_ >= 0) LiveItemWakers().Remove(this);
  // The sessions are gone and should have removed their registrations; the
  // rules manager must in any case not keep a pointer to this thread.
  if (advertising_ != nullptr) {
    for (const auto& entry : content_observers_) advertising_->RemoveContentObserver(entry.first, this);
    for (const auto& entry : rules_observers_) advertising_->RemoveRulesRequestObserver(entry.first, this);
  }
  if (selector_) {
    if (wake_fd_ >= 0) selector_->Remove(wake_fd_);
    selector_->Close();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SenderThreadBase::WakeFromList() {
  if (wake_pending_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = write(wake_fd_, &one, sizeof(one));
}

void SenderThreadBase::TakeWake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof(count));
  woken_ = true;
  armed_ = false;
}

int SenderThreadBase::WaitTimeout(bool has_sessions, bool more_data) const {
  if (!has_sessions) return kWaitWithoutSessionsMs;
  if (woken_) {
    const int64_t elapsed_ms = (LocalTimeUs() - last_send_step_us_) / 1000;
    if (elapsed_ms < 0 || elapsed_ms >= kWakePaceMs) return 0;
    return static_cast<int>(kWakePaceMs - elapsed_ms);
  }
  if (more_data) return kWaitMoreDataMs;
  return armed_ ? kWaitForItemsMs : kWaitWithSessionsMs;
}

void SenderThreadBase::StartClocks() {
  now_ = time_service_->Now();
  last_idle_check_ = now_;
  last_wait_check_ = now_;
  last_deny_check_ = now_;
  last_terminated_check_ = now_;
  timer_clock_ = now_;
  last_send_step_us_ = LocalTimeUs();
}

int64_t SenderThreadBase::ReadNow() {
  now_ = time_service_->Now();
  return now_;
}

int64_t SenderThreadBase::LocalTimeUs() const { return local_time_us_(); }

bool SenderThreadBase::TakeSendStep(bool more_data) {
  const int64_t now_us = LocalTimeUs();
  const int64_t elapsed_ms = (now_us - last_send_step_us_) / 1000;
  const int64_t pace_ms = woken_ ? kWakePaceMs : more_data ? kWaitMoreDataMs : kWaitWithSessionsMs;
  // A clock that went back never holds the step back.
  if (elapsed_ms > 0 && elapsed_ms < pace_ms) return false;
  last_send_step_us_ = now_us;
  woken_ = false;
  if (wake_fd_ >= 0) {
    // An exchange, not a store: it reads the storing thread's exchange, so
    // the items stored before that wake are seen by the walk after this.
    wake_pending_.exchange(false);
    armed_ = true;
  }
  return true;
}

bool SenderThreadBase::IsClientDenied(const std::string& client_id) const {
  IClientDenyList* deny_list = GetServer()->GetClientDenyList();
  return deny_list != nullptr && deny_list->IsClientDenied(client_id);
}

bool SenderThreadBase::AddContentObserver(const std::string& content_key, IAdvertisingContentObserverClient* client) {
  auto it = content_observers_.find(content_key);
  if (it != content_observers_.end()) return it->second.insert(client).second;
  if (advertising_ == nullptr || !advertising_->AddContentObserver(content_key, this)) return false;
  content_observers_[content_key].insert(client);
  return true;
}

void SenderThreadBase::RemoveContentObserver(const std::string& content_key,
                                             IAdvertisingContentObserverClient* client) {
  auto it = content_observers_.find(content_key);
  if (it == content_observers_.end() || it->second.erase(client) == 0) {
    LogError("[SndT::RemO] key='%s' client=%p not found", content_key.c_str(), static_cast<void*>(client));
    return;
  }
  LogDebug("[SndT::RemO] key='%s' p=%p", content_key.c_str(), static_cast<void*>(client));
  if (!it->second.empty()) return;
  if (advertising_ != nullptr) advertising_->RemoveContentObserver(content_key, this);
  content_observers_.erase(it);
  LogDebug("[SndT::RemO] empty set");
}

uint64_t SenderThreadBase::AddTimer(IAdvertisingContentObserverClient* client, int32_t seconds) {
  ++last_timer_id_;
  if (last_timer_id_ == std::numeric_limits<uint64_t>::max()) ++last_timer_id_;
  ad_timers_[last_timer_id_] = AdTimer{client, time_service_->Now() + seconds};
  return last_timer_id_;
}

void SenderThreadBase::RemoveTimer(uint64_t timer_id) { ad_timers_.erase(timer_id); }

void SenderThreadBase::AddRulesRequestObserver(uint32_t session_id, IAdvertisingRuleRequestObserverClient* client) {
  if (rules_observers_.count(session_id) != 0) return;
  if (advertising_ != nullptr) advertising_->AddRulesRequestObserver(session_id, this);
  rules_observers_[session_id] = client;
}

void SenderThreadBase::RemoveRulesRequestObserver(uint32_t session_id) {
  auto it = rules_observers_.find(session_id);
  if (it == rules_observers_.end()) return;
  if (advertising_ != nullptr) advertising_->RemoveRulesRequestObserver(session_id, this);
  rules_observers_.erase(it);
}

void SenderThreadBase::OnAdvertisingContentLoaded(const std::string& content_key) {
  std::lock_guard<std::mutex> lock(content_mutex_);
  loaded_content_keys_.insert(content_key);
  content_pending_.store(true, std::memory_order_release);
}

void SenderThreadBase::OnAdvertisingRulesRequestCompleted(uint32_t session_id) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  completed_rules_requests_.insert(session_id);
  rules_pending_.store(true, std::memory_order_release);
}

void SenderThreadBase::DispatchAdvertisingNotifications(int64_t now) {
  if (!content_pending_.load(std::memory_order_acquire) && !rules_pending_.load(std::memory_order_acquire)) return;

  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(content_mutex_);
    keys.swap(loaded_content_keys_);
    content_pending_.store(false, std::memory_order_relaxed);
  }
  for (const std::string& key : keys) {
    auto it = content_observers_.find(key);
    if (it == content_observers_.end()) continue;  // nobody waits for it any more
    // A client may remove itself or others while it is called.
    delivery_clients_.assign(it->second.begin(), it->second.end());
    for (IAdvertisingContentObserverClient* client : delivery_clients_) {
      Deliver("advertising content delivery", [&] { client->OnAdContentLoaded(key, now); });
    }
  }

  std::set<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    ids.swap(completed_rules_requests_);
    rules_pending_.store(false, std::memory_order_relaxed);
  }
  for (uint32_t id : ids) {
    auto it = rules_observers_.find(id);
    if (it == rules_observers_.end()) continue;
    // The entry stays: the session removes it through the proxy.
    IAdvertisingRuleRequestObserverClient* client = it->second;
    Deliver("advertising rules delivery", [&] { client->OnAdRulesRequestCompleted(id, now); });
  }
}

void SenderThreadBase::FireAdvertisingTimers(int64_t now) {
  if (now < timer_clock_) {
    LogError("reverse time gap detected");
    FireTimers(now, true);
  } else if (now > timer_clock_) {
    FireTimers(now, false);
  }
  timer_clock_ = now;
}

void SenderThreadBase::FireTimers(int64_t now, bool all) {
  // Timers added by a callback wait for a later pass; a callback may also
  // remove any timer, so the walk looks the next one up each time.
  const uint64_t newest = last_timer_id_;
  auto it = ad_timers_.begin();
  while (it != ad_timers_.end() && it->first <= newest) {
    if (!all && it->second.deadline > now) {
      ++it;
      continue;
    }
    const uint64_t id = it->first;
    IAdvertisingContentObserverClient* client = it->second.client;
    ad_timers_.erase(it);
    Deliver("advertising timer delivery", [&] { client->OnAdTimerExpired(id, now); });
    it = ad_timers_.upper_bound(id);
  }
}

#pragma once
// SenderThread<Sender, Context>: one thread of a play-session pool. The
// threads of a pool share one SessionContextQueue; each pops contexts while
// it serves fewer than its maximum, turns each into a Sender and drives all
// of them on its own selector: socket events, a paced send step, the idle,
// terminated-session and pay-per-view checks, and the advertising reports of
// SenderThreadBase. A session never moves to another thread.
//
// The pool is instantiated next to its sender (the RTMP, RTSP and websocket
// live modules), so the core names no protocol. What the thread needs of
// Sender:
//
//   Sender(OS::ISelector* selector, Context&& context, SessionManager* sessions,
//          IAdvertisingObserverProxy* proxy)
//       takes over the context's socket (and whatever else the record
//       carries) and registers it with the selector. A constructor that
//       throws has released what it took.
//   const std::string& GetClientId() const  the pay-per-view id; empty
//                                           without one; never changes
//   uint32_t GetSessionId() const           the viewer session's id
//   void OnSocketEvent(uint32_t events, int64_t now)
//   bool IsClosed()        the session has ended: destroy it
//   bool IsWriteArmed()    waiting for a writable event: no send step
//   bool IsPlaying()
//   bool HasDataToSend()   cheap: it is asked of every session every pass
//   bool Process(int64_t now)   one send step; false: destroy it
//   bool OnTimer()         the idle tick; true: destroy it
//   ~Sender()              releases the socket, its selector registration,
//                          its viewer session, and its advertising
//                          registrations and timers
//
// A sender keeps its socket open until it is destroyed: the thread files it
// under that descriptor, and the selector drops events still due for a
// descriptor removed within a cycle. An exception out of the constructor,
// OnSocketEvent, Process or OnTimer ends that session only.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/base/logger.h"
#include "core/sender_thread_base.h"
#include "core/session_context_queue.h"
#include "core/session_manager.h"

template <class Sender, class Context>
class SenderThread : public SenderThreadBase {
 public:
  SenderThread(Server* server, std::string name, ITimeService* time_service, SessionContextQueue<Context>& queue,
               SessionManager* session_manager, int max_sessions, DataCache* data_cache,
               SenderThreadHooks hooks = SenderThreadHooks())
      : SenderThreadBase(server, std::move(name), time_service, session_manager, max_sessions, data_cache,
                         std::move(hooks)),
        queue_(queue) {}

  // Before the selector and the advertising state of the base go.
  ~SenderThread() override { DestroyAll(); }

  int Run() override {
    LogDebug("started");
    StartClocks();
    while (!CheckExit()) {
      AcceptNewSessions();
      const int64_t now = ReadNow();
      DispatchAdvertisingNotifications(now);
      FireAdvertisingTimers(now);
      RunIdleChecks();
      DropTerminatedSessions();
      DropDeniedClients();
      const bool more_data = more_data_;
      more_data_ = false;
      selector_->Wait(this, WaitTimeout(!sessions_.empty(), more_data));
      if (!sessions_.empty()) SendStep(more_data);
    }
    LogDebug("stopped");
    return 0;
  }

  void OnSocketEvent(int fd, uint32_t events, int64_t now) override {
    auto it = sessions_.find(fd);
    if (it == sessions_.end()) {
      LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
      return;
    }
    Sender& sender = *it->second;
    bool closed = true;
    Guard(fd, [&] {
      sender.OnSocketEvent(events, now);
      closed = sender.IsClosed();
      if (!closed && !sender.IsWriteArmed() && sender.IsPlaying()) more_data_ = true;
    });
    if (closed) Destroy(it);
  }

 private:
  using SessionMap = std::map<int, std::unique_ptr<Sender>>;

  // Runs one call into a session; false when it threw (logged).
  template <class Call>
  static bool Guard(int fd, Call&& call) {
    try {
      call();
      return true;
    } catch (const std::exception& e) {
      LogError("session s=%d failed: %s", fd, e.what());
    } catch (...) {
      LogError("session s=%d failed", fd);
    }
    return false;
  }

  void AcceptNewSessions() {
    size_t count = sessions_.size();
    while (count < static_cast<size_t>(max_sessions_ < 0 ? 0 : max_sessions_)) {
      Context context = queue_.Pop();
      const int fd = context.socket;
      if (fd < 0) break;  // the queue is empty
      std::unique_ptr<Sender> sender;
      if (!Guard(fd, [&] {
            sender = std::make_unique<Sender>(selector_.get(), std::move(context), session_manager_,
                                              static_cast<IAdvertisingObserverProxy*>(this));
          })) {
        continue;
      }
      const bool has_client_id = !sender->GetClientId().empty();
      if (!sessions_.try_emplace(fd, std::move(sender)).second) {
        // Only a producer that handed over one socket twice gets here.
        LogError("session s=%d is served already; the new one is dropped", fd);
        continue;
      }
      if (has_client_id) ++client_id_sessions_;
      ++count;
      session_count_.store(sessions_.size(), std::memory_order_relaxed);
    }
  }

  void SendStep(bool more_data) {
    if (!TakeSendStep(more_data)) return;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Sender& sender = *it->second;
      if (sender.IsWriteArmed() || !sender.IsPlaying() || !sender.HasDataToSend()) {
        ++it;
        continue;
      }
      bool alive = false;
      Guard(it->first, [&] { alive = sender.Process(now_); });
      if (!alive) {
        it = Destroy(it);
        continue;
      }
      if (!sender.IsWriteArmed() && sender.IsPlaying()) more_data_ = true;
      ++it;
    }
  }

  void RunIdleChecks() {
    if (!IsDue(now_, last_idle_check_, kIdleCheckSeconds)) return;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      bool close = true;
      Guard(it->first, [&] { close = it->second->OnTimer(); });
      it = close ? Destroy(it) : std::next(it);
    }
    last_idle_check_ = now_;
  }

  void DropTerminatedSessions() {
    if (!IsDue(now_, last_terminated_check_, kTerminatedCheckSeconds)) return;
    last_terminated_check_ = now_;
    if (session_manager_ == nullptr || sessions_.empty()) return;
    session_manager_->CopySessionIds(terminated_ids_);
    if (terminated_ids_.empty()) return;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = terminated_ids_.count(it->second->GetSessionId()) != 0 ? Destroy(it) : std::next(it);
    }
  }

  void DropDeniedClients() {
    if (client_id_sessions_ == 0) {
      last_deny_check_ = now_;
      return;
    }
    if (!IsDue(now_, last_deny_check_, kDenyCheckSeconds)) return;
    // The walk counts the sessions with a client id afresh.
    client_id_sessions_ = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const std::string& client_id = it->second->GetClientId();
      if (client_id.empty()) {
        ++it;
      } else if (IsClientDenied(client_id)) {
        it = Erase(it);
      } else {
        ++client_id_sessions_;
        ++it;
      }
    }
    last_deny_check_ = now_;
  }

  bool CheckExit() {
    if (!IsExitRequested()) return false;
    LogDebug("exit requested");
    DestroyAll();
    return true;
  }

  typename SessionMap::iterator Destroy(typename SessionMap::iterator it) {
    if (!it->second->GetClientId().empty()) --client_id_sessions_;
    return Erase(it);
  }

  // Destroys the sender (which may call back into the advertising proxy).
  typename SessionMap::iterator Erase(typename SessionMap::iterator it) {
    auto next = sessions_.erase(it);
    session_count_.store(sessions_.size(), std::memory_order_relaxed);
    return next;
  }

  void DestroyAll() {
    while (!sessions_.empty()) Destroy(sessions_.begin());
  }

  SessionContextQueue<Context>& queue_;
  SessionMap sessions_;
  // Reused by each terminated-session check.
  std::set<uint32_t> terminated_ids_;
};

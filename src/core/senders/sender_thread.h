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
//   bool HasDataToSend()   cheap: it is asked of every session every pass.
//                          A session that answers false waits for the next
//                          item a live ring stores: that wakes the thread
//                          (LiveItemWakers), which otherwise sleeps
//   bool Process(int64_t now)   one send step; false: destroy it
//   bool OnTimer()         the idle tick; true: destroy it
//   bool OnWaitCheck()     optional: asked every second, so that a session
//                          waiting on a stream that will not come (an
//                          on-demand pull that failed) is answered long
//                          before the idle tick; true: destroy it
//   ~Sender()              releases the socket, its selector registration,
//                          its viewer session, and its advertising
//                          registrations and timers
//
// A sender keeps its socket open until it is destroyed: the thread files it
// under that descriptor, and the selector drops events still due for a
// descriptor removed within a cycle. An exception out of the constructor,
// OnSocketEvent, Process or OnTimer ends that session only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/logger.h"
#include "core/senders/sender_thread_base.h"
#include "core/server/session_context_queue.h"
#include "core/sessions/session_manager.h"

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
      RunWaitChecks();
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
    if (IsWakeDescriptor(fd)) {
      TakeWake();
      return;
    }
    const size_t index = Find(fd);
    if (index == kNone) {
      LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
      return;
    }
    Sender& sender = *sessions_[index].sender;
    bool closed = true;
    Guard(fd, [&] {
      sender.OnSocketEvent(events, now);
      closed = sender.IsClosed();
      if (!closed && !sender.IsWriteArmed() && sender.IsPlaying() && NeedsAnotherPass(sender.HasDataToSend())) {
        more_data_ = true;
      }
    });
    if (closed) Destroy(index);
  }

 private:
  // Sessions in socket order, in one array: the send step walks them every
  // pass, and a flat walk touches far less memory than a tree.
  struct Session {
    int fd;
    std::unique_ptr<Sender> sender;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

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

  size_t LowerBound(int fd) const {
    return static_cast<size_t>(
        std::lower_bound(sessions_.begin(), sessions_.end(), fd,
                         [](const Session& session, int key) { return session.fd < key; }) -
        sessions_.begin());
  }
  size_t Find(int fd) const {
    const size_t index = LowerBound(fd);
    return index < sessions_.size() && sessions_[index].fd == fd ? index : kNone;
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
      const size_t at = LowerBound(fd);
      if (at < sessions_.size() && sessions_[at].fd == fd) {
        // Only a producer that handed over one socket twice gets here.
        LogError("session s=%d is served already; the new one is dropped", fd);
        continue;
      }
      if (!sender->GetClientId().empty()) ++client_id_sessions_;
      sessions_.insert(sessions_.begin() + static_cast<std::ptrdiff_t>(at), Session{fd, std::move(sender)});
      ++count;
      session_count_.store(sessions_.size(), std::memory_order_relaxed);
    }
  }

  void SendStep(bool more_data) {
    if (!TakeSendStep(more_data)) return;
    for (size_t i = 0; i < sessions_.size();) {
      Sender& sender = *sessions_[i].sender;
      if (sender.IsWriteArmed() || !sender.IsPlaying() || !sender.HasDataToSend()) {
        ++i;
        continue;
      }
      bool alive = false;
      Guard(sessions_[i].fd, [&] { alive = sender.Process(now_); });
      if (!alive) {
        Destroy(i);
        continue;
      }
      if (!sender.IsWriteArmed() && sender.IsPlaying() && NeedsAnotherPass(sender.HasDataToSend())) {
        more_data_ = true;
      }
      ++i;
    }
  }

  // Asks every session; those whose answer is true (or that threw) go.
  template <class Ask>
  void AskEach(Ask&& ask) {
    for (size_t i = 0; i < sessions_.size();) {
      bool close = true;
      Guard(sessions_[i].fd, [&] { close = ask(*sessions_[i].sender); });
      if (close) {
        Destroy(i);
      } else {
        ++i;
      }
    }
  }

  void RunIdleChecks() {
    if (!IsDue(now_, last_idle_check_, kIdleCheckSeconds)) return;
    AskEach([](Sender& sender) { return sender.OnTimer(); });
    last_idle_check_ = now_;
  }

  void RunWaitChecks() {
    if constexpr (requires(Sender& sender) { sender.OnWaitCheck(); }) {
      if (!IsDue(now_, last_wait_check_, kWaitCheckSeconds)) return;
      last_wait_check_ = now_;
      AskEach([](Sender& sender) { return sender.OnWaitCheck(); });
    }
  }

  void DropTerminatedSessions() {
    if (!IsDue(now_, last_terminated_check_, kTerminatedCheckSeconds)) return;
    last_terminated_check_ = now_;
    if (session_manager_ == nullptr || sessions_.empty()) return;
    session_manager_->CopySessionIds(terminated_ids_);
    if (terminated_ids_.empty()) return;
    for (size_t i = 0; i < sessions_.size();) {
      if (terminated_ids_.count(sessions_[i].sender->GetSessionId()) != 0) {
        Destroy(i);
      } else {
        ++i;
      }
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
    for (size_t i = 0; i < sessions_.size();) {
      const std::string& client_id = sessions_[i].sender->GetClientId();
      if (client_id.empty()) {
        ++i;
      } else if (IsClientDenied(client_id)) {
        Erase(i);
      } else {
        ++client_id_sessions_;
        ++i;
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

  void Destroy(size_t index) {
    if (!sessions_[index].sender->GetClientId().empty()) --client_id_sessions_;
    Erase(index);
  }

  // The sender is destroyed once it is out of the array: its destructor may
  // call back into the advertising proxy.
  void Erase(size_t index) {
    std::unique_ptr<Sender> sender = std::move(sessions_[index].sender);
    sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
    session_count_.store(sessions_.size(), std::memory_order_relaxed);
    sender.reset();
  }

  void DestroyAll() {
    while (!sessions_.empty()) Destroy(sessions_.size() - 1);
  }

  SessionContextQueue<Context>& queue_;
  std::vector<Session> sessions_;
  // Reused by each terminated-session check.
  std::set<uint32_t> terminated_ids_;
};

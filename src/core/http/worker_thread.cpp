#include "core/http/worker_thread.h"
#include "core/http/vod_open_file_cache.h"
#include "core/http/downloader_session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <sys/resource.h>
#include <set>
#include <vector>

#include "core/base/config.h"
#include "core/base/log_files.h"
#include "core/base/time_service.h"
#include "core/base/logger.h"
#include "core/http/client_session.h"
#include "core/http_common/condition_checker.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"

namespace {

std::atomic<Http2SessionFactory> g_http2_factory{nullptr};

}  // namespace

void SetHttp2SessionFactory(Http2SessionFactory factory) { g_http2_factory.store(factory); }

Http2SessionFactory GetHttp2SessionFactory() { return g_http2_factory.load(); }

WorkerThread::WorkerThread(Server* server, std::string name, AcceptedClientsQueue* clients,
                           const WorkerSharedObjects& shared, SslContextCache* ssl_contexts)
    : ServerThread(server, std::move(name)),
      clients_(clients),
      connection_counts_(server != nullptr ? &server->GetConnectionCounts() : nullptr),
      shared_(shared),
      ssl_contexts_(ssl_contexts != nullptr || server == nullptr ? ssl_contexts : server->GetSslContextCache()) {
  SetClocks(nullptr, nullptr);
  {
    rlimit files{};
    const uint64_t open_files =
        getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 0;
    table_limit_ = TableLimit(GetConfig().GetWorkerMaxConnections(), open_files, GetConfig().GetWorkerThreads());
  }
  send_copies_.SetDirectory(GetConfig().GetCachePath());
  selector_.reset(CreateSelectBasedSelector());
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ >= 0 && !selector_->Add(wake_fd_, OS::kEventIn)) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  if (wake_fd_ >= 0 && server != nullptr) exit_waker_ = server->AddExitWaker([this] { Wake(); });
}

size_t WorkerThread::TableLimit(int32_t configured, uint64_t open_files, int workers) {
  if (configured > 0) return static_cast<size_t>(configured);
  // Unknown or unlimited: the kernel's own cap is not known, keep the old bound.
  if (open_files == 0) return kMaxSessionEntries;
  const uint64_t share = open_files / 8 * 7 / static_cast<uint64_t>(std::max(workers, 1));
  return std::max<size_t>(kMaxSessionEntries, static_cast<size_t>(share));
}

void WorkerThread::CloseClientsLane() {
  clients_lane_closed_ = true;
  if (clients_ != nullptr && clients_lane_ >= 0) clients_->CloseLane(clients_lane_);
  clients_lane_ = -1;
}

void WorkerThread::Wake() {
  // One write until the loop has taken what was queued: producers that
  // queue many subjects in a row cost one system call between passes.
  if (wake_fd_ < 0 || wake_pending_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = write(wake_fd_, &one, sizeof(one));
}

void WorkerThread::WakeFromList() {
  conditions_woken_.store(true);
  Wake();
}

int WorkerThread::IdleWaitMs() const {
  if (conditions_woken_.load()) return 0;
  // Without a wake descriptor nothing but the timeout ends the wait.
  if (!conditions_.empty() || wake_fd_ < 0 || intake_blocked_) return kConditionPollMs;
  return MillisecondsToNextSecond();
}

WorkerThread::~WorkerThread() {
  DeleteSpareSessions();
  exit_waker_.reset();
  CloseClientsLane();
  if (url_requests_ && GetServer() != nullptr) GetServer()->SetRequestsProcessor(nullptr);
  // Registrations that sessions left behind must not outlive the worker.
  if (shared_.data_cache != nullptr) {
    for (const auto& entry : cache_observers_) shared_.data_cache->RemoveObserver(entry.first, this);
  }
  for (const int kind : {5, 6}) {
    if (BaseHTTPLiveManager* producer = StreamProducer(kind)) {
      for (const auto& entry : stream_observers_[kind]) producer->RemoveObserver(entry.first, this);
    }
  }
  if (shared_.ads_observers != nullptr) {
    for (const auto& entry : content_observers_) shared_.ads_observers->RemoveContentObserver(entry.first, this);
    for (const auto& entry : rules_observers_) shared_.ads_observers->RemoveRulesRequestObserver(entry.first, this);
  }
  selector_.reset();
  for (const auto& entry : wake_lists_) entry.second.list->Remove(this);
  wake_lists_.clear();
  conditions_.clear();
  timers_.clear();
  // Last: every producer that could still wake the worker is gone.
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void WorkerThread::SetClocks(WallClock wall, SteadyClock steady) {
  wall_clock_ = wall ? std::move(wall) : [] { return static_cast<int64_t>(time(nullptr)); };
  steady_clock_ = steady ? std::move(steady) : [] { return std::chrono::steady_clock::now(); };
  last_sweep_ = wall_clock_();
  last_timer_pass_ = last_sweep_;
  last_condition_pass_ = {};
}

int64_t WorkerThread::WallNow() const { return wall_clock_(); }

WorkerSendCopies::CopyPtr WorkerThread::SendCopyFor(const CacheItem& item) {
  return send_copies_.ForItem(item, pass_now_);
}

int WorkerThread::Run() {
  BatchAccessLogOnThisThread();
  while (RunPass(IdleWaitMs())) {
  }
  // Clients queued for this worker from now on are the drain's to close.
  CloseClientsLane();
  DeleteAllSessions();
  selector_->Close();
  // With the lines of the last pass and of the sessions just closed.
  FlushAccessLogBatch();
  return 0;
}

bool WorkerThread::RunPass(int wait_ms) {
  selector_->Wait(this, wait_ms);
  // Before anything queued is taken: a producer that queues after this
  // writes the descriptor again.
  wake_pending_.store(false);
  if (IsExitRequested()) {
    LogDebug("exit requested");
    return false;
  }
  const int64_t now = WallNow();
  pass_now_ = now;
  CheckConditions(now);
  ProcessNotifications(now);
  CloseInactiveSessions(now);
  if (now != last_open_files_drop_) {
    // An idle worker lets go of its files too: a removed file's space is
    // freed within a second or so of its validity.
    DropExpiredVodOpenFiles();
    last_open_files_drop_ = now;
  }
  ProcessTimers(now);
  ProcessUrlRequests(now);
  TakeNewClients(now);
  // The pass's answers are out: their lines follow in one write.
  FlushAccessLogBatch();
  return true;
}

void WorkerThread::DeleteSpareSessions() {
  for (ClientSession* session : spare_sessions_) delete session;
  spare_sessions_.clear();
}

void WorkerThread::DeleteAllSessions() {
  DeleteSpareSessions();
  if (sessions_.empty()) return;
  // A session may stand under several descriptors: each is deleted once.
  std::set<ISession*> distinct;
  for (const auto& [fd, session] : sessions_) distinct.insert(session);
  for (ISession* session : distinct) DeleteSession(session);
}

void WorkerThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  if (fd == wake_fd_) {
    // Only resets the counter: the steps of this pass take what was
    // queued (new clients, notifications, requests).
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof(count));
    return;
  }
  const auto found = sessions_.find(fd);
  if (found == sessions_.end()) {
    if (IsSocket(fd)) {
      LogError("invalid fd=%d event=%d received from selector", fd, static_cast<int>(events));
      selector_->Remove(fd);
    }
    return;
  }
  DispatchEvent(found->second, fd, events, now);
}

void WorkerThread::DispatchEvent(ISession* session, int fd, uint32_t events, int64_t now) {
  try {
    session->ProcessEvent(fd, events, now);
  } catch (UpgradeToHttp2Context& context) {
    HandOverToHttp2(session, context, now);
  } catch (const std::exception& e) {
    LogError("std::exception caught while processing session=%p s=%d event=%d what()='%s'", static_cast<void*>(session),
             fd, static_cast<int>(events), e.what());
    session->Finish();
  } catch (...) {
    LogError("unknown exception caught while processing session=%p s=%d event=%d", static_cast<void*>(session), fd,
             static_cast<int>(events));
    session->Finish();
  }
  DeleteIfFinished(session);
}

void WorkerThread::HandOverToHttp2(ISession* session, UpgradeToHttp2Context& context, int64_t now) {
  session->Finish();
  ISession* next = nullptr;
  if (Http2SessionFactory factory = GetHttp2SessionFactory()) {
    try {
      next = factory(now, context, *this);
    } catch (...) {
      next = nullptr;
    }
  }
  // The connection, and the place it holds for its address, go with it.
  auto admitted = admitted_.extract(session);
  if (next != nullptr) {
    LogDebug("created client session=%p (s=%d)", static_cast<void*>(next), context.socket);
    sessions_[context.socket] = next;
    if (admitted) {
      admitted.key() = next;
      admitted_.insert(std::move(admitted));
    }
    // The handed-over bytes may already have ended it (a bad preface).
    DeleteIfFinished(next);
    return;
  }
  // Nobody takes the connection: it was detached from the old session, so
  // it is closed here (the TLS objects with it).
  LogError("failed to create HTTP/2 session for s=%d", context.socket);
  if (admitted) ReleaseClient(admitted.mapped());
  selector_->Remove(context.socket);
  sessions_.erase(context.socket);
  PeerSocket orphan(context.socket, "client", context.context, context.ssl, context.cache, context.last_error);
  orphan.Close();
}

void WorkerThread::ReleaseClient(const AcceptedClient& client) {
  if (client.counted && connection_counts_ != nullptr) connection_counts_->Remove(client.address);
}

void WorkerThread::DeleteSession(ISession* session) {
  LogDebug("delete session=%p", static_cast<void*>(session));
  if (!deferred_completions_.empty()) {
    std::replace(deferred_completions_.begin(), deferred_completions_.end(), session, static_cast<ISession*>(nullptr));
  }
  const auto admitted = admitted_.find(session);
  if (admitted != admitted_.end()) {
    ReleaseClient(admitted->second);
    admitted_.erase(admitted);
  }
  try {
    delete session;
  } catch (...) {
    LogError("unknown exception while deleting session=%p", static_cast<void*>(session));
  }
}

void WorkerThread::DeleteIfFinished(ISession* session) {
  if (session->IsFinished()) {
    DeleteSession(session);
  } else if (session->CanPark()) {
    ParkClient(static_cast<ClientSession*>(session));
  }
}

void WorkerThread::MoveClient(int fd, ISession* from, ISession* to) {
  const auto entry = sessions_.find(fd);
  if (entry != sessions_.end() && entry->second == from) entry->second = to;
  auto admitted = admitted_.extract(from);
  if (admitted) {
    admitted.key() = to;
    admitted_.insert(std::move(admitted));
  }
}

void WorkerThread::ParkClient(ClientSession* session) {
  IdleClientConnection* idle = nullptr;
  try {
    idle = new IdleClientConnection(this);
  } catch (const std::bad_alloc&) {
    return;  // the session keeps its connection
  }
  session->ParkInto(*idle);
  MoveClient(idle->GetDescriptor(), session, idle);
  LogDebug("parked client session=%p as %p (s=%d)", static_cast<void*>(session), static_cast<void*>(idle),
           idle->GetDescriptor());
  if (spare_sessions_.size() < kSpareClientSessions) {
    spare_sessions_.push_back(session);
  } else {
    delete session;
  }
}

void WorkerThread::ResumeParkedClient(IdleClientConnection& idle, int fd, uint32_t events, int64_t now) {
  ClientSession* session = nullptr;
  if (!spare_sessions_.empty()) {
    session = spare_sessions_.back();
    spare_sessions_.pop_back();
  } else {
    // A failure leaves the connection with idle, whose end closes it.
    session = new ClientSession(this);
  }
  session->ResumeFrom(idle);
  MoveClient(fd, &idle, session);
  LogDebug("resumed client session=%p from %p (s=%d)", static_cast<void*>(session), static_cast<void*>(&idle), fd);
  DispatchEvent(session, fd, events, now);
}

void WorkerThread::TakeNewClients(int64_t now) {
  // The lane opens with the first intake: a worker that is made but never
  // runs (or has not run yet) is dealt no connections. Without a wake
  // descriptor the lane is still served every pass.
  if (clients_ != nullptr && clients_lane_ < 0 && !clients_lane_closed_) {
    clients_lane_ = clients_->OpenLane(wake_fd_);
  }
  // A full table makes room: the idlest connections close rather than
  // the new ones wait unanswered until the inactivity sweep.
  if (sessions_.size() >= table_limit_ && clients_ != nullptr) {
    const uint64_t waiting = clients_->WaitingFor(clients_lane_);
    if (waiting > 0) CloseIdlestClients(static_cast<size_t>(waiting), now);
  }
  size_t active = sessions_.size();
  while (active < table_limit_) {
    const AcceptedClient client = clients_ != nullptr ? clients_->Pop(clients_lane_) : AcceptedClient();
    if (client.socket < 0) break;
    const int fd = client.socket;
    ++active;
    taken_clients_.fetch_add(1, std::memory_order_relaxed);
    LogDebug("adding client s=%d for processing (active=%d)", fd, static_cast<int>(active));
    if (sessions_.count(fd) != 0) {
      // The table still holds this number: whichever socket it stands for,
      // it is not ours to register or close.
      LogError("s=%d is already in active clients list", fd);
      ReleaseClient(client);
      break;
    }
    ISession* session = nullptr;
    try {
      // A plain connection holds no session until its first bytes come.
      if (client.tls) {
        session = new ClientSession(now, fd, true, this);
      } else {
        session = new IdleClientConnection(now, fd, this);
      }
      LogDebug("created client session=%p (s=%d)", static_cast<void*>(session), fd);
      sessions_[fd] = session;
      if (!selector_->Add(fd, OS::kEventIn | OS::kEventConnClosed)) {
        delete session;
        sessions_.erase(fd);
        ReleaseClient(client);
      } else {
        admitted_.emplace(session, client);
      }
    } catch (const std::bad_alloc& e) {
      ReleaseClient(client);
      LogError("bad_alloc while creating client s=%d what='%s'", fd, e.what());
      if (session != nullptr) {
        delete session;
      } else {
        CloseSocket(fd, "client");
      }
      sessions_.erase(fd);
    } catch (...) {
      LogError("unknown exception while creating client s=%d", fd);
      ReleaseClient(client);
      if (session != nullptr) {
        delete session;
      } else {
        CloseSocket(fd, "client");
      }
      sessions_.erase(fd);
    }
  }
  // A full table leaves clients queued: the next pass comes soon rather
  // than at the next second.
  intake_blocked_ = active >= table_limit_ && clients_ != nullptr && clients_->Size() > 0;
}

void WorkerThread::CloseIdlestClients(size_t waiting, int64_t now) {
  // One walk of the clients closes a batch: a stream of new connections
  // against a full table costs a walk per batch, not per connection.
  const size_t batch = std::min(std::max(waiting, kMinIdleCloseBatch), kMaxIdleCloseBatch);
  idle_scratch_.clear();
  for (const auto& [session, client] : admitted_) {
    if (!session->IsFinished()) idle_scratch_.emplace_back(session->GetLastActivityTime(), session);
  }
  if (idle_scratch_.empty()) return;
  const size_t count = std::min(batch, idle_scratch_.size());
  std::nth_element(idle_scratch_.begin(), idle_scratch_.begin() + static_cast<std::ptrdiff_t>(count - 1),
                   idle_scratch_.end());
  LogVerbose("%d sessions in a full table, %d clients waiting: closing the %d idlest (idle %lld s and more)",
             static_cast<int>(sessions_.size()), static_cast<int>(waiting), static_cast<int>(count),
             static_cast<long long>(now - idle_scratch_[count - 1].first));
  for (size_t i = 0; i < count; ++i) DeleteSession(idle_scratch_[i].second);
  idle_scratch_.clear();
}

void WorkerThread::CloseInactiveSessions(int64_t now) {
  if (now - last_sweep_ <= 4) return;
  const int64_t timeout = GetConfig().GetClientInactivityTimeout();
  auto it = sessions_.begin();
  while (it != sessions_.end()) {
    ISession* session = it->second;
    const int64_t last = session->GetLastActivityTime();
    if (now - last < timeout) {
      ++it;
      continue;
    }
    // Past this session's adjacent entries; the next position is found
    // again by its descriptor, since the destructor erases entries.
    while (it != sessions_.end() && it->second == session) ++it;
    const bool at_end = it == sessions_.end();
    const int next_fd = at_end ? 0 : it->first;
    LogVerbose("closing inactive session=%p last activity time=%llu current time=%llu", static_cast<void*>(session),
               static_cast<unsigned long long>(last), static_cast<unsigned long long>(now));
    DeleteSession(session);
    if (at_end) break;
    it = sessions_.lower_bound(next_fd);
  }
  send_copies_.DropIdle(now);
  last_sweep_ = now;
}

int64_t WorkerThread::AddTimer(ISession* session, int32_t timeout) {
  ++timer_counter_;
  if (timer_counter_ == -1) ++timer_counter_;
  const int64_t current = WallNow();
  timers_[timer_counter_] = Timer{session, current + timeout};
  LogDebug("added timer id=%lld, current_time=%lld, timeout=%d", static_cast<long long>(timer_counter_),
           static_cast<long long>(current), timeout);
  return timer_counter_;
}

void WorkerThread::CancelTimer(int64_t id) { timers_.erase(id); }

void WorkerThread::FireTimer(int64_t id, int64_t now) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  ISession* session = found->second.session;
  timers_.erase(found);
  try {
    session->OnTimer(id, now);
  } catch (...) {
    LogError("unknown exception while processing session=%p", static_cast<void*>(session));
    session->Finish();
  }
  DeleteIfFinished(session);
}

void WorkerThread::ProcessTimers(int64_t now) {
  const bool reverse = now < last_timer_pass_;
  if (reverse) {
    LogError("reverse time gap detected current=%lld last=%lld", static_cast<long long>(now),
             static_cast<long long>(last_timer_pass_));
  } else if (now == last_timer_pass_) {
    return;
  }
  // Only the timers that exist now: one added by a callback waits for the
  // next second, so a session re-arming a 0-second timer cannot hold the
  // loop.
  const int64_t last_id = timers_.empty() ? -1 : timers_.rbegin()->first;
  for (auto it = timers_.begin(); it != timers_.end() && it->first <= last_id;) {
    const int64_t id = it->first;
    if (reverse || it->second.expiry <= now) {
      FireTimer(id, now);
      it = timers_.upper_bound(id);
    } else {
      ++it;
    }
  }
  last_timer_pass_ = now;
}

int64_t WorkerThread::AddConditionChecker(ISession* session, std::unique_ptr<IHighFrequencyConditionChecker> checker) {
  ++condition_counter_;
  std::shared_ptr<WakeList> list = checker ? checker->GetWakeList() : nullptr;
  conditions_poll_from_ = std::min(conditions_poll_from_, PollFrom(checker.get(), list.get()));
  conditions_[condition_counter_] = Condition{session, std::move(checker), list.get()};
  if (list) {
    WakeListUse& use = wake_lists_[list.get()];
    if (use.conditions++ == 0) {
      use.list = std::move(list);
      use.list->Add(this);
      // What the producer published before this registration woke nobody.
      conditions_woken_.store(true);
    }
  }
  return condition_counter_;
}

std::chrono::steady_clock::time_point WorkerThread::PollFrom(const IHighFrequencyConditionChecker* checker,
                                                            const WakeList* list) {
  // Without a wake list only the poll can see a change.
  if (checker == nullptr || list == nullptr) return std::chrono::steady_clock::time_point::min();
  return checker->GetPollFrom();
}

void WorkerThread::ReleaseWakeList(WakeList* list) {
  if (list == nullptr) return;
  const auto found = wake_lists_.find(list);
  if (found == wake_lists_.end() || --found->second.conditions > 0) return;
  found->second.list->Remove(this);
  wake_lists_.erase(found);
}

void WorkerThread::RemoveConditionChecker(int64_t id) {
  const auto found = conditions_.find(id);
  if (found == conditions_.end()) return;
  // Out of the map first: Cancel may reach back into the worker.
  std::unique_ptr<IHighFrequencyConditionChecker> checker = std::move(found->second.checker);
  ReleaseWakeList(found->second.wake_list);
  conditions_.erase(found);
  if (checker) checker->Cancel();
}

void WorkerThread::CheckConditions(int64_t now) {
  // Taken before the checks: a wake during them has the next pass check again.
  const bool woken = conditions_woken_.load() && conditions_woken_.exchange(false);
  if (conditions_.empty()) return;
  const auto steady = steady_clock_();
  if (!woken && steady >= last_condition_pass_ && steady - last_condition_pass_ < std::chrono::milliseconds(10)) {
    return;
  }
  last_condition_pass_ = steady;
  // Unwoken, with no deadline due and nothing polled only: nothing can
  // have changed.
  if (!woken && steady < conditions_poll_from_) return;
  conditions_poll_from_ = std::chrono::steady_clock::time_point::max();
  delivering_conditions_ = true;
  const int64_t last_id = conditions_.rbegin()->first;
  for (auto it = conditions_.begin(); it != conditions_.end() && it->first <= last_id;) {
    const int64_t id = it->first;
    if (!it->second.checker || !it->second.checker->Check(steady)) {
      if (it->second.checker) {
        conditions_poll_from_ =
            std::min(conditions_poll_from_, PollFrom(it->second.checker.get(), it->second.wake_list));
      }
      ++it;
      continue;
    }
    ISession* session = it->second.session;
    // The checker lives until the result has been delivered.
    std::unique_ptr<IHighFrequencyConditionChecker> checker = std::move(it->second.checker);
    ReleaseWakeList(it->second.wake_list);
    conditions_.erase(it);
    try {
      session->OnConditionResult(id, checker.get(), now);
    } catch (...) {
      LogError("unknown exception while processing session=%p", static_cast<void*>(session));
      session->Finish();
    }
    checker.reset();
    DeleteIfFinished(session);
    it = conditions_.upper_bound(id);
  }
  delivering_conditions_ = false;
  // Nothing is added meanwhile (the delivery is over); a session deleted
  // meanwhile leaves a null entry (DeleteSession).
  for (size_t i = 0; i < deferred_completions_.size(); ++i) {
    ISession* session = deferred_completions_[i];
    if (session == nullptr) continue;
    deferred_completions_[i] = nullptr;
    try {
      session->CompleteDeferredAnswer(now);
    } catch (...) {
      LogError("unknown exception while completing session=%p", static_cast<void*>(session));
      session->Finish();
    }
    DeleteIfFinished(session);
  }
  deferred_completions_.clear();
}

bool WorkerThread::DeferAnswerCompletion(ISession* session) {
  if (!delivering_conditions_ || session == nullptr) return false;
  deferred_completions_.push_back(session);
  return true;
}

bool WorkerThread::CreateDownloaderSession(CacheItem* item, int fd, SSL_CTX* tls_context, SSL* tls,
                                           SslContextCache* tls_cache, uint64_t offset, uint64_t size) {
  if (item == nullptr || fd <= 0) return false;
  auto* session = new DownloaderSession(WallNow(), item, fd, tls_context, tls, tls_cache, offset, size, &sessions_,
                                        selector_.get());
  LogDebug("created downloader session=%p(s=%d key='%s' offset=%llu size=%llu)", static_cast<void*>(session), fd,
           item->GetKey().c_str(), static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
  return true;
}

#include "core/server/server.h"

#include <unistd.h>

#include <algorithm>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/base/url_query.h"
#include "core/net/socket_utils.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"
#include "core/server/server_thread.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "core/server/stream_checker_settings.h"
#include "core/server/thumbnail_requests_queue.h"
#include "platform/selector.h"

// The wait behind WaitExit: Boost.Thread's condition variable, so that the
// wait is an interruption point of the thread that sleeps in it.
struct Server::ExitSignal {
  boost::mutex mutex;
  boost::condition_variable condition;
};

namespace {

std::string ThreadName(const ThreadRow& row, int index) {
  switch (row.numbering) {
    case ThreadNumbering::kFromOne:
      return row.name + std::to_string(index + 1);
    case ThreadNumbering::kFromZero:
      return row.name + std::to_string(index);
    case ThreadNumbering::kNone:
      break;
  }
  return row.name;
}

// The row's failure text with "%d" replaced by the index (the text is never
// used as a format: a stray conversion in it cannot read the stack).
std::string FailureText(const ThreadRow& row, int index) {
  std::string text = row.failure_text.empty() ? "failed to create " + row.name + " thread" : row.failure_text;
  const size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(index));
  return text;
}

}  // namespace

Server::Server() : Server(ServerStartTable()) {}

Server::Server(ServerStartTable table)
    : table_(std::move(table)),
      accepted_clients_(QueueCapacity(GetConfig().GetWorkerThreads(), 2000)),
      websocket_live_clients_(
          QueueCapacity(GetConfig().GetWebsocketLiveMaxViewers(), GetConfig().GetWebsocketLiveWorkerThreads())),
      exit_signal_(std::make_unique<ExitSignal>()) {
  AddBuiltInRows();
}

Server::~Server() {
  // A thread the settings processor started after the main wait (or
  // without one) still runs: it must end before the server goes.
  if (geo_thread_ != nullptr) {
    Stop();
    JoinGeoDbUpdateThread();
  }
}

void Server::SetStatistics(std::unique_ptr<Statistics> statistics) { statistics_ = std::move(statistics); }

std::shared_ptr<ThumbnailRequestsQueue> Server::GetThumbnailQueue() const {
  std::lock_guard<std::mutex> guard(thumbnail_queue_mutex_);
  return thumbnail_queue_;
}

void Server::SetThumbnailQueue(std::shared_ptr<ThumbnailRequestsQueue> queue) {
  std::lock_guard<std::mutex> guard(thumbnail_queue_mutex_);
  thumbnail_queue_ = std::move(queue);
}

bool Server::PushThumbnailRequest(std::shared_ptr<ThumbnailRequest> request) {
  std::shared_ptr<ThumbnailRequestsQueue> queue = GetThumbnailQueue();
  return queue && queue->Push(std::move(request));
}

void Server::SetAdvertisingQueue(std::unique_ptr<AdvertisingRequestsQueue> queue) {
  // A second queue replaces the first only for later pushes; the first stays
  // alive with the server, as pushers may still hold it.
  AdvertisingRequestsQueue* raw = queue.get();
  if (advertising_queue_owner_) retired_advertising_queues_.push_back(std::move(advertising_queue_owner_));
  advertising_queue_owner_ = std::move(queue);
  advertising_queue_.store(raw, std::memory_order_release);
}

void Server::SetSessionManager(std::unique_ptr<SessionManager> session_manager) {
  session_manager_ = std::move(session_manager);
}

void Server::AddBuiltInRows() {
  table_.AddObject(ObjectRows::kTimeService, [](StartContext& run) {
    run.time_service_ = std::make_unique<TimeService>();
  });
  table_.AddMainWaitStep(MainWaitSteps::kGeoDbUpdateJoin, [this](StartContext&) { JoinGeoDbUpdateThread(); });
  table_.AddMainWaitStep(MainWaitSteps::kAcceptedQueueDrain,
                         [this](StartContext&) { DrainAcceptedClients(); });
  table_.AddShutdownStep(ShutdownSteps::kListenerSelector, [](Server& server) {
    if (server.listener_selector_) server.listener_selector_->Close();
    server.listener_selector_.reset();
  });
  table_.AddShutdownStep(ShutdownSteps::kListeningSockets, [](Server& server) {
    for (const ListeningSocket& listening : server.listening_sockets_) CloseSocket(listening.socket, "listener");
    server.listening_sockets_.clear();
  });
  table_.AddShutdownStep(ShutdownSteps::kPidfile, [](Server&) {
    const std::string& path = GetConfig().GetPidfilePath();
    if (!path.empty()) unlink(path.c_str());
  });
  table_.AddShutdownStep(ShutdownSteps::kServerStopped, [](Server&) { LogInfo("server stopped"); });
}

bool Server::Prepare() {
  if (!WritePidfile()) return false;
  // Read by every HTTP session; filled before any worker starts.
  InitOriginQueryExclusions();
  listener_selector_.reset(CreateSelectBasedSelector());
  Utils::InitSslExDataIndex();
  ssl_contexts_ = std::make_unique<SslContextCache>();
  if (!ssl_contexts_->Reload(false)) {
    LogError("failed to load SSL certificate(s)");
    return false;
  }
  return OpenListeningSockets();
}

bool Server::WritePidfile() {
  const std::string& path = GetConfig().GetPidfilePath();
  if (path.empty()) return true;
  FILE* file = std::fopen(path.c_str(), "we");
  bool written = file != nullptr && std::fprintf(file, "%u\n", static_cast<unsigned>(getpid())) > 0;
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    LogError("failed to create pidfile='%s'", path.c_str());
    return false;
  }
  return true;
}

int Server::Run() {
  StartContext run(*this, table_);
  int result = 0;
  try {
    result = StartAll(run);
  } catch (...) {
    // The threads already started use the objects of this frame.
    Stop();
    MainWait(run);
    throw;
  }
  if (result != 0) Stop();
  // Started: from here on error lines belong in the log alone.
  if (result == 0) SetErrorsToStandardError(false);
  MainWait(run);
  return result;
}

int Server::StartAll(StartContext& run) {
  for (const ServerStartTable::Entry* entry : table_.RunSequence()) {
    if (entry->is_thread) {
      if (!StartThreads(run, entry->thread)) return 1;
    } else if (!entry->step(run)) {
      return 1;
    }
  }
  return 0;
}

bool Server::StartThreads(StartContext& run, const ThreadRow& row) {
  const int count = row.count ? row.count(run) : 1;
  for (int index = 0; index < count; ++index) {
    std::unique_ptr<ServerThread> thread = row.create ? row.create(run, ThreadName(row, index), index) : nullptr;
    if (!thread || !thread->Start()) {
      LogError("%s", FailureText(row, index).c_str());
      return false;
    }
    ServerThread* started = thread.get();
    run.threads_.push_back(std::move(thread));
    if (row.interruptible) {
      std::lock_guard<std::mutex> lock(interrupt_mutex_);
      // It never polls the exit flag: a stop that came first is delivered
      // now, or it would never end.
      if (IsExitRequested()) {
        started->Interrupt();
      } else {
        interruptible_.push_back(started);
      }
    }
    if (row.started) row.started(run, *started, index);
  }
  return true;
}

void Server::MainWait(StartContext& run) {
  for (const std::unique_ptr<ServerThread>& thread : run.threads_) {
    if (IsInterruptible(thread.get())) {
      // Only Stop ends it: wait for the stop (or its own end) so that the
      // interruption and the join never overlap.
      while (!IsExitRequested() && !thread->IsFinished()) WaitExitMs(500);
      ForgetInterruptible(thread.get());
    }
    thread->Join();
  }
  {
    std::lock_guard<std::mutex> lock(interrupt_mutex_);
    interruptible_.clear();
  }
  for (std::unique_ptr<ServerThread>& thread : run.threads_) thread.reset();
  run.threads_.clear();
  for (const auto& [number, action] : table_.MainWaitSequence()) action(run);
}

void Server::DrainAcceptedClients() {
  LogDebug("cleaning up accepted queue");
  for (;;) {
    const AcceptedClient client = accepted_clients_.Pop();
    if (client.socket < 1) break;
    CloseSocket(client.socket, "client");
  }
}

bool Server::IsInterruptible(ServerThread* thread) {
  std::lock_guard<std::mutex> lock(interrupt_mutex_);
  return std::find(interruptible_.begin(), interruptible_.end(), thread) != interruptible_.end();
}

void Server::ForgetInterruptible(ServerThread* thread) {
  std::lock_guard<std::mutex> lock(interrupt_mutex_);
  interruptible_.erase(std::remove(interruptible_.begin(), interruptible_.end(), thread), interruptible_.end());
}

void Server::Shutdown() {
  for (const auto& [number, action] : table_.ShutdownSequence()) action(*this);
}

void Server::Stop() {
  std::lock_guard<std::mutex> lock(interrupt_mutex_);
  {
    boost::lock_guard<boost::mutex> wait_lock(exit_signal_->mutex);
    exit_requested_.store(true);
  }
  exit_signal_->condition.notify_all();
  {
    std::lock_guard<std::mutex> wakers_lock(exit_wakers_mutex_);
    for (const auto& [id, wake] : exit_wakers_) wake();
  }
  for (ServerThread* thread : interruptible_) thread->Interrupt();
  interruptible_.clear();
}

void Server::FailStartup() {
  failed_startup_.store(true);
  Stop();
}

std::unique_ptr<ServerExitWaker> Server::AddExitWaker(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(exit_wakers_mutex_);
  const uint64_t id = ++next_exit_waker_;
  exit_wakers_.emplace_back(id, std::move(wake));
  return std::make_unique<ServerExitWaker>(this, id);
}

ServerExitWaker::~ServerExitWaker() {
  // Under the mutex Stop holds while it calls the wakers: once this
  // returns, none of them runs any more.
  std::lock_guard<std::mutex> lock(server_->exit_wakers_mutex_);
  auto& wakers = server_->exit_wakers_;
  for (auto it = wakers.begin(); it != wakers.end(); ++it) {
    if (it->first == id_) {
      wakers.erase(it);
      return;
    }
  }
}

bool Server::WaitExit(int seconds, const std::atomic<bool>* stop_flag) {
  for (int64_t step = 0; step < 2 * static_cast<int64_t>(seconds); ++step) {
    if (WaitExitMs(500)) {
      LogVerbose("exit requested");
      return true;
    }
    if (stop_flag != nullptr && stop_flag->load()) return false;
  }
  return false;
}

bool Server::WaitExitMs(int milliseconds) {
  boost::unique_lock<boost::mutex> lock(exit_signal_->mutex);
  if (milliseconds <= 0) return IsExitRequested();
  return exit_signal_->condition.wait_for(lock, boost::chrono::milliseconds(milliseconds),
                                          [this] { return IsExitRequested(); });
}

OS::ISelector* Server::GetListenerSelector() const { return listener_selector_.get(); }

IUrlRequestHandler& Server::GetRequestsProcessor() const {
  if (requests_processor_ == nullptr) {
    LogError("requests_processor_ is not assigned");
    throw std::runtime_error("requests_processor_ is not assigned");
  }
  return *requests_processor_;
}

int RunServerSteps(Server& server) {
  if (!server.Prepare()) return 1;
  const int result = server.Run();
  server.Shutdown();
  return server.HasFailedStartup() ? 1 : result;
}

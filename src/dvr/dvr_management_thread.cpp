#include "dvr/dvr_management_thread.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core/base/logger.h"
#include "core/server/server.h"

bool DvrManagementQueue::Push(DvrManagementRequestPtr request) {
  if (!request) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (requests_.size() >= kCapacity) return false;
  requests_.push_back(std::move(request));
  pushed_.notify_one();
  return true;
}

bool DvrManagementQueue::WaitForRequest(int timeout_ms, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  return pushed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return !requests_.empty() || (stop && stop()); }) &&
         !requests_.empty();
}

void DvrManagementQueue::WakeWaiters() {
  std::lock_guard<std::mutex> guard(mutex_);
  pushed_.notify_all();
}

DvrManagementRequestPtr DvrManagementQueue::Pop() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (requests_.empty()) return nullptr;
  DvrManagementRequestPtr request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

size_t DvrManagementQueue::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_.size();
}

DvrManagementThread::DvrManagementThread(Server* server, std::string name, DvrManagementQueue* queue,
                                         DvrManagementSessionFactory make_session)
    : ServerThread(server, std::move(name)),
      selector_(CreateSelectBasedSelector()),
      queue_(queue),
      make_session_(std::move(make_session)) {}

DvrManagementThread::~DvrManagementThread() {
  current_session_.reset();
  if (selector_) selector_->Close();
}

int DvrManagementThread::Step(int idle_wait_ms) {
  if (!current_session_ && queue_ != nullptr) {
    if (DvrManagementRequestPtr request = queue_->Pop()) {
      if ((request->type == DvrManagementRequest::kExportMp4 || request->type == DvrManagementRequest::kCleanupArchive) &&
          make_session_) {
        try {
          current_session_ = make_session_(*selector_, *request);
        } catch (const std::exception& error) {
          // Dropped with its socket: the client sees a closed connection.
          LogError("failed to start dvr management session stream='%s': %s", request->stream.c_str(), error.what());
          current_session_.reset();
        } catch (...) {
          LogError("failed to start dvr management session stream='%s'", request->stream.c_str());
          current_session_.reset();
        }
      }
    }
  }
  if (current_session_) {
    int wait = 500;
    if (!current_session_->IsIdle()) {
      current_session_->ProcessPendingWork();
      // A session that gave up without a reply may never see another
      // socket event: it must not hold the thread.
      if (current_session_->IsFinished()) {
        current_session_.reset();
        return 0;
      }
      wait = 5;
    }
    selector_->Wait(this, wait);
    return 0;
  }
  // Right after a session the queue is polled again within milliseconds,
  // then ever more slowly up to every 500 ms.
  return idle_wait_ms < 500 ? idle_wait_ms + 1 : idle_wait_ms;
}

int DvrManagementThread::Run() {
  LogDebug("DvrManagementThread started");
  std::unique_ptr<ServerExitWaker> exit_waker;
  if (queue_ != nullptr) exit_waker = GetServer()->AddExitWaker([this] { queue_->WakeWaiters(); });
  int idle_wait = 500;
  while (!GetServer()->IsExitRequested()) {
    idle_wait = Step(idle_wait);
    if (idle_wait <= 0) continue;
    // An idle thread sleeps on the queue, so a request pushed by the
    // management API is taken at once, not at the next poll; the exit
    // wakes it too.
    if (queue_ != nullptr) {
      queue_->WaitForRequest(idle_wait, [this] { return GetServer()->IsExitRequested(); });
    } else if (GetServer()->WaitExitMs(idle_wait)) {
      break;
    }
  }
  current_session_.reset();
  LogDebug("exit requested");
  LogDebug("DvrManagementThread stopped");
  return 0;
}

void DvrManagementThread::OnSocketEvent(int fd, uint32_t events, int64_t now) {
  if (!current_session_) {
    LogError("unknown socket event: [%d]:%d", fd, static_cast<int>(events));
    return;
  }
  current_session_->OnSocketEvent(fd, events, now);
  if (current_session_->IsFinished()) current_session_.reset();
}

#include "playlists/server_playlist_thread.h"

#include <chrono>

#include "core/base/logger.h"
#include "platform/crash_handler.h"

ServerPlaylistThread::ServerPlaylistThread(const ServerPlaylistTask& task,
                                           std::unique_ptr<TrustedSystemTimeSourceInterface> clock,
                                           LiveStreamManager* registry, ServerPlaylistStatus* status)
    : name_(task.Stream), processor_(std::move(clock), registry, status) {
  stop_requested_ = !processor_.SetTask(task);
}

ServerPlaylistThread::~ServerPlaylistThread() {
  RequestStop();
  Join();
}

bool ServerPlaylistThread::Start() {
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ServerPlaylistThread::UpdateTask(const ServerPlaylistTask& task) {
  if (task.Stream != name_) return;
  while (task_lock_.test_and_set(std::memory_order_acquire)) {
  }
  pending_task_ = task;
  task_updated_ = true;
  task_lock_.clear(std::memory_order_release);
}

void ServerPlaylistThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_one();
}

void ServerPlaylistThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void ServerPlaylistThread::Run() {
  // A stack overflow in a demuxer still reaches the crash log.
  Platform::InstallCrashStackForThread();
  SetLogThreadName("splaylist");
  LogDebug("[%s] server playlist started", name_.c_str());
  int64_t wait = 0;
  // The wait a step returns counts from the moment the step read the
  // clock, not from its end: pushing a large frame into the output takes
  // milliseconds, which would otherwise delay the packets after it as much.
  std::chrono::steady_clock::time_point step_start = std::chrono::steady_clock::now();
  while (!stop_requested_) {
    if (wait > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_until(lock, step_start + std::chrono::milliseconds(wait), [this] { return stop_requested_.load(); });
      if (stop_requested_) break;
    }
    if (task_updated_) {
      ServerPlaylistTask task;
      while (task_updated_) {
        while (task_lock_.test_and_set(std::memory_order_acquire)) {
        }
        task = pending_task_;
        task_updated_ = false;
        task_lock_.clear(std::memory_order_release);
      }
      if (!processor_.SetTask(task)) break;
    }
    step_start = std::chrono::steady_clock::now();
    wait = processor_.Process(stop_requested_);
  }
  LogDebug("[%s] server playlist stopped", name_.c_str());
  finished_ = true;
}

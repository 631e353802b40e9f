#pragma once
// One thread ("splaylist") per playlist task: owns the task's processor and
// sleeps between its steps. The sync thread creates, updates and stops it;
// a changed task is taken at the thread's next wake-up.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "playlists/server_playlist_processor.h"

class ServerPlaylistThread {
 public:
  // A refused task gives a thread that stops as soon as it starts.
  explicit ServerPlaylistThread(const ServerPlaylistTask& task,
                                std::unique_ptr<TrustedSystemTimeSourceInterface> clock = nullptr,
                                LiveStreamManager* registry = nullptr, ServerPlaylistStatus* status = nullptr);
  // Stops and joins a thread that is still running.
  ~ServerPlaylistThread();
  ServerPlaylistThread(const ServerPlaylistThread&) = delete;
  ServerPlaylistThread& operator=(const ServerPlaylistThread&) = delete;

  bool Start();
  // Ignored for a task of another Stream.
  void UpdateTask(const ServerPlaylistTask& task);
  void RequestStop();
  void Join();
  bool IsFinished() const { return finished_.load(); }
  const std::string& GetName() const { return name_; }

 private:
  void Run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
  std::atomic_flag task_lock_ = ATOMIC_FLAG_INIT;
  ServerPlaylistTask pending_task_;
  std::atomic<bool> task_updated_{false};
  ServerPlaylistProcessor processor_;
};

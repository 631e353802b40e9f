#pragma once
// The one process-wide server: prepares, runs and stops everything.
#include <atomic>
#include <condition_variable>
#include <mutex>

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fatal start-up failures end the process with exit code 1 (logged).
  void Prepare();
  // Runs until the exit is requested; returns 0, or 1 when start-up gave up.
  int Run();
  // Releases what Run created; logs "server stopped".
  void Shutdown();

  // Requests the exit; callable from any thread.
  void Stop();
  bool IsExitRequested() const { return exit_requested_.load(); }

  // Sleeps up to seconds; true when the exit was requested meanwhile.
  bool WaitExit(int seconds);

 private:
  std::atomic<bool> exit_requested_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
};

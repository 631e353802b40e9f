#pragma once
// Programs the server starts (workers, companions) and their end.
//
// Every child is reaped by its own pid and by nobody else: there is no
// SIGCHLD handler and no wait for "any child", so any number of threads may
// wait for or stop their own children at once without taking each other's
// exit statuses. A thread waiting for a child sleeps on the child's pidfd
// (Linux 5.3 and later); where pidfd_open is refused it polls waitpid
// (WNOHANG) at short, growing intervals. Every wait is bounded.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

struct ChildStartOptions {
  // Set in the child's environment, over the server's own values.
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard output and error to /dev/null (standard input always is).
  bool null_output = false;
};

class ChildProcess {
 public:
  // argv[0] is the program's path (no search, no shell). Null with error set
  // when the program cannot be started. The child starts with no signal
  // blocked; other dispositions and descriptors are inherited as exec
  // leaves them.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const ChildStartOptions& options, std::string* error);

  // A child still running is killed (SIGKILL) and reaped: none outlives its
  // object as a zombie.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t id() const { return pid_; }

  // False once the child has ended (it is reaped here).
  bool Running();
  // Waits up to timeout_ms for the child to end; true when it has ended and
  // is reaped.
  bool WaitFor(uint32_t timeout_ms);
  // Sends sig to the child; false (nothing sent) once it was reaped, so a
  // pid the system gave to another process is never signalled.
  bool Signal(int sig);
  // SIGKILL, then waits up to timeout_ms for the end. True when it ended.
  bool Kill(uint32_t timeout_ms);
  // The status waitpid gave, or -1 while the child was not reaped.
  int status();

  // Whether waits sleep on a pidfd (false: the polling fallback).
  bool uses_pidfd() const { return pidfd_ >= 0; }

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Reaps the child when it has ended; true once it is reaped.
  bool TryReap();

  const pid_t pid_;
  const int pidfd_;
  // Guards the reap and every signal, so that no signal follows the reap.
  std::mutex mutex_;
  bool reaped_ = false;
  int status_ = -1;
};

// Test seam: false makes Start not open pidfds, as on a kernel without them.
void SetChildPidfdEnabled(bool enabled);

}  // namespace Platform

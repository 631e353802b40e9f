#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace Platform {
namespace {

std::atomic<bool> g_pidfd_enabled{true};

// -1 where the kernel (or a seccomp filter) refuses pidfds.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (!g_pidfd_enabled.load(std::memory_order_relaxed)) return -1;
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  // The descriptor is the server's own: no worker started later inherits it.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, perhaps not in buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}

// The server's environment with the names of extra replaced by its values.
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const size_t name_size = equals != nullptr ? static_cast<size_t>(equals - *entry) : std::strlen(*entry);
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& item) {
      return item.first.size() == name_size && item.first.compare(0, name_size, *entry, name_size) == 0;
    });
    if (!replaced) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void SetChildPidfdEnabled(bool enabled) { g_pidfd_enabled.store(enabled); }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const ChildStartOptions& options, std::string* error) {
  auto fail = [error](const std::string& text) -> std::unique_ptr<ChildProcess> {
    if (error != nullptr) *error = text;
    return nullptr;
  };
  if (argv.empty() || argv[0].empty()) return fail("no program");
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = ChildEnvironment(options.environment);
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("failed to prepare the child's descriptors");
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail("failed to prepare the child's attributes");
  }
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && options.null_output) {
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // The server blocks its stop signals in every thread for the signal
  // thread; a child must not start with them blocked.
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, arg_pointers[0], &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("failed to start '" + argv[0] + "': " + ErrnoText(rc));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, OpenPidfd(pid)));
}

ChildProcess::~ChildProcess() {
  // A child that ignores even SIGKILL for this long is stuck in the kernel;
  // it is not a zombie yet and the system reaps it once the server ends.
  constexpr uint32_t kKillWaitMs = 5000;
  Kill(kKillWaitMs);
  if (pidfd_ >= 0) close(pidfd_);
}

bool ChildProcess::TryReap() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return true;
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return false;
  // ECHILD: nothing of ours to wait for any more (the child was reaped
  // behind our back, e.g. with SIGCHLD ignored); treated as ended so no
  // wait and no signal reaches a pid the system may have reused.
  reaped_ = true;
  status_ = rc == pid_ ? status : -1;
  return true;
}

bool ChildProcess::Running() { return !TryReap(); }

bool ChildProcess::WaitFor(uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (TryReap()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Rounded up: a wake-up a little early only loops once more.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (pidfd_ >= 0) {
      // Readable once the child has ended; EINTR and spurious wake-ups loop.
      pollfd entry{pidfd_, POLLIN, 0};
      poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

bool ChildProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return false;
  return kill(pid_, sig) == 0;
}

bool ChildProcess::Kill(uint32_t timeout_ms) {
  if (TryReap()) return true;
  Signal(SIGKILL);
  return WaitFor(timeout_ms);
}

int ChildProcess::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

}  // namespace Platform

#include "platform/process_info.h"

#include <sys/stat.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace Platform {

void RestrictNewFileModes() {
  const mode_t started_with = ::umask(027);
  ::umask(started_with | 027);
}
namespace {
thread_local char t_log_name[kThreadLogNameSize] = {};
}

std::string GetExecutablePath() {
  // PATH_MAX, not a short fixed buffer: a long install path must not
  // silently fall back to the working directory.
  char path[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0 || n >= PATH_MAX) return std::string();
  return std::string(path, static_cast<size_t>(n));
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

const char* ThreadLogName() { return t_log_name; }

void SetThreadLogName(const char* name) {
  std::memset(t_log_name, 0, sizeof(t_log_name));
  if (name == nullptr) return;
  std::strncpy(t_log_name, name, kThreadLogNameSize - 1);
  // The kernel keeps 15 characters; the logger's table keeps the full name.
  char short_name[16] = {};
  std::strncpy(short_name, name, sizeof(short_name) - 1);
  pthread_setname_np(pthread_self(), short_name);
}

bool RaiseOpenFileLimit(uint64_t& soft, uint64_t& hard) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (raised.rlim_cur == RLIM_INFINITY) {
      // The kernel caps descriptors at fs.nr_open even without a hard limit.
      if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long nr_open = 0;
        if (std::fscanf(file, "%llu", &nr_open) == 1 && nr_open > limit.rlim_cur) raised.rlim_cur = nr_open;
        std::fclose(file);
      }
    }
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  soft = limit.rlim_cur;
  hard = limit.rlim_max;
  return true;
}

int32_t OpenFileShare(uint32_t divisor, int32_t most) {
  rlimit files{};
  if (divisor == 0 || getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return most;
  return static_cast<int32_t>(std::min<rlim_t>(static_cast<rlim_t>(most), files.rlim_cur / divisor));
}

bool OpenFileBudget::Take() {
  int32_t limit = limit_.load(std::memory_order_relaxed);
  if (limit < 0) {
    limit = OpenFileShare(divisor_, most_);
    limit_.store(limit, std::memory_order_relaxed);
  }
  // Counted first, so that threads taking at once cannot pass the bound.
  if (held_.fetch_add(1, std::memory_order_relaxed) < limit) return true;
  held_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

}  // namespace Platform

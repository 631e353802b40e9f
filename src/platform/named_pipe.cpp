#include "platform/named_pipe.h"

#include <boost/container/small_vector.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/platform_log.h"

namespace Platform {

namespace {

constexpr std::string_view kWindowsPipePrefix = "\\\\.\\pipe\\";

std::atomic<bool> g_worker_mode{false};

struct ServerDirectory {
  std::mutex mutex;
  std::string path;
  bool attempted = false;
  bool removal_registered = false;
};

ServerDirectory& GetServerDirectory() {
  // Never destroyed: the exit handler below still reads it.
  static ServerDirectory* directory = new ServerDirectory();
  return *directory;
}

std::string ErrorText(int error) {
  char buffer[256];
  return std::string(strerror_r(error, buffer, sizeof(buffer)));
}

// A directory of ours that nobody else may enter: created 0700 when missing;
// an existing one must be ours, and is closed to others if it was not.
bool EnsurePrivateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Log(kPlatformLogError, "failed to create pipe directory %s: %s", path.c_str(), ErrorText(errno).c_str());
    return false;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Log(kPlatformLogError, "pipe directory %s is not a directory", path.c_str());
    return false;
  }
  if (info.st_uid != geteuid()) {
    Log(kPlatformLogError, "pipe directory %s belongs to uid %u", path.c_str(), static_cast<unsigned>(info.st_uid));
    return false;
  }
  if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    Log(kPlatformLogError, "failed to close pipe directory %s: %s", path.c_str(), ErrorText(errno).c_str());
    return false;
  }
  return true;
}

void RemoveAtExit() { RemovePipeDirectory(); }

// Directories of our servers that died without their exit handler (killed)
// would pile up under the root; those of live processes stay.
void SweepDeadServerDirectories() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kPipeRootDir, error)) {
    const std::string leaf = entry.path().filename().string();
    if (leaf.empty() || leaf.find_first_not_of("0123456789") != std::string::npos || leaf.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(leaf));
    struct stat info {};
    if (pid == getpid() || lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid()) {
      continue;
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

void SetBufferSize(int fd, int option) {
  const int size = kPipeSocketBuffer;
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  if (path.empty() || path.size() > kMaxPipePathLength) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void UseWorkerPipeDirectory() {
  g_worker_mode.store(true);
  // A reader that went away must fail the write, not end the worker.
  signal(SIGPIPE, SIG_IGN);
}

bool IsWorkerPipeProcess() { return g_worker_mode.load(); }

std::string PipeDirectory() {
  if (g_worker_mode.load()) {
    const char* given = std::getenv(kPipeDirEnv);
    return (given != nullptr && given[0] != '\0') ? std::string(given) : std::string(kPipeRootDir);
  }
  ServerDirectory& directory = GetServerDirectory();
  std::lock_guard<std::mutex> lock(directory.mutex);
  if (!directory.attempted) {
    directory.attempted = true;
    const std::string own = std::string(kPipeRootDir) + "/" + std::to_string(getpid());
    if (EnsurePrivateDirectory(kPipeRootDir)) SweepDeadServerDirectories();
    if (EnsurePrivateDirectory(kPipeRootDir) && EnsurePrivateDirectory(own)) {
      directory.path = own;
      if (!directory.removal_registered) {
        directory.removal_registered = true;
        std::atexit(RemoveAtExit);
      }
    }
  }
  return directory.path;
}

void RemovePipeDirectory() {
  if (g_worker_mode.load()) return;
  ServerDirectory& directory = GetServerDirectory();
  std::lock_guard<std::mutex> lock(directory.mutex);
  if (directory.path.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(directory.path, error);
  directory.path.clear();
}

void ResetPipeDirectoryForTesting() {
  RemovePipeDirectory();
  ServerDirectory& directory = GetServerDirectory();
  std::lock_guard<std::mutex> lock(directory.mutex);
  directory.attempted = false;
}

std::string PipePath(std::string_view name) {
  if (!name.empty() && name.front() == '/') {
    return name.size() <= kMaxPipePathLength ? std::string(name) : std::string();
  }
  if (name.substr(0, kWindowsPipePrefix.size()) == kWindowsPipePrefix) name.remove_prefix(kWindowsPipePrefix.size());
  // A name is one path component; anything that could leave the directory
  // is refused.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::string();
  const std::string dir = PipeDirectory();
  if (dir.empty()) return std::string();
  std::string path = dir + "/" + std::string(name);
  if (path.size() > kMaxPipePathLength) return std::string();
  return path;
}

PipeListener::PipeListener(std::string path)
    : path_(std::move(path)), expected_pid_(IsWorkerPipeProcess() ? getppid() : getpid()) {}

PipeListener::~PipeListener() { Close(); }

bool PipeListener::Create() {
  Close();
  sockaddr_un address;
  if (!FillAddress(path_, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A socket left by a process that died keeps its path; a second live
  // instance of the same name is the caller's mistake and loses its path.
  struct stat info {};
  if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path_.c_str());
  SetBufferSize(fd, SO_RCVBUF);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  return true;
}

bool PipeListener::Connect(int timeout_ms) {
  if (connection_fd_ >= 0) return true;
  if (listen_fd_ < 0) return false;
  const int64_t deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
  // Each round either accepts a client or waits; refused clients cannot
  // keep us here past the deadline.
  for (int round = 0; round < 100000; ++round) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ucred credentials{};
      socklen_t length = sizeof(credentials);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        Log(kPlatformLogError, "failed to read the peer of pipe %s: %s", path_.c_str(), ErrorText(errno).c_str());
        close(fd);
      } else if (credentials.uid != geteuid() || credentials.pid != expected_pid_) {
        Log(kPlatformLogError, "pipe %s refused a client uid=%u pid=%d (expected uid=%u pid=%d)", path_.c_str(),
            static_cast<unsigned>(credentials.uid), static_cast<int>(credentials.pid),
            static_cast<unsigned>(geteuid()), static_cast<int>(expected_pid_));
        close(fd);
      } else {
        SetBufferSize(fd, SO_RCVBUF);
        connection_fd_ = fd;
        // One instance: nobody else reaches this pipe from now on.
        close(listen_fd_);
        listen_fd_ = -1;
        unlink(path_.c_str());
        return true;
      }
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd waiting{listen_fd_, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

int PipeListener::TakeConnection() {
  const int fd = connection_fd_;
  connection_fd_ = -1;
  return fd;
}

void PipeListener::Close() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
  }
  if (connection_fd_ >= 0) {
    close(connection_fd_);
    connection_fd_ = -1;
  }
}

int PipeConnect(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    if (error != nullptr) *error = "invalid pipe path";
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error != nullptr) *error = ErrorText(errno);
    return -1;
  }
  SetBufferSize(fd, SO_SNDBUF);
  // With listen(1) a full backlog would make connect wait; a pipe that is
  // taken must fail at once instead.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (error != nullptr) *error = ErrorText(errno);
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, flags);
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
    if (error != nullptr) *error = "pipe owned by another user";
    close(fd);
    return -1;
  }
  timeval timeout{kPipeSendTimeoutMs / 1000, (kPipeSendTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

bool PipeSendAll(int fd, const PipeSlice* slices, size_t count) {
  if (fd < 0) return false;
  // Frame messages have a handful of slices: no allocation for those.
  boost::container::small_vector<iovec, 8> vectors;
  for (size_t i = 0; i < count; ++i) {
    if (slices[i].size > 0) vectors.push_back(iovec{const_cast<void*>(slices[i].data), slices[i].size});
  }
  size_t first = 0;
  while (first < vectors.size()) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = std::min<size_t>(vectors.size() - first, IOV_MAX);
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // EAGAIN here is the send time-out: the reader stopped reading.
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (first < vectors.size() && left >= vectors[first].iov_len) {
      left -= vectors[first].iov_len;
      ++first;
    }
    if (left > 0) {
      vectors[first].iov_base = static_cast<uint8_t*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace Platform

#include "platform/selector.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/platform_log.h"
#include "platform/socket_errors.h"

namespace OS {

namespace {

constexpr uint32_t kPeerGone = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

uint32_t KernelEvents(uint32_t events) {
  uint32_t kernel = 0;
  if (events & kEventIn) kernel |= EPOLLIN;
  if (events & kEventOut) kernel |= EPOLLOUT;
  // Without bit 1 only the peer's close wakes the descriptor, not its data.
  if ((events & kEventConnClosed) && !(events & kEventIn)) kernel |= EPOLLRDHUP;
  return kernel;
}

uint64_t EventData(int fd, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

SelectBasedSelector::SelectBasedSelector() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) Platform::Log(Platform::kPlatformLogError, "epoll_create1() failed errno=%d", errno);
}

SelectBasedSelector::~SelectBasedSelector() { Close(); }

void SelectBasedSelector::Close() {
  if (epoll_fd_ >= 0) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
  for (Entry& entry : entries_) entry.in_kernel = false;
}

uint32_t SelectBasedSelector::RegisteredEvents(int fd) const {
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size() || !entries_[fd].registered) return 0;
  return entries_[fd].events;
}

void SelectBasedSelector::CountBits(uint32_t events, int delta) {
  if (events & kEventIn) read_count_ += delta;
  if (events & kEventOut) write_count_ += delta;
  if (events & kEventConnClosed) disconnect_count_ += delta;
}

bool SelectBasedSelector::Apply(int fd, Entry& entry, uint32_t events) {
  const uint32_t kernel = KernelEvents(events);
  if (kernel == 0) {
    if (entry.in_kernel) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      entry.in_kernel = false;
    } else if (!entry.registered && fcntl(fd, F_GETFD) < 0) {
      return false;  // not an open descriptor
    }
    return true;
  }
  if (epoll_fd_ < 0) return false;
  epoll_event event{};
  event.events = kernel;
  event.data.u64 = EventData(fd, entry.generation);
  int op = entry.in_kernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int result = epoll_ctl(epoll_fd_, op, fd, &event);
  // The kernel drops a descriptor from the set when it is closed, and a
  // closed number may come back as a new socket: follow the kernel's view.
  if (result != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
    result = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  } else if (result != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
    result = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
  }
  if (result != 0) return false;
  entry.in_kernel = true;
  return true;
}

bool SelectBasedSelector::Add(int fd, uint32_t events) {
  if (fd < 0) return false;
  if (static_cast<size_t>(fd) >= entries_.size()) entries_.resize(static_cast<size_t>(fd) + 1);
  Entry& entry = entries_[fd];
  if (entry.registered) {
    const uint32_t merged = entry.events | events;
    if (!Apply(fd, entry, merged)) return false;
    CountBits(entry.events, -1);
    entry.events = merged;
    CountBits(merged, 1);
    return true;
  }
  ++entry.generation;
  entry.in_kernel = false;
  if (!Apply(fd, entry, events)) return false;
  entry.registered = true;
  entry.events = events;
  CountBits(events, 1);
  Platform::ForgetSocketError(fd);
  return true;
}

bool SelectBasedSelector::Modify(int fd, uint32_t events) {
  if (fd < 0) return false;
  if (static_cast<size_t>(fd) < entries_.size() && entries_[fd].registered) {
    Entry& entry = entries_[fd];
    // Sessions re-state their interest at every step; only a change costs
    // a system call.
    if (entry.events == events) return true;
    if (!Apply(fd, entry, events)) return false;
    CountBits(entry.events, -1);
    entry.events = events;
    CountBits(events, 1);
    return true;
  }
  return Add(fd, events);
}

bool SelectBasedSelector::Remove(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size() || !entries_[fd].registered) return true;
  Entry& entry = entries_[fd];
  bool ok = true;
  if (entry.in_kernel && epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) {
    // Already closed (and so already out of the set) is fine.
    ok = errno == ENOENT || errno == EBADF;
  }
  CountBits(entry.events, -1);
  entry.registered = false;
  entry.in_kernel = false;
  entry.events = 0;
  return ok;
}

SelectBasedSelector::Entry* SelectBasedSelector::Current(uint64_t data) {
  const int fd = static_cast<int>(static_cast<uint32_t>(data));
  const uint32_t generation = static_cast<uint32_t>(data >> 32);
  if (fd < 0 || static_cast<size_t>(fd) >= entries_.size()) return nullptr;
  Entry& entry = entries_[fd];
  if (!entry.registered || entry.generation != generation) return nullptr;
  return &entry;
}

void SelectBasedSelector::Wait(ISelectorEventHandler* handler, int timeout_ms) {
  if (handler == nullptr) return;
  if (epoll_fd_ < 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  const int count = epoll_wait(epoll_fd_, ready_, kMaxEventsPerCycle, timeout_ms);
  if (count < 0) {
    if (errno != EINTR) {
      Platform::Log(Platform::kPlatformLogError,
                    "epoll_wait() failed errno=%d fd=%d read_fds_.size()=%llu write_fds_.size()=%llu "
                    "disconnect_fds_.size()=%llu",
                    errno, epoll_fd_, static_cast<unsigned long long>(read_count_),
                    static_cast<unsigned long long>(write_count_),
                    static_cast<unsigned long long>(disconnect_count_));
    }
    return;
  }
  if (count == 0) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));

  // Peer closed, for descriptors that only watch for that. An error on a
  // descriptor that also waits to write is a failed connect: it goes out as
  // 4 below, not as a close.
  for (int i = 0; i < count; ++i) {
    const uint32_t ready = ready_[i].events;
    if (!(ready & kPeerGone)) continue;
    const Entry* entry = Current(ready_[i].data.u64);
    if (entry == nullptr) continue;
    const uint32_t events = entry->events;
    if (!(events & kEventConnClosed) || (events & kEventIn)) continue;
    if ((ready & EPOLLERR) && (events & kEventOut)) continue;
    handler->OnSocketEvent(static_cast<int>(static_cast<uint32_t>(ready_[i].data.u64)), kEventConnClosed, now);
  }

  // Readable; a close or an error shows as readable and the read tells.
  for (int i = 0; i < count; ++i) {
    const uint32_t ready = ready_[i].events;
    if (!(ready & (EPOLLIN | kPeerGone))) continue;
    const Entry* entry = Current(ready_[i].data.u64);
    if (entry == nullptr || !(entry->events & kEventIn)) continue;
    handler->OnSocketEvent(static_cast<int>(static_cast<uint32_t>(ready_[i].data.u64)), kEventIn, now);
  }

  // Writable, or the connect failed.
  for (int i = 0; i < count; ++i) {
    const uint32_t ready = ready_[i].events;
    if (!(ready & (EPOLLOUT | EPOLLHUP | EPOLLERR))) continue;
    const Entry* entry = Current(ready_[i].data.u64);
    if (entry == nullptr || !(entry->events & kEventOut)) continue;
    const int fd = static_cast<int>(static_cast<uint32_t>(ready_[i].data.u64));
    if (ready & EPOLLERR) {
      int error = 0;
      socklen_t length = sizeof(error);
      const bool read = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0;
      if (read && error != 0) {
        // The owner of the descriptor knows the address and whether the
        // failure is worth an error line (a key server being waited for
        // is not): it says so itself.
        Platform::Log(Platform::kPlatformLogDebug, "connect of s=%d failed: %s (%d)", fd, std::strerror(error), error);
        // Reading SO_ERROR cleared it; the owner reads it from here.
        Platform::KeepSocketError(fd, error);
      } else if (!(ready & (EPOLLOUT | EPOLLHUP))) {
        continue;
      }
    } else if (Platform::LogLevel() >= Platform::kPlatformLogDebug) {
      int error = 0;
      socklen_t length = sizeof(error);
      const int result = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (result == 0 && error != 0) Platform::KeepSocketError(fd, error);
      Platform::Log(Platform::kPlatformLogDebug, "getsockopt() fd=%d retval=%d error=%d FD_ISSET(&except_fds)=%d",
                    fd, result, error, 0);
    }
    handler->OnSocketEvent(fd, kEventOut, now);
  }
}

}  // namespace OS

OS::SelectBasedSelector* CreateSelectBasedSelector() { return new OS::SelectBasedSelector(); }

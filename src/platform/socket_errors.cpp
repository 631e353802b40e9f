#include "platform/socket_errors.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

int GetSocketLastError() { return errno; }

bool IsConnectInProgressError(int code) { return code == EINPROGRESS; }

bool IsWouldBlockError(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool IsNotConnectedError(int code) { return code == ENOTCONN; }

namespace Platform {

namespace {

// Only failed connects land here, so the list stays tiny; the counter keeps
// the common path free of the lock.
std::mutex g_kept_mutex;
std::vector<std::pair<int, int>> g_kept;
std::atomic<int> g_kept_count{0};

bool TakeKeptError(int fd, int* error) {
  if (g_kept_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (size_t i = 0; i < g_kept.size(); ++i) {
    if (g_kept[i].first == fd) {
      *error = g_kept[i].second;
      g_kept[i] = g_kept.back();
      g_kept.pop_back();
      g_kept_count.fetch_sub(1, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadSocketError(int fd, int* error) {
  if (TakeKeptError(fd, error)) return true;
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return false;
  *error = value;
  return true;
}

void KeepSocketError(int fd, int error) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (auto& kept : g_kept) {
    if (kept.first == fd) {
      kept.second = error;
      return;
    }
  }
  g_kept.emplace_back(fd, error);
  g_kept_count.fetch_add(1, std::memory_order_release);
}

void ForgetSocketError(int fd) {
  int ignored = 0;
  TakeKeptError(fd, &ignored);
}

}  // namespace Platform

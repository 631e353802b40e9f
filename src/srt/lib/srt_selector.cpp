#include "srt/lib/srt_selector.h"

#include <chrono>
#include <ctime>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/logger.h"
#include "srt/lib/srt_library.h"

namespace OS {

namespace {

// libsrt's time-out code of srt_epoll_wait (SRT_ETIMEOUT).
constexpr int kSrtTimeoutError = 6003;

}  // namespace

SrtBasedSelector::SrtBasedSelector() {
  epoll_id_ = SrtApi().srt_epoll_create != nullptr ? SrtApi().srt_epoll_create() : -1;
  if (epoll_id_ <= 0) {
    LogError("srt_epoll_create failed: %s", SrtLastErrorText());
    epoll_id_ = -1;
    throw std::runtime_error("srt_epoll_create failed");
  }
  if (SrtApi().srt_epoll_set != nullptr) {
    // A thread waits on its selector before it has any socket.
    constexpr int32_t kEnableEmpty = 1;
    if (SrtApi().srt_epoll_set(epoll_id_, kEnableEmpty) == -1) {
      LogError("srt_epoll_set failed eid=%d flags=%d", epoll_id_, kEnableEmpty);
    }
  }
}

SrtBasedSelector::SrtBasedSelector(int epoll_id, bool owns) : epoll_id_(epoll_id), owns_(owns) {
  if (epoll_id <= 0) throw std::runtime_error("invalid srt epoll id");
}

SrtBasedSelector::~SrtBasedSelector() {
  if (owns_) Close();
}

bool SrtBasedSelector::Add(int socket, uint32_t events) {
  const int flags = static_cast<int>(events);
  if (SrtApi().srt_epoll_add_usock(epoll_id_, socket, &flags) != 0) {
    LogError("srt_epoll_add_usock epfd=%d failed for fd=%d flags=0x%x: %s", epoll_id_, socket, events,
             SrtLastErrorText());
    return false;
  }
  LogDebug("srt_epoll_add_usock epfd=%d OK for fd=%d flags=0x%x", epoll_id_, socket, events);
  std::lock_guard<std::mutex> guard(sockets_mutex_);
  sockets_.insert(socket);
  socket_count_.store(sockets_.size());
  return true;
}

bool SrtBasedSelector::Modify(int socket, uint32_t events) {
  const int flags = static_cast<int>(events);
  if (SrtApi().srt_epoll_update_usock(epoll_id_, socket, &flags) != 0) {
    LogError("srt_epoll_update_usock epfd=%d failed for fd=%d flags=0x%x: %s)", epoll_id_, socket, events,
             SrtLastErrorText());
    return false;
  }
  LogDebug("srt_epoll_update_usock epfd=%d OK for fd=%d flags=0x%x", epoll_id_, socket, events);
  return true;
}

bool SrtBasedSelector::Remove(int socket) {
  // Gone from this selector's interest whatever the library answers (it
  // drops closed sockets from its sets by itself).
  {
    std::lock_guard<std::mutex> guard(sockets_mutex_);
    sockets_.erase(socket);
    socket_count_.store(sockets_.size());
  }
  if (SrtApi().srt_epoll_remove_usock(epoll_id_, socket) != 0) {
    LogError("srt_epoll_remove_usock epfd=%d failed for fd=%d: %s", epoll_id_, socket, SrtLastErrorText());
    return false;
  }
  LogDebug("srt_epoll_remove_usock epfd=%d OK for fd=%d", epoll_id_, socket);
  return true;
}

void SrtBasedSelector::Close() {
  if (epoll_id_ >= 1 && SrtApi().srt_epoll_release != nullptr) {
    if (SrtApi().srt_epoll_release(epoll_id_) != 0) {
      LogError("srt_epoll_release epfd=%d failed: %s", epoll_id_, SrtLastErrorText());
    } else {
      LogDebug("closed epoll epfd=%d", epoll_id_);
    }
  }
  epoll_id_ = -1;
}

void SrtBasedSelector::Wait(ISelectorEventHandler* handler, int timeout_ms) {
  if (handler == nullptr) return;
  // Sockets are added by the selector's own thread between waits, so an
  // empty set stays empty for the whole wait. An adopted epoll may be fed
  // elsewhere: it always waits in the library.
  if (owns_ && socket_count_.load() == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  // 40 KB of socket ids: too much for a thread's stack frame on every turn,
  // so the arrays live with the selector's thread.
  thread_local std::unique_ptr<SRTSOCKET[]> readable(new SRTSOCKET[kMaxReadySockets]);
  thread_local std::unique_ptr<SRTSOCKET[]> writable(new SRTSOCKET[kMaxReadySockets]);
  int read_count = kMaxReadySockets;
  int write_count = kMaxReadySockets;
  const int result = SrtApi().srt_epoll_wait(epoll_id_, readable.get(), &read_count, writable.get(), &write_count,
                                             timeout_ms, nullptr, nullptr, nullptr, nullptr);
  if (result == -1) {
    if (SrtApi().srt_getlasterror(nullptr) != kSrtTimeoutError) {
      LogError("srt_epoll_wait failed for fd=%d: %s", epoll_id_, SrtLastErrorText());
    }
    return;
  }
  if (result <= 0) return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // Kept between waits: a busy loop allocates nothing per wake.
  thread_local std::vector<std::pair<int, uint32_t>> ready;
  ready.clear();
  // libsrt reports counts beyond the arrays when more were ready.
  const int reads = read_count < 0 ? 0 : (read_count > kMaxReadySockets ? kMaxReadySockets : read_count);
  const int writes = write_count < 0 ? 0 : (write_count > kMaxReadySockets ? kMaxReadySockets : write_count);
  for (int i = 0; i < reads; ++i) ready.emplace_back(readable[i], kEventIn);
  for (int i = 0; i < writes; ++i) ready.emplace_back(writable[i], kEventOut);
  std::sort(ready.begin(), ready.end());
  size_t i = 0;
  while (i < ready.size()) {
    const int socket = ready[i].first;
    uint32_t bits = 0;
    for (; i < ready.size() && ready[i].first == socket; ++i) bits |= ready[i].second;
    handler->OnSocketEvent(socket, bits, now);
  }
}

}  // namespace OS

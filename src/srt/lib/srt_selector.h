#pragma once
// OS::ISelector over libsrt's own epoll: SRT sockets are not system
// descriptors and cannot share a selector with them. Event bits are the SRT
// epoll bits, which equal the shared ones: 1 readable, 4 writable, 8 error.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/selector.h"

namespace OS {

class SrtBasedSelector final : public ISelector {
 public:
  // Ready sockets of each kind reported per wait at most.
  static constexpr int kMaxReadySockets = 5000;

  // A new epoll; throws std::runtime_error when libsrt cannot make one.
  SrtBasedSelector();
  // Adopts an existing epoll id; throws for an id of 0 or less.
  SrtBasedSelector(int epoll_id, bool owns);
  ~SrtBasedSelector() override;
  SrtBasedSelector(const SrtBasedSelector&) = delete;
  SrtBasedSelector& operator=(const SrtBasedSelector&) = delete;

  bool Add(int socket, uint32_t events) override;
  bool Modify(int socket, uint32_t events) override;
  bool Remove(int socket) override;
  void Close() override;
  // One handler call per ready socket, in ascending socket order; a socket
  // both readable and writable gets 5 in one call. An owned selector with
  // no socket sleeps out the time-out instead: libsrt's wait on an empty
  // set wakes every 10 ms, and every SRT thread of an idle server would.
  void Wait(ISelectorEventHandler* handler, int timeout_ms) override;
  int NativeHandle() const override { return epoll_id_; }

 private:
  int epoll_id_ = -1;
  bool owns_ = true;
  // Sockets added through this selector and not removed. A socket closed
  // without Remove stays counted, which only keeps the library's wait.
  // Guarded: a sender may be released on another thread.
  std::mutex sockets_mutex_;
  std::set<int> sockets_;
  std::atomic<size_t> socket_count_{0};
};

}  // namespace OS

#pragma once
// RequestsQueue<T>: the bounded first-in first-out hand-off between threads
// (accepted sockets, play connections, transmux, DVR, thumbnail and
// advertisement requests, WHIP sessions). One mutex, held for one push or
// one pop; a refused push is the caller's to handle (the listener closes the
// connection, a session answers with an error).
//
// Push refuses an empty item and a full queue. Empty means: a null shared
// pointer, or a pointer to a record whose IsEmpty() holds; a record with a
// `socket` member whose socket is below 0; a record whose IsEmpty() holds.
// Pop gives the oldest item, or a default-constructed T (which must be an
// empty item) when there is none.
//
// A consumer with nothing to do sleeps in WaitForItem instead of polling: a
// push wakes one sleeping consumer, WakeWaiters all of them (the exit, a
// consumer's own notification).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/server/connection_counts.h"

template <class T>
bool IsEmptyQueueItem(const T& item) {
  if constexpr (requires { item.socket; }) {
    return item.socket < 0;
  } else if constexpr (requires { item.IsEmpty(); }) {
    return item.IsEmpty();
  } else {
    return false;
  }
}

template <class T>
bool IsEmptyQueueItem(const std::shared_ptr<T>& item) {
  if (!item) return true;
  if constexpr (requires { item->IsEmpty(); }) {
    return item->IsEmpty();
  } else {
    return false;
  }
}

// A queue capacity as the product of two settings (for example
// worker_threads x 2000), in 64 bits so a large setting cannot wrap it;
// a negative factor gives 0.
inline uint64_t QueueCapacity(int64_t count, int64_t per_item) {
  if (count <= 0 || per_item <= 0) return 0;
  return static_cast<uint64_t>(count) * static_cast<uint64_t>(per_item);
}

template <class T>
class RequestsQueue {
 public:
  explicit RequestsQueue(uint64_t capacity) : capacity_(capacity) {}
  RequestsQueue(const RequestsQueue&) = delete;
  RequestsQueue& operator=(const RequestsQueue&) = delete;

  // True when the item was queued.
  bool Push(T item) {
    if (IsEmptyQueueItem(item)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    // Under the lock: a consumer that found the queue empty is either
    // asleep already or has not yet looked again.
    not_empty_.notify_one();
    return true;
  }

  // Sleeps until an item is queued, until stop() holds, or at most timeout;
  // true when there is an item or stop() holds. stop() runs under the
  // queue's lock, so whoever makes it true and then calls WakeWaiters
  // cannot be missed: the consumer sees it before it sleeps, or is asleep
  // when the wake comes. stop() must take no lock a pusher may hold.
  template <class Stop>
  bool WaitForItem(std::chrono::milliseconds timeout, Stop stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    return not_empty_.wait_for(lock, timeout, [&] { return !items_.empty() || stop(); });
  }
  bool WaitForItem(std::chrono::milliseconds timeout) {
    return WaitForItem(timeout, [] { return false; });
  }

  // Every consumer in WaitForItem checks its stop() again.
  void WakeWaiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    not_empty_.notify_all();
  }

  T Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return T();
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Clients the owner of lane would take now: its own and the common
  // lane's.
  uint64_t WaitingFor(int lane) const;

  uint64_t Capacity() const { return capacity_; }
  uint64_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  const uint64_t capacity_;
};

// A RequestsQueue that refuses every push until it is opened (the thumbnail
// queue stays closed until the transcoder has started).
template <class T>
class GatedRequestsQueue : public RequestsQueue<T> {
 public:
  using RequestsQueue<T>::RequestsQueue;

  bool Push(T item) {
    if (!accepting_.load()) return false;
    return RequestsQueue<T>::Push(std::move(item));
  }
  void SetAccepting(bool accepting) { accepting_.store(accepting); }
  bool IsAccepting() const { return accepting_.load(); }

 private:
  std::atomic<bool> accepting_{false};
};

// A connection accepted on an HTTP or HTTPS listening socket; counted:
// the listener added it to the server's ConnectionCounts under address,
// and whoever ends it removes it there.
struct AcceptedClient {
  int socket = -1;
  bool tls = false;
  bool counted = false;
  ClientAddressKey address;
};

// The server's queue of accepted connections, from the listener to the HTTP
// workers. Descriptor 0 is refused as well.
//
// Each worker takes a lane of its own: a push goes to the open lanes in
// turn, so C connections opened at once end up C/N per worker rather than
// with whichever worker polled first, and it wakes the lane's owner through
// its wake descriptor (an eventfd the worker watches) when the lane was
// empty, so a new connection does not wait for the worker's next pass.
// Pushes made while no lane is open, and the clients left in a lane when
// it closes, go to a common lane every worker takes from after its own.
// The capacity bounds all lanes together; Pop() without a lane takes from
// any (the drain at shutdown).
class AcceptedClientsQueue {
 public:
  explicit AcceptedClientsQueue(uint64_t capacity) : capacity_(capacity) {}
  AcceptedClientsQueue(const AcceptedClientsQueue&) = delete;
  AcceptedClientsQueue& operator=(const AcceptedClientsQueue&) = delete;

  bool Push(int socket, bool tls) {
    if (socket < 1) return false;
    AcceptedClient client;
    client.socket = socket;
    client.tls = tls;
    return Push(client);
  }
  bool Push(AcceptedClient client);

  // The oldest client of the common lane, else of any lane.
  AcceptedClient Pop();
  // The oldest client of the lane, else of the common lane.
  AcceptedClient Pop(int lane);

  // Opens a lane; wake_fd (-1 for none) is written an eventfd count of 1
  // when a push finds the lane empty, and must stay open until CloseLane.
  int OpenLane(int wake_fd);
  // Its clients move to the common lane; the wake descriptor is no longer
  // used once this returns.
  void CloseLane(int lane);
  size_t OpenLaneCount() const;

  // Clients the owner of lane would take now: its own and the common
  // lane's.
  uint64_t WaitingFor(int lane) const;

  uint64_t Capacity() const { return capacity_; }
  uint64_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }

 private:
  struct Lane {
    std::deque<AcceptedClient> clients;
    int wake_fd = -1;
    bool open = false;
  };
  static AcceptedClient Take(std::deque<AcceptedClient>& from) {
    AcceptedClient client = from.front();
    from.pop_front();
    return client;
  }

  mutable std::mutex mutex_;
  std::deque<AcceptedClient> common_;
  std::vector<Lane> lanes_;
  size_t next_lane_ = 0;
  uint64_t size_ = 0;
  const uint64_t capacity_;
};

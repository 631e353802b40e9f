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
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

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
    return true;
  }

  T Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return T();
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  uint64_t Capacity() const { return capacity_; }
  uint64_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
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

// A connection accepted on an HTTP or HTTPS listening socket.
struct AcceptedClient {
  int socket = -1;
  bool tls = false;
};

// The server's queue of accepted connections, from the listener to the HTTP
// workers. Descriptor 0 is refused as well.
class AcceptedClientsQueue : public RequestsQueue<AcceptedClient> {
 public:
  using RequestsQueue<AcceptedClient>::RequestsQueue;

  bool Push(int socket, bool tls) {
    if (socket < 1) return false;
    return RequestsQueue<AcceptedClient>::Push(AcceptedClient{socket, tls});
  }
};

// AcceptedClientsQueue: the lanes of the HTTP workers (see requests_queue.h).
#include <unistd.h>

#include <cstdint>

#include "core/server/requests_queue.h"

bool AcceptedClientsQueue::Push(AcceptedClient client) {
  if (client.socket < 1) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (size_ >= capacity_) return false;
  // The next open lane after the last one served.
  Lane* lane = nullptr;
  for (size_t tried = 0; tried < lanes_.size(); ++tried) {
    Lane& candidate = lanes_[next_lane_ % lanes_.size()];
    next_lane_ = (next_lane_ + 1) % lanes_.size();
    if (candidate.open) {
      lane = &candidate;
      break;
    }
  }
  ++size_;
  if (lane == nullptr) {
    common_.push_back(client);
    return true;
  }
  const bool was_empty = lane->clients.empty();
  lane->clients.push_back(client);
  // Written under the lock: CloseLane, which the owner calls before it
  // closes the descriptor, cannot pass meanwhile.
  if (was_empty && lane->wake_fd >= 0) {
    const uint64_t one = 1;
    // A full counter (never, in practice) already means "wake up".
    [[maybe_unused]] const ssize_t written = write(lane->wake_fd, &one, sizeof(one));
  }
  return true;
}

AcceptedClient AcceptedClientsQueue::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size_ == 0) return AcceptedClient();
  if (!common_.empty()) {
    --size_;
    return Take(common_);
  }
  for (Lane& lane : lanes_) {
    if (!lane.clients.empty()) {
      --size_;
      return Take(lane.clients);
    }
  }
  return AcceptedClient();
}

AcceptedClient AcceptedClientsQueue::Pop(int lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size_ == 0) return AcceptedClient();
  if (lane >= 0 && static_cast<size_t>(lane) < lanes_.size() && !lanes_[lane].clients.empty()) {
    --size_;
    return Take(lanes_[lane].clients);
  }
  if (!common_.empty()) {
    --size_;
    return Take(common_);
  }
  return AcceptedClient();
}

uint64_t AcceptedClientsQueue::WaitingFor(int lane) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t waiting = common_.size();
  if (lane >= 0 && static_cast<size_t>(lane) < lanes_.size()) waiting += lanes_[lane].clients.size();
  return waiting;
}

int AcceptedClientsQueue::OpenLane(int wake_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A closed lane is reused, so workers coming and going (tests) do not
  // grow the table.
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (!lanes_[i].open) {
      lanes_[i].open = true;
      lanes_[i].wake_fd = wake_fd;
      return static_cast<int>(i);
    }
  }
  lanes_.push_back(Lane{{}, wake_fd, true});
  return static_cast<int>(lanes_.size() - 1);
}

void AcceptedClientsQueue::CloseLane(int lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lane < 0 || static_cast<size_t>(lane) >= lanes_.size()) return;
  Lane& closing = lanes_[lane];
  for (const AcceptedClient& client : closing.clients) common_.push_back(client);
  closing.clients.clear();
  closing.open = false;
  closing.wake_fd = -1;
}

size_t AcceptedClientsQueue::OpenLaneCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t open = 0;
  for (const Lane& lane : lanes_) open += lane.open ? 1 : 0;
  return open;
}

#include "panel/recent_salts.h"

bool RecentSalts::Take(const std::string& salt, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto drop_front = [this] {
    auto it = taken_.find(order_.front().first);
    // A salt taken again later has a newer time: that entry stays.
    if (it != taken_.end() && it->second == order_.front().second) taken_.erase(it);
    order_.pop_front();
  };
  while (!order_.empty() && order_.front().second + window_seconds_ <= now) drop_front();
  auto it = taken_.find(salt);
  if (it != taken_.end() && it->second + window_seconds_ > now) return false;
  while (!order_.empty() && order_.size() >= capacity_) drop_front();
  taken_[salt] = now;
  order_.emplace_back(salt, now);
  return true;
}

RecentSalts& RecentSalts::Instance() {
  // Never destroyed: management threads may ask until the process ends.
  static auto* salts = new RecentSalts();
  return *salts;
}

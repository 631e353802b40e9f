#pragma once
// The panel's stream checker switch ("StreamCheckerMode"), off until the
// panel turns it on. Read from any thread.
#include <mutex>

class StreamCheckerSettings {
 public:
  bool IsEnabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
  }
  void SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
};

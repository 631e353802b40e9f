#pragma once
// An ad playlist that a test settles: observers register and unregister
// from any thread, and Finish tells them as the real playlist does (an
// observer may unregister while it is told).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/seams/advertising_observers.h"

namespace testads {

class FakeAdPlaylist : public IObservableAdvertisingPlaylist {
 public:
  explicit FakeAdPlaylist(std::string id = "ad1_2ts") : id_(std::move(id)) {}
  const std::string& GetId() const override { return id_; }
  int GetState() const override { return state.load(); }
  void AddObserver(IAdvertisingPlaylistObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(observer);
  }
  void RemoveObserver(IAdvertisingPlaylistObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(observers_.begin(), observers_.end(), observer);
    if (found != observers_.end()) observers_.erase(found);
  }
  void Finish(int to) {
    state = to;
    std::vector<IAdvertisingPlaylistObserver*> told;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      told = observers_;
    }
    for (IAdvertisingPlaylistObserver* observer : told) observer->OnAdvertisingPlaylistStateChanged(id_);
  }
  size_t ObserverCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
  }
  void ClearObservers() {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.clear();
  }
  std::atomic<int> state{0};

 private:
  std::mutex mutex_;
  std::vector<IAdvertisingPlaylistObserver*> observers_;
  std::string id_;
};

}  // namespace testads

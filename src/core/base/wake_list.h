#pragma once
// A producer's list of the threads to wake when what they wait on has
// moved on (HTTP workers whose parked requests wait on a live list's next
// part; sender threads whose players wait on a live ring's next item). A thread registers once however many of its requests wait, so a
// producer's WakeAll costs one call per registered thread, and only a
// relaxed load when none is. Wake calls run under the list's mutex: a
// thread that has removed itself is never called afterwards, and a wake
// must not block or call back into the list.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

class IWakeable {
 public:
  // Any thread; must only flag and signal.
  virtual void WakeFromList() = 0;

 protected:
  ~IWakeable() = default;
};

class WakeList {
 public:
  void Add(IWakeable* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(target);
    count_.store(targets_.size());
  }
  void Remove(IWakeable* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(targets_.begin(), targets_.end(), target);
    if (found == targets_.end()) return;
    *found = targets_.back();
    targets_.pop_back();
    count_.store(targets_.size());
  }
  void WakeAll() {
    // Sequentially consistent with the producer's own stores: a target
    // that this load misses was added after them and checks its condition
    // once registered, so it sees what the producer stored.
    if (count_.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (IWakeable* target : targets_) target->WakeFromList();
  }

 private:
  std::mutex mutex_;
  std::vector<IWakeable*> targets_;
  std::atomic<size_t> count_{0};
};

// The sender threads to wake when any live ring stores an item. One list
// for every ring: a sender thread serves players of many streams and
// learns nothing of their rings, and a wake it has not taken yet costs a
// store nothing more than the lock and one flag per thread. Never
// destroyed, so a thread that ends during exit still finds it.
inline WakeList& LiveItemWakers() {
  static WakeList* const list = new WakeList;
  return *list;
}

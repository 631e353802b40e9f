#pragma once
// A value replaced whole by a writer (the settings processor, an update
// thread) and read on every viewer thread. Readers must not meet on any
// shared cache line they write: a mutex, a reader-writer lock or the
// reference count of a std::shared_ptr taken per call all make every
// reader write the same line, and the calls of eight threads then queue on
// it. Each thread therefore keeps its own reference to the value in a slot
// of its own, and renews it only when the publication counter says the
// value was replaced; the common call reads one atomic counter and its own
// slot.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace snapshot_detail {

// This thread's slot number among the threads alive now (numbers of ended
// threads are handed out again), or -1 once the thread is ending.
int ThisThreadSlot();

}  // namespace snapshot_detail

template <class T>
class ThreadSnapshot;

// A reader's access to the value. Alive while held, as long as the same
// thread does not read the same ThreadSnapshot again meanwhile (that may
// renew the slot the view points into).
template <class T>
class SnapshotView {
 public:
  // A view held by a counted reference (held may own more than value).
  SnapshotView(const T* value, std::shared_ptr<const T> held) : SnapshotView(value, nullptr, std::move(held)) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T* get() const { return value_; }

  // A counted reference to the value, for what must outlive the view:
  // copy it, or alias parts of the value to it. Through a slot its count
  // is the slot's own, kept on cache lines of its own, so taking and
  // dropping such references writes nothing other threads write (one
  // handed to another thread still counts correctly there).
  const std::shared_ptr<const T>& Owner() const { return slot_owner_ != nullptr ? *slot_owner_ : held_; }

 private:
  friend class ThreadSnapshot<T>;
  SnapshotView(const T* value, const std::shared_ptr<const T>* slot_owner, std::shared_ptr<const T> held)
      : value_(value), slot_owner_(slot_owner), held_(std::move(held)) {}

  const T* value_;
  // The slot's reference, on the slot path.
  const std::shared_ptr<const T>* slot_owner_;
  // Set only on the path without a slot (thread beyond the slots, or
  // ending).
  std::shared_ptr<const T> held_;
};

template <class T>
class ThreadSnapshot {
 public:
  // thread_slots: how many threads read through a slot of their own; one
  // beyond them takes a counted reference per read.
  explicit ThreadSnapshot(std::shared_ptr<const T> value, size_t thread_slots = kDefaultThreadSlots)
      : value_(std::move(value)), slot_count_(thread_slots) {}
  ThreadSnapshot(const ThreadSnapshot&) = delete;
  ThreadSnapshot& operator=(const ThreadSnapshot&) = delete;

  // Installs a new value. The old one goes when the last thread holding it
  // renews its slot (outside the lock here).
  void Publish(std::shared_ptr<const T> value) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      value_.swap(value);
      generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }

  // A counted reference, for holders beyond one call and rare readers.
  std::shared_ptr<const T> Get() const {
    std::lock_guard<std::mutex> lock(lock_);
    return value_;
  }

  // The current value for the hot path: no lock and no count shared with
  // other threads unless the value was replaced since this thread's last
  // read.
  SnapshotView<T> Read() const {
    const int slot_number = snapshot_detail::ThisThreadSlot();
    Slot* slots = slots_.load(std::memory_order_acquire);
    if (slots != nullptr && slot_number >= 0 && static_cast<size_t>(slot_number) < slot_count_) {
      Slot& slot = slots[slot_number];
      if (slot.generation == generation_.load(std::memory_order_acquire)) {
        return {slot.value.get(), &slot.value, nullptr};
      }
    }
    return ReadSlow(slot_number);
  }

  // For the end of a run, once no thread reads any more: every slot lets
  // its value go. A slot otherwise keeps the value its thread last read
  // until a thread of the same number reads again, so a replaced value
  // (and whatever it refers to, cache items say) could outlive the objects
  // it refers to and be released into them at process exit.
  void DropReaderSlots() {
    std::unique_ptr<Slot[]> gone;
    {
      std::lock_guard<std::mutex> lock(lock_);
      slots_.store(nullptr, std::memory_order_release);
      gone = std::move(slot_storage_);
    }
  }

  static constexpr size_t kDefaultThreadSlots = 256;

 private:
  // Written and read only by the thread of its number (renewed under the
  // lock, so that value_ and generation_ agree).
  struct Slot {
    uint64_t generation = 0;
    // Counted on the slot's own count (ThreadOwned).
    std::shared_ptr<const T> value;
  };

  // Holds one reference to the value for a slot. Aligned to a cache line,
  // so the count of the control block made with it shares its line with
  // nothing another thread writes.
  struct alignas(64) SlotKeeper {
    explicit SlotKeeper(std::shared_ptr<const T> held) : value(std::move(held)) {}
    std::shared_ptr<const T> value;
  };

  // A reference to value with a count of its own: the references a thread
  // takes through its slot count there instead of on the count every
  // thread shares.
  static std::shared_ptr<const T> ThreadOwned(const std::shared_ptr<const T>& value) {
    if (value == nullptr) return nullptr;
    return std::shared_ptr<const T>(std::make_shared<SlotKeeper>(value), value.get());
  }

  SnapshotView<T> ReadSlow(int slot_number) const {
    std::shared_ptr<const T> old;
    const T* value = nullptr;
    const std::shared_ptr<const T>* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (slot_number < 0 || static_cast<size_t>(slot_number) >= slot_count_) return {value_.get(), nullptr, value_};
      Slot* slots = slots_.load(std::memory_order_relaxed);
      if (slots == nullptr) {
        // Made on the first read: an instance nobody reads on the hot path
        // costs nothing.
        slot_storage_ = std::make_unique<Slot[]>(slot_count_);
        slots = slot_storage_.get();
        slots_.store(slots, std::memory_order_release);
      }
      Slot& slot = slots[slot_number];
      old = std::move(slot.value);
      slot.value = ThreadOwned(value_);
      // Generations start at 1: a fresh slot (0) never passes as current.
      slot.generation = generation_.load(std::memory_order_relaxed);
      value = slot.value.get();
      owner = &slot.value;
    }
    return {value, owner, nullptr};
  }

  mutable std::mutex lock_;
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> generation_{1};
  const size_t slot_count_;
  mutable std::unique_ptr<Slot[]> slot_storage_;
  mutable std::atomic<Slot*> slots_{nullptr};
};

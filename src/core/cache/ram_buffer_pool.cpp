#include "core/cache/ram_buffer_pool.h"

#include <algorithm>
#include <bit>

size_t RamBufferPool::ClassOf(uint64_t size) { return static_cast<size_t>(std::bit_width(size) - 1); }

uint8_t* RamBufferPool::Take(uint64_t size, uint64_t largest, uint64_t* capacity) {
  if (size < kMinKept || count_ == 0) return nullptr;
  const uint64_t most = std::min(size + size / 4, largest);
  const size_t first = ClassOf(size);
  std::vector<Kept>* best_list = nullptr;
  size_t best = 0;
  for (size_t c = first; c <= first + 1 && c < classes_.size(); ++c) {
    std::vector<Kept>& list = classes_[c];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t cap = list[i].capacity;
      if (cap < size || cap > most) continue;
      if (best_list == nullptr || cap < (*best_list)[best].capacity) {
        best_list = &list;
        best = i;
      }
    }
  }
  if (best_list == nullptr) return nullptr;
  const Kept kept = (*best_list)[best];
  (*best_list)[best] = best_list->back();
  best_list->pop_back();
  bytes_ -= kept.capacity;
  --count_;
  *capacity = kept.capacity;
  return kept.data;
}

void RamBufferPool::Give(uint8_t* data, uint64_t capacity, uint64_t budget, int64_t now) {
  if (data == nullptr) return;
  if (capacity < kMinKept || bytes_ + capacity > budget) {
    delete[] data;
    return;
  }
  std::vector<Kept>& list = classes_[ClassOf(capacity)];
  if (list.size() >= kPerClass) {
    delete[] data;
    return;
  }
  if (list.capacity() == 0) list.reserve(kPerClass);
  list.push_back(Kept{data, capacity, now});
  bytes_ += capacity;
  ++count_;
}

void RamBufferPool::Trim(uint64_t bytes) {
  for (size_t c = classes_.size(); c-- > 0 && bytes_ > bytes;) {
    std::vector<Kept>& list = classes_[c];
    while (!list.empty() && bytes_ > bytes) {
      delete[] list.back().data;
      bytes_ -= list.back().capacity;
      --count_;
      list.pop_back();
    }
  }
}

void RamBufferPool::TrimIdle(int64_t now) {
  if (count_ == 0) return;
  const int64_t cutoff = now - kKeptSeconds;
  for (std::vector<Kept>& list : classes_) {
    for (size_t i = 0; i < list.size();) {
      if (list[i].since >= cutoff) {
        ++i;
        continue;
      }
      delete[] list[i].data;
      bytes_ -= list[i].capacity;
      --count_;
      list[i] = list.back();
      list.pop_back();
    }
  }
}

#include "core/cache/ram_buffer_pool.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>

#include "platform/mapped_memory.h"
#include "platform/process_info.h"

namespace {

Platform::OpenFileBudget g_shared_buffers(8, 4096);

}  // namespace

bool RamBufferPool::CreateShared(uint64_t size, uint8_t** data, int* fd) {
  if (!g_shared_buffers.Take()) return false;
  Platform::SharedMemory memory;
  if (!Platform::CreateSharedMemory(size, &memory)) {
    g_shared_buffers.Give();
    return false;
  }
  *data = memory.data;
  *fd = memory.fd;
  return true;
}

void RamBufferPool::FreeShared(uint8_t* data, uint64_t capacity, int fd) {
  Platform::SharedMemory memory{data, capacity, fd};
  Platform::FreeSharedMemory(&memory);
  g_shared_buffers.Give();
}

bool RamBufferPool::FitShared(uint8_t** data, uint64_t* capacity, uint64_t size, int fd) {
  if (size == *capacity) return true;
  Platform::SharedMemory memory{*data, *capacity, fd};
  if (size < *capacity) {
    // Shrunk in place: the tail's pages go back to the system.
    if (!Platform::ResizeSharedMemory(&memory, size)) return false;
    *data = memory.data;
    *capacity = size;
    return true;
  }
  // The file's new blocks first: shared memory hands out pages only when
  // they are touched, and one it cannot supply then is a SIGBUS.
  if (!Platform::ResizeSharedMemory(&memory, size)) return false;
  int error = 0;
  do error = ::fallocate(fd, 0, static_cast<off_t>(*capacity), static_cast<off_t>(size - *capacity));
  while (error != 0 && errno == EINTR);
  if (error != 0) {
    const int failure = errno;
    Platform::ResizeSharedMemory(&memory, *capacity);
    *data = memory.data;
    errno = failure;
    return false;
  }
  *data = memory.data;
  *capacity = size;
  return true;
}

void RamBufferPool::Free(const Kept& kept) {
  if (kept.fd >= 0) {
    FreeShared(kept.data, kept.capacity, kept.fd);
  } else {
    delete[] kept.data;
  }
}

size_t RamBufferPool::ClassOf(uint64_t size) { return static_cast<size_t>(std::bit_width(size) - 1); }

uint8_t* RamBufferPool::Take(uint64_t size, uint64_t largest, uint64_t* capacity, int* shared_fd) {
  if (size < kMinKept || count_ == 0 || size > largest) return nullptr;
  const uint64_t most = std::min(size + size / 4, largest);
  const bool shared = shared_fd != nullptr;
  const uint64_t least = shared ? size - size / 4 : size;
  const size_t first = ClassOf(least);
  std::vector<Kept>* best_list = nullptr;
  size_t best = 0;
  // Large enough and smallest, else (shared only) the largest smaller one.
  auto better = [size](uint64_t cap, uint64_t than) {
    if ((cap >= size) != (than >= size)) return cap >= size;
    return cap >= size ? cap < than : cap > than;
  };
  for (size_t c = first; c <= ClassOf(most) && c < classes_.size(); ++c) {
    std::vector<Kept>& list = classes_[c];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t cap = list[i].capacity;
      if (cap < least || cap > most || (list[i].fd >= 0) != shared) continue;
      if (best_list == nullptr || better(cap, (*best_list)[best].capacity)) {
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
  if (shared_fd != nullptr) *shared_fd = kept.fd;
  return kept.data;
}

void RamBufferPool::Give(uint8_t* data, uint64_t capacity, uint64_t budget, int64_t now, int shared_fd) {
  if (data == nullptr) return;
  const Kept kept{data, capacity, now, shared_fd};
  if (capacity < kMinKept || bytes_ + capacity > budget) {
    Free(kept);
    return;
  }
  std::vector<Kept>& list = classes_[ClassOf(capacity)];
  if (list.size() >= kPerClass) {
    Free(kept);
    return;
  }
  if (list.capacity() == 0) list.reserve(kPerClass);
  list.push_back(kept);
  bytes_ += capacity;
  ++count_;
}

void RamBufferPool::Trim(uint64_t bytes) {
  for (size_t c = classes_.size(); c-- > 0 && bytes_ > bytes;) {
    std::vector<Kept>& list = classes_[c];
    while (!list.empty() && bytes_ > bytes) {
      Free(list.back());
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
      Free(list[i]);
      bytes_ -= list[i].capacity;
      --count_;
      list[i] = list.back();
      list.pop_back();
    }
  }
}

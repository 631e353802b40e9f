#pragma once
// Counts the heap allocations of a benchmark program while a measured loop
// runs. Every allocation of the process goes through malloc, calloc or
// realloc (operator new included), which this header replaces: include it in
// the program's one source file only.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <vector>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace bench {

inline std::atomic<bool> g_counting_allocations{false};
inline std::atomic<uint64_t> g_allocations{0};

inline void CountAllocation() {
  if (g_counting_allocations.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counting from construction; Stop() ends it and returns the count.
class AllocationCounter {
 public:
  AllocationCounter() {
    g_allocations = 0;
    g_counting_allocations = true;
  }
  ~AllocationCounter() { g_counting_allocations = false; }
  uint64_t Stop() {
    g_counting_allocations = false;
    return g_allocations.load();
  }
};

// Whether the hook sees allocations at all (otherwise a count of 0 would mean
// nothing).
inline bool AllocationHookWorks() {
  AllocationCounter counter;
  auto* probe = new std::vector<uint8_t>(100);
  asm volatile("" : : "r"(probe) : "memory");
  const uint64_t count = counter.Stop();
  delete probe;
  return count >= 1;
}

}  // namespace bench

extern "C" void* malloc(size_t size) {
  bench::CountAllocation();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  bench::CountAllocation();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
  bench::CountAllocation();
  return __libc_realloc(pointer, size);
}

#pragma once
// Counts the heap allocations of the process while a measured loop runs:
// every allocation goes through malloc, calloc or realloc (operator new
// included), which this header replaces. Include it in exactly one file of
// a benchmark program.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace bench {
inline std::atomic<bool> g_counting{false};
inline std::atomic<uint64_t> g_allocations{0};
}  // namespace bench

extern "C" void* malloc(size_t size) {
  if (bench::g_counting.load(std::memory_order_relaxed)) bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (bench::g_counting.load(std::memory_order_relaxed)) bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
  if (bench::g_counting.load(std::memory_order_relaxed)) bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}

namespace bench {

// The hook must see an allocation, or a count of 0 would mean nothing.
inline bool MallocCounterWorks() {
  g_allocations = 0;
  g_counting = true;
  auto* volatile probe = new std::vector<uint8_t>(100);
  g_counting = false;
  delete probe;
  return g_allocations.load() >= 1;
}

}  // namespace bench

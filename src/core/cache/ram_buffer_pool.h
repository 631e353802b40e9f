#pragma once
// Memory of RAM cache items. A fresh buffer pays a page fault for every page
// the first time it is written, and where the server runs in a virtual
// machine each one costs microseconds: about 2 ms for a 6-s HD segment,
// more than making it. Buffers of removed items therefore wait here a while
// for the next items of about their size, in a short list per power of two.
//
// Shared-memory buffers (large live items, which plain sockets send with
// sendfile) are kept the same way, beside the heap ones and given only to
// items that ask for shared memory, but only while no socket ever took
// their pages: the cache gives back to the system the buffer of an item
// that was sent from its descriptor.
//
// Not thread-safe: the cache mutex guards it. What is kept is the cache's
// to limit (DataCache counts it against its RAM limit).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class RamBufferPool {
 public:
  // Smaller buffers come from the heap's own free lists and are cheap.
  static constexpr uint64_t kMinKept = 128 * 1024;
  static constexpr size_t kPerClass = 32;
  // A buffer nobody took for this long goes back to the system: a burst of
  // items must not hold memory after it.
  static constexpr int64_t kKeptSeconds = 30;

  RamBufferPool() = default;
  ~RamBufferPool() { Trim(0); }
  RamBufferPool(const RamBufferPool&) = delete;
  RamBufferPool& operator=(const RamBufferPool&) = delete;

  // A kept buffer of at least size bytes and at most a quarter more and
  // at most largest (the closest fit), with its capacity; null when none
  // fits. With shared_fd, only shared-memory buffers, whose descriptor it
  // receives; without it, only heap ones. A shared one may also be up to a
  // quarter smaller than size (the largest such, when none is large
  // enough): live chunks of one stream differ by a few per cent, and
  // growing a buffer by that much costs far less than a fresh one (see
  // FitShared). The caller then gets a capacity below size.
  uint8_t* Take(uint64_t size, uint64_t largest, uint64_t* capacity, int* shared_fd = nullptr);
  // Keeps a buffer of capacity bytes (allocated with new[], or shared
  // memory of that size in shared_fd) from now (Unix seconds) when it is
  // large enough, its list has room and the kept total stays within budget
  // bytes; otherwise frees it.
  void Give(uint8_t* data, uint64_t capacity, uint64_t budget, int64_t now, int shared_fd = -1);
  // Frees kept buffers, the largest first, until at most bytes are kept.
  void Trim(uint64_t bytes);
  // Frees the buffers kept since before now - kKeptSeconds.
  void TrimIdle(int64_t now);

  uint64_t GetBytes() const { return bytes_; }
  size_t GetCount() const { return count_; }

  // Shared memory of size bytes, within a bound on such buffers open in the
  // process (each holds a descriptor, and most descriptors belong to
  // sockets); false when past it or the memory cannot be made.
  static bool CreateShared(uint64_t size, uint8_t** data, int* fd);
  static void FreeShared(uint8_t* data, uint64_t capacity, int fd);
  // Fits kept shared memory of *capacity bytes to size bytes: shrunk in
  // place, or grown with its new pages reserved before anyone writes them
  // (a page the system cannot supply at the first write would kill the
  // process), *data then perhaps moving. False, with the buffer unchanged,
  // when that fails.
  static bool FitShared(uint8_t** data, uint64_t* capacity, uint64_t size, int fd);

 private:
  struct Kept {
    uint8_t* data;
    uint64_t capacity;
    int64_t since;
    int fd;  // -1: heap memory
  };
  static size_t ClassOf(uint64_t size);
  static void Free(const Kept& kept);

  std::array<std::vector<Kept>, 64> classes_;
  uint64_t bytes_ = 0;
  size_t count_ = 0;
};

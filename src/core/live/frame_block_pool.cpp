#include "core/live/frame_block_pool.h"

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEX_FRAME_BLOCKS_UNPOOLED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEX_FRAME_BLOCKS_UNPOOLED 1
#endif
#endif

namespace frame_blocks {
namespace {

// Classes: multiples of 64 up to 512, then four per power of two up to
// kLargest. Larger blocks are rare (a key frame of several MB) and go to
// the heap.
constexpr size_t kClasses = 8 + 13 * 4;
constexpr size_t kLargest = size_t{1} << 22;
constexpr size_t kPerClass = 64;
constexpr size_t kKeptLimit = size_t{8} << 20;

int Log2(size_t value) { return 63 - __builtin_clzll(static_cast<unsigned long long>(value)); }

// The class of a block of bytes (at most kLargest) and its size.
size_t ClassOf(size_t bytes, size_t& size) {
  if (bytes <= 512) {
    const size_t index = bytes == 0 ? 0 : (bytes - 1) / 64;
    size = (index + 1) * 64;
    return index;
  }
  const int k = Log2(bytes - 1);  // 2^k < bytes <= 2^(k+1)
  const size_t quarter = size_t{1} << (k - 2);
  const size_t sub = (bytes - (size_t{1} << k) + quarter - 1) / quarter;  // 1..4
  size = (size_t{1} << k) + sub * quarter;
  return 8 + static_cast<size_t>(k - 9) * 4 + (sub - 1);
}

struct ThreadBlocks {
  void* slots[kClasses][kPerClass];
  uint16_t counts[kClasses] = {};
  size_t bytes = 0;

  ~ThreadBlocks() { Release(); }

  void Release() {
    for (size_t c = 0; c < kClasses; ++c) {
      for (size_t i = 0; i < counts[c]; ++i) ::operator delete(slots[c][i]);
      counts[c] = 0;
    }
    bytes = 0;
  }
};

// The lists live on the heap, made on a thread's first frame: most threads
// never make one. The pointer and flag have no destructor, so frees from
// other objects' destructors at thread exit still find them.
thread_local ThreadBlocks* t_blocks = nullptr;
thread_local bool t_gone = false;

struct ThreadRelease {
  ~ThreadRelease() {
    t_gone = true;
    delete t_blocks;
    t_blocks = nullptr;
  }
};

ThreadBlocks* MakerBlocks() {
  if (t_blocks == nullptr && !t_gone) {
    thread_local ThreadRelease release;
    t_blocks = new ThreadBlocks;
  }
  return t_blocks;
}

}  // namespace

void* Allocate(size_t bytes) {
#ifndef TARVEX_FRAME_BLOCKS_UNPOOLED
  if (bytes <= kLargest) {
    size_t size = 0;
    const size_t c = ClassOf(bytes, size);
    ThreadBlocks* blocks = MakerBlocks();
    if (blocks != nullptr && blocks->counts[c] > 0) {
      blocks->bytes -= size;
      return blocks->slots[c][--blocks->counts[c]];
    }
    return ::operator new(size);
  }
#endif
  return ::operator new(bytes);
}

void Free(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
#ifndef TARVEX_FRAME_BLOCKS_UNPOOLED
  if (bytes <= kLargest) {
    size_t size = 0;
    const size_t c = ClassOf(bytes, size);
    ThreadBlocks* blocks = t_blocks;
    if (blocks != nullptr && blocks->counts[c] < kPerClass &&
        blocks->bytes + size <= kKeptLimit) {
      blocks->slots[c][blocks->counts[c]++] = block;
      blocks->bytes += size;
      return;
    }
  }
#endif
  ::operator delete(block);
}

bool Pooled() {
#ifdef TARVEX_FRAME_BLOCKS_UNPOOLED
  return false;
#else
  return true;
#endif
}

size_t KeptBytes() { return t_blocks != nullptr ? t_blocks->bytes : 0; }

void ReleaseKept() {
  if (t_blocks != nullptr) t_blocks->Release();
}

}  // namespace frame_blocks

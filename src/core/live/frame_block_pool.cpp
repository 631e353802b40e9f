#include "core/live/frame_block_pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_FRAME_BLOCKS_UNPOOLED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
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
// What other threads may hand back to a thread before it takes them.
constexpr size_t kReturnedLimit = size_t{8} << 20;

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

size_t SizeOfClass(size_t index) {
  if (index < 8) return (index + 1) * 64;
  const size_t k = 9 + (index - 8) / 4;
  const size_t sub = (index - 8) % 4 + 1;
  return (size_t{1} << k) + sub * (size_t{1} << (k - 2));
}

struct Owner;

// In front of every pooled block: the thread lists it goes back to. While
// a block waits on its owner's returned list, its first bytes link it.
struct alignas(16) Header {
  Owner* owner;
  uint32_t index;
};
static_assert(sizeof(Header) == 16);

struct Returned {
  Returned* next;
};

// The lists of one thread that makes frames. Blocks that other threads let
// go (a reader held the frame last) come back through returned, which only
// the owner empties. An Owner is never freed: when its thread ends it waits
// for the next thread that makes frames, so a block's owner pointer stays
// valid whatever thread lets it go and when.
struct Owner {
  void* slots[kClasses][kPerClass];
  uint16_t counts[kClasses] = {};
  size_t bytes = 0;
  std::atomic<Returned*> returned{nullptr};
  std::atomic<size_t> returned_bytes{0};
  std::atomic<bool> gone{false};

  void Keep(Header* header) {
    const size_t size = SizeOfClass(header->index);
    if (counts[header->index] < kPerClass && bytes + size <= kKeptLimit) {
      slots[header->index][counts[header->index]++] = header;
      bytes += size;
    } else {
      ::operator delete(header);
    }
  }

  // Takes the returned blocks: into the lists, or (keep false) to the heap.
  void TakeReturned(bool keep) {
    // Sequentially consistent, as the returning side: with gone they form
    // a store-then-load handshake on both sides.
    Returned* block = returned.exchange(nullptr);
    size_t taken = 0;
    while (block != nullptr) {
      Returned* next = block->next;
      Header* header = reinterpret_cast<Header*>(block) - 1;
      taken += SizeOfClass(header->index);
      if (keep) {
        Keep(header);
      } else {
        ::operator delete(header);
      }
      block = next;
    }
    if (taken > 0) returned_bytes.fetch_sub(taken, std::memory_order_relaxed);
  }

  void Release() {
    for (size_t c = 0; c < kClasses; ++c) {
      for (size_t i = 0; i < counts[c]; ++i) ::operator delete(slots[c][i]);
      counts[c] = 0;
    }
    bytes = 0;
  }
};

std::mutex g_spare_mutex;
std::vector<Owner*>* g_spare = new std::vector<Owner*>;  // never destroyed: threads end after statics

thread_local Owner* t_owner = nullptr;
thread_local bool t_gone = false;

struct ThreadRelease {
  ~ThreadRelease() {
    t_gone = true;
    Owner* owner = t_owner;
    t_owner = nullptr;
    if (owner == nullptr) return;
    owner->Release();
    // From here on a thread that returns a block sees gone and takes the
    // list itself; what came before is taken here.
    owner->gone.store(true);
    owner->TakeReturned(false);
    std::lock_guard<std::mutex> lock(g_spare_mutex);
    g_spare->push_back(owner);
  }
};

Owner* MakerOwner() {
  if (t_owner == nullptr && !t_gone) {
    thread_local ThreadRelease release;
    Owner* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_spare_mutex);
      if (!g_spare->empty()) {
        owner = g_spare->back();
        g_spare->pop_back();
      }
    }
    if (owner == nullptr) owner = new Owner;
    owner->gone.store(false);
    t_owner = owner;
  }
  return t_owner;
}

}  // namespace

void* Allocate(size_t bytes) {
  size_t block_size = 0;
  return Allocate(bytes, block_size);
}

void* Allocate(size_t bytes, size_t& block_size) {
  block_size = bytes;
#ifndef TARVEX_FRAME_BLOCKS_UNPOOLED
  if (bytes <= kLargest) {
    size_t size = 0;
    const size_t c = ClassOf(bytes, size);
    block_size = size;
    Owner* owner = MakerOwner();
    if (owner != nullptr) {
      if (owner->counts[c] == 0 && owner->returned.load(std::memory_order_relaxed) != nullptr) {
        owner->TakeReturned(true);
      }
      if (owner->counts[c] > 0) {
        owner->bytes -= size;
        // A kept block's header names this owner already (Keep takes only
        // those): left untouched, its line may stay out of cache until the
        // block is let go again.
        auto* header = static_cast<Header*>(owner->slots[c][--owner->counts[c]]);
        return header + 1;
      }
    }
    auto* header = static_cast<Header*>(::operator new(sizeof(Header) + size));
    header->owner = owner;
    header->index = static_cast<uint32_t>(c);
    return header + 1;
  }
#endif
  return ::operator new(bytes);
}

void Free(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
#ifndef TARVEX_FRAME_BLOCKS_UNPOOLED
  if (bytes <= kLargest) {
    Header* header = static_cast<Header*>(block) - 1;
    Owner* owner = header->owner;
    if (owner == nullptr) {
      ::operator delete(header);
    } else if (owner == t_owner) {
      owner->Keep(header);
    } else {
      const size_t size = SizeOfClass(header->index);
      if (owner->returned_bytes.fetch_add(size, std::memory_order_relaxed) + size > kReturnedLimit) {
        owner->returned_bytes.fetch_sub(size, std::memory_order_relaxed);
        ::operator delete(header);
        return;
      }
      auto* item = static_cast<Returned*>(block);
      item->next = owner->returned.load(std::memory_order_relaxed);
      while (!owner->returned.compare_exchange_weak(item->next, item, std::memory_order_seq_cst,
                                                    std::memory_order_relaxed)) {
      }
      // The owner's thread ended (and nobody took its lists over yet):
      // nothing would take the block, so whoever sees that takes the list.
      if (owner->gone.load()) owner->TakeReturned(false);
    }
    return;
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

size_t KeptBytes() { return t_owner != nullptr ? t_owner->bytes : 0; }

void ReleaseKept() {
  if (t_owner == nullptr) return;
  t_owner->TakeReturned(false);
  t_owner->Release();
}

}  // namespace frame_blocks

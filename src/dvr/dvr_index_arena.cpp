#include "dvr/dvr_index_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kFirstBlockSize = 16 * 1024;
constexpr std::size_t kSmallBlockLimit = 64 * 1024;
constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
// Each allocation is preceded by its block's address.
constexpr std::size_t kPrefix = sizeof(void*);

std::atomic<std::size_t> g_live_blocks{0};

char* AlignUp(char* p, std::size_t align) {
  const auto value = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((value + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
}

}  // namespace

struct DvrIndexArena::Block {
  std::atomic<std::size_t> live{1};  // allocations, plus the arena's hold
  char* end = nullptr;
};

DvrIndexArena::~DvrIndexArena() {
  if (current_ != nullptr) Drop(current_);
}

void* DvrIndexArena::Allocate(std::size_t size, std::size_t align) {
  if (align < alignof(void*)) align = alignof(void*);
  std::lock_guard<std::mutex> lock(mutex_);
  char* at = current_ != nullptr ? AlignUp(next_ + kPrefix, align) : nullptr;
  if (at == nullptr || at + size > current_->end) {
    std::size_t block_size = next_block_size_ == 0 ? kFirstBlockSize : next_block_size_;
    const std::size_t needed = sizeof(Block) + kPrefix + align + size;
    while (block_size < needed) block_size *= 2;
    // From the general heap, whose leak checker then sees what the objects
    // point to; a huge-page block is aligned for one.
    void* memory = block_size >= kHugePageSize ? std::aligned_alloc(kHugePageSize, block_size)
                                               : std::malloc(block_size);
    if (memory == nullptr) throw std::bad_alloc();
    if (block_size >= kHugePageSize) ::madvise(memory, block_size, MADV_HUGEPAGE);
    auto* block = new (memory) Block();
    block->end = static_cast<char*>(memory) + block_size;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    if (current_ != nullptr) Drop(current_);
    current_ = block;
    next_ = reinterpret_cast<char*>(block + 1);
    next_block_size_ = std::min(block_size * 2, large_blocks_ ? kHugePageSize : kSmallBlockLimit);
    at = AlignUp(next_ + kPrefix, align);
  }
  *reinterpret_cast<Block**>(at - kPrefix) = current_;
  current_->live.fetch_add(1, std::memory_order_relaxed);
  next_ = at + size;
  return at;
}

void DvrIndexArena::AllowLargeBlocks(bool allow) {
  std::lock_guard<std::mutex> lock(mutex_);
  large_blocks_ = allow;
  if (!allow) next_block_size_ = std::min(next_block_size_, kSmallBlockLimit);
}

void DvrIndexArena::Release(void* p) {
  if (p == nullptr) return;
  Drop(*reinterpret_cast<Block**>(static_cast<char*>(p) - kPrefix));
}

void DvrIndexArena::Drop(Block* block) {
  if (block->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~Block();
  std::free(block);
  g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t DvrIndexArena::LiveBlocks() { return g_live_blocks.load(std::memory_order_relaxed); }

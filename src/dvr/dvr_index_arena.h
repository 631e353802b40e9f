// Memory for one DVR archive's segment and file objects.
//
// A 7-day archive indexes some 200,000 segments, each a segment object and,
// in storage format 1, a file object of its own; loading one makes them all
// at once. From the general heap every one costs a search of its free lists
// and, the heap growing, page faults a few objects apart. Here they are cut
// in order from blocks that grow to 2 MB, the large ones on transparent huge
// pages where the system offers them on request.
//
// Objects die in any order and on any thread (a content sender may hold a
// segment after its archive is gone): each allocation is preceded by the
// address of its block, whose atomic count of live allocations frees it at
// zero. The arena holds one count on the block it cuts from, so a block is
// freed only once it is full and empty. Cleanup removes segments oldest
// first, as they were made, so blocks empty in turn; an object kept long (a
// period's init segment, a segment a reader holds) keeps its block, so
// blocks stay small (64 KB at most) but while an archive is loaded.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

class DvrIndexArena {
 public:
  DvrIndexArena() = default;
  ~DvrIndexArena();
  DvrIndexArena(const DvrIndexArena&) = delete;
  DvrIndexArena& operator=(const DvrIndexArena&) = delete;

  // The allocator of std::allocate_shared. Only allocating uses the arena;
  // a release finds its block from the address, so the copy kept in a
  // control block may outlive the arena.
  template <class T>
  class Allocator {
   public:
    using value_type = T;
    explicit Allocator(DvrIndexArena* arena) : arena_(arena) {}
    template <class U>
    Allocator(const Allocator<U>& other) : arena_(other.arena_) {}  // NOLINT: rebinding
    T* allocate(std::size_t n) { return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t) { DvrIndexArena::Release(p); }
    template <class U>
    bool operator==(const Allocator<U>& other) const {
      return arena_ == other.arena_;
    }

   private:
    template <class U>
    friend class Allocator;
    DvrIndexArena* arena_;
  };

  template <class T, class... Args>
  std::shared_ptr<T> MakeShared(Args&&... args) {
    return std::allocate_shared<T>(Allocator<T>(this), std::forward<Args>(args)...);
  }

  // size bytes aligned to align (a power of two, at most 16); throws
  // std::bad_alloc when no block can be had.
  void* Allocate(std::size_t size, std::size_t align);
  // Any thread, any time, at most once per allocation.
  static void Release(void* p);

  // Lets blocks grow to 2 MB (a load of many records) or not beyond 64 KB
  // (storing, the default).
  void AllowLargeBlocks(bool allow);

  // Blocks cut from now and not yet freed (for tests).
  static std::size_t LiveBlocks();

 private:
  struct Block;
  static void Drop(Block* block);

  std::mutex mutex_;
  Block* current_ = nullptr;
  char* next_ = nullptr;  // the first free byte of current_
  std::size_t next_block_size_ = 0;
  bool large_blocks_ = false;
};

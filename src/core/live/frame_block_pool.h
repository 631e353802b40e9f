#pragma once
// Memory of live frames (ring items). Every frame a publisher sends becomes
// one block, alive while the ring keeps it; at a few hundred frames a second
// per stream the heap's work shows, and frames above its mapping threshold
// (key frames of HD video) cost a fresh mapping, its page faults and the
// unmapping each time. Blocks are kept per thread for the next frames of
// about their size: the thread that stores frames is the one whose ring
// drops them, so a publisher's frames reuse each other's memory.
//
// Sizes are rounded up to a class (at most a quarter more above 512 bytes);
// a thread that makes frames keeps a few blocks per class and a bounded
// total, the rest goes back to the heap. Blocks may be freed on any thread. Sanitizer builds pass
// everything to the heap, so that reuse cannot hide a use after free.
#include <cstddef>

namespace frame_blocks {

// At least bytes bytes (aligned like operator new); throws std::bad_alloc.
void* Allocate(size_t bytes);
// A block of Allocate(bytes), with the same bytes.
void Free(void* block, size_t bytes) noexcept;

// For tests: whether blocks are kept at all (not in sanitizer builds), and
// what the calling thread keeps.
bool Pooled();
size_t KeptBytes();
// Gives what the calling thread keeps back to the heap.
void ReleaseKept();

}  // namespace frame_blocks

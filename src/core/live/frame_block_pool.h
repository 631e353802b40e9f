#pragma once
// Memory of live frames (ring items). Every frame a publisher sends becomes
// one block, alive while the ring keeps it; at a few hundred frames a second
// per stream the heap's work shows, and frames above its mapping threshold
// (key frames of HD video) cost a fresh mapping, its page faults and the
// unmapping each time. Blocks are kept by the thread that made them for its
// next frames of about their size; a block let go on another thread (a
// reader held the frame last) goes back to that thread.
//
// Sizes are rounded up to a class (at most a quarter more above 512 bytes);
// a thread keeps a few blocks per class and a bounded total (another as
// much may wait for it from other threads), the rest goes back to the
// heap. The address-sanitizer build passes everything to the heap, so that
// reuse cannot hide a use after free.
#include <cstddef>

namespace frame_blocks {

// At least bytes bytes (aligned like operator new); throws std::bad_alloc.
void* Allocate(size_t bytes);
// The same, telling the bytes the block really holds, all of them usable:
// the size of its class, or bytes itself when it is larger than every class
// or blocks are not pooled (so that the address sanitizer still sees its
// end). Allocate(block_size) would take a block of the same class.
void* Allocate(size_t bytes, size_t& block_size);
// A block of Allocate(bytes), with the same bytes (or its block_size).
void Free(void* block, size_t bytes) noexcept;

// For tests: whether blocks are kept at all (not in the address-sanitizer
// build), and what the calling thread keeps.
bool Pooled();
size_t KeptBytes();
// Gives what the calling thread keeps back to the heap.
void ReleaseKept();

}  // namespace frame_blocks

#pragma once
// The byte sources the MP4 loader reads. The loader is a template over its
// source; every byte it reads passes through Require (a fetch test: a source
// of separately fetched fragments throws LoadNextChunkException from it),
// then Copy or Pointer. Range tests against Size() are the loader's.
#include <cstdint>
#include <cstring>

#include "core/base/mapped_file.h"

// A span of memory the caller keeps alive and unchanged while the loader and
// anything taken from it are used: a mapped file or region, a cache item, a
// segment read into memory.
class MemoryMP4Source {
 public:
  MemoryMP4Source() = default;
  MemoryMP4Source(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  // A whole mapped file, or a mapped range of one (offsets then count from
  // the range's first byte).
  explicit MemoryMP4Source(const MappedFile& file) : data_(file.view), size_(file.view ? file.size : 0) {}
  explicit MemoryMP4Source(const MappedRegion& region) : data_(region.Data()), size_(region.Size()) {}

  uint64_t Size() const { return size_; }
  // Everything is present.
  void Require(uint64_t, uint64_t) const {}
  void Copy(uint8_t* out, uint64_t offset, uint64_t n) const { std::memcpy(out, data_ + offset, n); }
  uint32_t U32(uint64_t offset) const {
    const uint8_t* p = data_ + offset;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  const uint8_t* Pointer(uint64_t offset) const { return data_ + offset; }
  // The loader's GetData: the bytes in place.
  const uint8_t* Data(uint64_t offset, uint32_t) const { return data_ + offset; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

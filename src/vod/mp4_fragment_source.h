#pragma once
// The loader's source over a remote file held as a fragmented cache item:
// fixed-size fragments, each present or not, each mapped on demand. Every
// read is first tested against the item's availability bits; the first
// absent fragment of a range raises LoadNextChunkException with its index,
// so the caller can fetch it and run the whole operation again.
//
// Each copy of a FragmentedMP4File (the loader's root, the movie's tables,
// a segment's run) keeps at most one fragment mapped and moves the mapping
// only when a read crosses into another fragment; sample data for segments
// goes through one scratch buffer that only grows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/cache/cache_item.h"
#include "formats/mp4_box_header.h"

// Which fragments of an item are present, read from the item's own
// availability bits (set by the download side after a fragment is stored).
class FragmentAvailabilityView {
 public:
  FragmentAvailabilityView() = default;
  explicit FragmentAvailabilityView(const CacheItem* item)
      : item_(item), fragment_size_(item != nullptr ? item->GetGranularity() : 0) {}

  uint32_t FragmentSize() const { return fragment_size_; }
  // Every fragment of [offset, offset + length) must be present; a zero
  // length tests nothing.
  void Require(uint64_t offset, uint64_t length) const {
    if (length == 0) return;
    if (item_ == nullptr || fragment_size_ == 0) throw InvalidFileformatMP4LoaderException();
    const uint64_t last = (offset + length - 1) / fragment_size_;
    for (uint64_t f = offset / fragment_size_; f <= last; ++f) {
      if (f > UINT32_MAX || !item_->IsFragmentAvailable(uint32_t(f))) throw LoadNextChunkException(f);
    }
  }

 private:
  const CacheItem* item_ = nullptr;
  uint32_t fragment_size_ = 0;
};
using FragmentAvailability = FragmentAvailabilityView;

class FragmentedMP4File {
 public:
  FragmentedMP4File() = default;
  // Neither is owned: the caller holds a reference to the item and keeps
  // the view alive while the loader and its records are used.
  FragmentedMP4File(CacheItem* item, const FragmentAvailability* availability)
      : item_(item), availability_(availability) {}
  // A copy reads the same item with a mapping and scratch of its own.
  FragmentedMP4File(const FragmentedMP4File& other) : item_(other.item_), availability_(other.availability_) {}
  FragmentedMP4File& operator=(const FragmentedMP4File& other) {
    if (this != &other) {
      Unmap();
      item_ = other.item_;
      availability_ = other.availability_;
    }
    return *this;
  }
  virtual ~FragmentedMP4File() { Unmap(); }

  uint64_t Size() const { return item_ != nullptr ? item_->GetCapacity() : 0; }
  void Require(uint64_t offset, uint64_t length) const {
    if (availability_ == nullptr) throw InvalidFileformatMP4LoaderException();
    availability_->Require(offset, length);
  }
  // One byte through this copy's mapping; no presence test of its own.
  uint8_t ReadByte(uint64_t offset) const {
    // The sample tables are read a word at a time: the mapped fragment is
    // tested with one subtraction, the fragment found by division only
    // when the read leaves it.
    const uint64_t within = offset - mapped_begin_;
    if (within < mapped_size_) return data_[within];
    // Map first: data_[Map(...)] would read data_ before Map changes it.
    const uint64_t mapped_within = Map(offset);
    return data_[mapped_within];
  }
  void Copy(uint8_t* out, uint64_t offset, uint64_t n) const {
    while (n > 0) {
      uint64_t within = offset - mapped_begin_;
      if (within >= mapped_size_) within = Map(offset);
      const uint64_t piece = std::min<uint64_t>(n, mapped_size_ - within);
      std::memcpy(out, data_ + within, piece);
      out += piece;
      offset += piece;
      n -= piece;
    }
  }
  uint32_t U32(uint64_t offset) const {
    const uint64_t within = offset - mapped_begin_;
    if (within < mapped_size_ && mapped_size_ - within >= 4) {
      uint32_t value;
      std::memcpy(&value, data_ + within, 4);
      return __builtin_bswap32(value);
    }
    return (uint32_t(ReadByte(offset)) << 24) | (uint32_t(ReadByte(offset + 1)) << 16) |
           (uint32_t(ReadByte(offset + 2)) << 8) | ReadByte(offset + 3);
  }
  // length contiguous bytes at offset, copied fragment by fragment into
  // the scratch buffer (valid until the next call on this copy). The
  // caller has tested the range and the presence of its fragments.
  const uint8_t* Data(uint64_t offset, uint32_t length) const {
    if (scratch_capacity_ < length) {
      scratch_.reset();
      const uint64_t grown = std::max<uint64_t>(uint64_t(length) + 1024, 131072);
      scratch_.reset(new uint8_t[grown]);
      scratch_capacity_ = uint32_t(std::min<uint64_t>(grown, UINT32_MAX));
    }
    const uint32_t size = availability_->FragmentSize();
    uint64_t at = offset;
    uint64_t left = length;
    uint8_t* out = scratch_.get();
    while (left > 0) {
      const uint64_t fragment = at / size;
      const uint64_t within = at % size;
      const uint64_t n = std::min<uint64_t>(left, size - within);
      uint8_t* data = item_->MapFragment(uint32_t(fragment), false);
      if (data == nullptr) throw LoadNextChunkException(fragment);
      std::memcpy(out, data + within, n);
      item_->ReleaseFragment(uint32_t(fragment), false);
      out += n;
      at += n;
      left -= n;
    }
    return scratch_.get();
  }

  uint32_t ScratchCapacity() const { return scratch_capacity_; }
  CacheItem* Item() const { return item_; }

 private:
  // Maps the fragment holding offset in place of the one mapped; offset's
  // place in it.
  uint64_t Map(uint64_t offset) const {
    const uint32_t size = availability_->FragmentSize();
    const uint64_t fragment = offset / size;
    Unmap();
    data_ = item_->MapFragment(uint32_t(fragment), false);
    if (data_ == nullptr) throw LoadNextChunkException(fragment);
    mapped_ = int64_t(fragment);
    mapped_begin_ = fragment * size;
    mapped_size_ = size;
    return offset - mapped_begin_;
  }
  void Unmap() const {
    if (mapped_ >= 0 && item_ != nullptr) item_->ReleaseFragment(uint32_t(mapped_), false);
    mapped_ = -1;
    data_ = nullptr;
    mapped_begin_ = 0;
    mapped_size_ = 0;
  }

  CacheItem* item_ = nullptr;
  const FragmentAvailability* availability_ = nullptr;
  mutable int64_t mapped_ = -1;
  mutable uint8_t* data_ = nullptr;
  // The bytes data_ holds: [mapped_begin_, mapped_begin_ + mapped_size_).
  mutable uint64_t mapped_begin_ = 0;
  mutable uint64_t mapped_size_ = 0;
  mutable std::unique_ptr<uint8_t[]> scratch_;
  mutable uint32_t scratch_capacity_ = 0;
};

#pragma once
// Reading one MP4 box header out of bytes the caller holds. The MP4 loader's
// box cursor builds on this; the pssh check uses it alone.
#include <cstdint>

// The MP4 loader's failures, thrown by value. They derive from no standard
// exception class, so a handler of standard exceptions does not catch them.
struct BaseMP4LoaderException {};
// The data does not have the shape the loader accepts.
struct InvalidFileformatMP4LoaderException : BaseMP4LoaderException {};

class MP4BoxHeader {
 public:
  // The header of the box at position in data[0, data_length): a 32-bit
  // size and the type, then a 64-bit size when the size field is 1; a size
  // of 0 (in either field) runs to the end of the data. Throws
  // InvalidFileformatMP4LoaderException when the header does not fit, when
  // a non-zero size runs past the end, or when a non-zero size is smaller
  // than the header itself (a walk would otherwise step into the box's own
  // header, or not move at all).
  MP4BoxHeader(const uint8_t* data, uint64_t data_length, uint64_t position);

  // Four-character code, first character in the high byte.
  uint32_t GetType() const { return type_; }
  // The box size; for a declared size of 0, what is left of the data.
  uint64_t GetSize() const { return size_; }
  // True when the declared size was 0.
  bool RunsToEnd() const { return runs_to_end_; }
  // 8, or 16 with a 64-bit size.
  uint32_t GetHeaderSize() const { return header_size_; }
  uint64_t GetStart() const { return start_; }

 private:
  uint64_t start_;
  uint64_t size_ = 0;
  uint32_t type_ = 0;
  uint32_t header_size_ = 8;
  bool runs_to_end_ = false;
};

#pragma once
// Reading one MP4 box header out of bytes the caller holds, and the read
// cursor inside that box. The MP4 loader's box cursor builds on this; the
// pssh check uses it alone.
#include <cstdint>

// The MP4 loader's failures, thrown by value. They derive from no standard
// exception class, so a handler of standard exceptions does not catch them.
struct BaseMP4LoaderException {};
// The data does not have the shape the loader accepts.
struct InvalidFileformatMP4LoaderException : BaseMP4LoaderException {};
// A loader over separately fetched fragments met a byte of a fragment it
// does not hold yet: fetch that fragment and run the load again. Handlers of
// BaseMP4LoaderException inside the loader let this one pass unchanged.
struct LoadNextChunkException : BaseMP4LoaderException {
  explicit LoadNextChunkException(uint64_t fragment_index) : fragment(fragment_index) {}
  uint64_t fragment;
};

class MP4BoxHeader {
 public:
  MP4BoxHeader() = default;
  // The header of the box at position in data[0, data_length): a 32-bit
  // size and the type, then a 64-bit size when the size field is 1; a size
  // of 0 (in either field) runs to the end of the data. Throws
  // InvalidFileformatMP4LoaderException when the header does not fit, when
  // a non-zero size runs past the end, or when a non-zero size is smaller
  // than the header itself (a walk would otherwise step into the box's own
  // header, or not move at all).
  MP4BoxHeader(const uint8_t* data, uint64_t data_length, uint64_t position);
  // The same reading for a caller that fetched only the header bytes:
  // header holds header_bytes bytes from the box's first one (16 are enough),
  // the box starts at start, and data_end is one past the source's last byte.
  MP4BoxHeader(const uint8_t* header, uint64_t header_bytes, uint64_t start, uint64_t data_end);

  // Four-character code, first character in the high byte.
  uint32_t GetType() const { return type_; }
  // The box size; for a declared size of 0, what is left of the data.
  uint64_t GetSize() const { return size_; }
  // True when the declared size was 0.
  bool RunsToEnd() const { return runs_to_end_; }
  // 8, or 16 with a 64-bit size.
  uint32_t GetHeaderSize() const { return header_size_; }
  uint64_t GetStart() const { return start_; }
  uint64_t GetDataEnd() const { return data_end_; }

  // The read cursor, relative to the box start; just past the header after
  // construction.
  uint64_t GetPosition() const { return position_; }
  // Throws InvalidFileformatMP4LoaderException unless n more bytes at the
  // cursor lie inside the box (and so inside the data); returns the
  // absolute offset of the first of them. Does not move the cursor.
  uint64_t CheckAvailable(uint64_t n) const {
    if (n > size_ || position_ > size_ - n) throw InvalidFileformatMP4LoaderException();
    return start_ + position_;
  }
  // Checks and moves the cursor on by n.
  void Advance(uint64_t n) {
    CheckAvailable(n);
    position_ += n;
  }
  // Moves the cursor to the end of the box and returns the box size, which
  // the walk of the parent adds to its own position.
  uint64_t ResolveSize() {
    position_ = size_;
    return size_;
  }

 private:
  void Read(const uint8_t* header, uint64_t header_bytes, uint64_t left);

  uint64_t start_ = 0;
  uint64_t data_end_ = 0;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  uint32_t type_ = 0;
  uint32_t header_size_ = 8;
  bool runs_to_end_ = false;
};

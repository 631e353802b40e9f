#include "formats/mp4_box_header.h"

namespace {

uint32_t Read32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

MP4BoxHeader::MP4BoxHeader(const uint8_t* data, uint64_t data_length, uint64_t position)
    : start_(position), data_end_(data_length) {
  // Written so that no sum can wrap: position is checked first, then only
  // the room after it is compared.
  if (position > data_length) throw InvalidFileformatMP4LoaderException();
  const uint64_t left = data_length - position;
  Read(data + position, left, left);
}

MP4BoxHeader::MP4BoxHeader(const uint8_t* header, uint64_t header_bytes, uint64_t start, uint64_t data_end)
    : start_(start), data_end_(data_end) {
  if (start > data_end) throw InvalidFileformatMP4LoaderException();
  const uint64_t left = data_end - start;
  Read(header, header_bytes < left ? header_bytes : left, left);
}

void MP4BoxHeader::Read(const uint8_t* header, uint64_t header_bytes, uint64_t left) {
  if (header_bytes < 8) throw InvalidFileformatMP4LoaderException();
  uint64_t size = Read32(header);
  type_ = Read32(header + 4);
  if (size == 1) {
    if (header_bytes < 16) throw InvalidFileformatMP4LoaderException();
    size = (uint64_t(Read32(header + 8)) << 32) | Read32(header + 12);
    header_size_ = 16;
  }
  position_ = header_size_;
  if (size == 0) {
    runs_to_end_ = true;
    size_ = left;
    return;
  }
  if (size < header_size_ || size > left) throw InvalidFileformatMP4LoaderException();
  size_ = size;
}

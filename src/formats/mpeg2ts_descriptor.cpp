#include "formats/mpeg2ts_descriptor.h"

#include <cstring>

Mpeg2tsDescriptor::Mpeg2tsDescriptor(const uint8_t* bytes, uint32_t size) {
  if (bytes == nullptr || size == 0) return;
  data_.reset(new uint8_t[size]);
  std::memcpy(data_.get(), bytes, size);
  size_ = size;
}

bool Mpeg2tsDescriptor::Equals(const uint8_t* bytes, uint32_t size) const {
  if (size != size_) return false;
  if (size == 0) return true;
  return bytes != nullptr && std::memcmp(bytes, data_.get(), size) == 0;
}

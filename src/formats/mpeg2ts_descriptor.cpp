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

std::shared_ptr<Mpeg2tsDescriptor> MakeOpusMpeg2tsDescriptor(const uint8_t* head, uint32_t size) {
  // OpusHead: "OpusHead", version, channel count (byte 9), ..., mapping
  // family (byte 18).
  uint8_t channels = 0xFF;
  if (head != nullptr && size >= 10) {
    if (size < 19) {
      channels = head[9];
    } else if (head[18] == 0 && head[9] <= 2) {
      channels = head[9];
    }
  }
  const uint8_t bytes[4] = {0x7F, 0x02, 0x80, channels};
  return std::make_shared<Mpeg2tsDescriptor>(bytes, 4);
}

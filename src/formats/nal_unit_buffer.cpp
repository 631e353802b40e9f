#include "formats/nal_unit_buffer.h"

#include <cstring>

NalUnitBuffer::NalUnitBuffer(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return;
  data.reset(new uint8_t[length]);
  std::memcpy(data.get(), bytes, length);
  size = length;
}

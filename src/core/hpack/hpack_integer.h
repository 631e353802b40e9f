#pragma once
// Integer representation of HPACK (RFC 7541 section 5.1), shared by the
// decoder and the encoder.
#include <cstddef>
#include <cstdint>

namespace Hpack {

// Reads an integer whose first byte is *p, with an N-bit prefix. Values are
// 32-bit: a fifth continuation byte may carry at most 4 bits and a sixth is
// refused. False on a malformed or truncated integer.
inline bool DecodeInteger(const uint8_t*& p, const uint8_t* end, uint32_t prefix_bits, uint32_t& value) {
  const uint32_t prefix_max = (1u << prefix_bits) - 1;
  const uint32_t first = *p++ & prefix_max;
  if (first < prefix_max) {
    value = first;
    return true;
  }
  uint64_t result = first;
  for (uint32_t shift = 0;; shift += 7) {
    if (p == end || shift > 28) return false;
    const uint32_t byte = *p++;
    const uint32_t group = byte & 0x7f;
    if (shift == 28 && group > 0x0f) return false;
    result += static_cast<uint64_t>(group) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (result > UINT32_MAX) return false;
  value = static_cast<uint32_t>(result);
  return true;
}

// Bytes the integer takes after its first byte.
inline uint32_t IntegerTailLength(uint32_t value, uint32_t prefix_bits) {
  const uint32_t prefix_max = (1u << prefix_bits) - 1;
  if (value < prefix_max) return 0;
  value -= prefix_max;
  uint32_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// Writes first_byte | the integer; nullptr when it does not fit.
inline uint8_t* EncodeInteger(uint8_t* p, uint8_t* end, uint8_t first_byte, uint32_t prefix_bits, uint32_t value) {
  const uint32_t prefix_max = (1u << prefix_bits) - 1;
  if (p >= end) return nullptr;
  if (value < prefix_max) {
    *p++ = static_cast<uint8_t>(first_byte | value);
    return p;
  }
  if (end - p < static_cast<std::ptrdiff_t>(1 + IntegerTailLength(value, prefix_bits))) return nullptr;
  *p++ = static_cast<uint8_t>(first_byte | prefix_max);
  value -= prefix_max;
  while (value >= 0x80) {
    *p++ = static_cast<uint8_t>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  *p++ = static_cast<uint8_t>(value);
  return p;
}

}  // namespace Hpack

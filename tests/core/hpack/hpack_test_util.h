#pragma once
// Helpers of the HPACK tests: hex blocks, decoding whole blocks into field
// lists, and encoding field lists.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/hpack/hpack_decoder.h"
#include "core/hpack/hpack_encoder.h"

namespace hpack_test {

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

// Hex digits with any spaces in between.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : hex) {
    int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return bytes;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    hex += digits[p[i] >> 4];
    hex += digits[p[i] & 15];
  }
  return hex;
}

// Decodes a whole block as the HTTP/2 connection does (4096-byte output);
// the first non-zero result, or 0.
inline int DecodeBlock(HpackDecoder& decoder, const std::vector<uint8_t>& block, Fields* fields) {
  uint8_t out[4096];
  const uint8_t* cursor = block.data();
  const uint8_t* end = block.data() + block.size();
  while (cursor < end) {
    uint32_t name_length = 0, value_length = 0;
    const int result = decoder.Decode(&cursor, end, out, out + sizeof(out), &name_length, &value_length);
    if (result != 0) return result;
    fields->emplace_back(std::string(reinterpret_cast<char*>(out), name_length),
                         std::string(reinterpret_cast<char*>(out) + name_length, value_length));
  }
  return 0;
}

// Encodes the fields with kind 0 into one block; empty on failure.
inline std::vector<uint8_t> EncodeBlock(HpackEncoder& encoder, const Fields& fields, size_t room = 65536) {
  std::vector<uint8_t> block(room);
  uint8_t* p = block.data();
  uint8_t* end = block.data() + block.size();
  p = encoder.WriteSizeUpdate(p, end);
  for (const Field& field : fields) {
    uint8_t* next = encoder.Encode(p, end, field.first, field.second, HpackEncoder::kIncrementalIndexing);
    if (next == p) return {};
    p = next;
  }
  block.resize(static_cast<size_t>(p - block.data()));
  return block;
}

}  // namespace hpack_test

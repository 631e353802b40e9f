// fuzz-links: tarvex_hpack
// HPACK request header blocks as an HTTP/2 connection decodes them: the
// first byte sets the decoder's table capacity (16 bytes a step, 255 for
// 4096), then each length byte cuts one header block (255: a two-byte
// length follows), decoded field by field into what is left of a 4096-byte
// buffer. Every field decoded is encoded again by one encoder, whose
// capacity follows the decoder's and is announced by size updates, and
// decoded by a second decoder, which must give the same field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/hpack/hpack_decoder.h"
#include "core/hpack/hpack_encoder.h"

namespace {

constexpr size_t kDecodeBuffer = 4096;

void ReencodeAndCompare(HpackEncoder& encoder, HpackDecoder& mirror, const uint8_t* field, uint32_t name_length,
                        uint32_t value_length) {
  // A field is at most 4096 bytes: its representation fits with room to
  // spare for the integers and size updates.
  uint8_t block[kDecodeBuffer + 64];
  uint8_t* p = encoder.WriteSizeUpdate(block, block + sizeof(block));
  uint8_t* end = encoder.Encode(p, block + sizeof(block), reinterpret_cast<const char*>(field), name_length,
                                reinterpret_cast<const char*>(field) + name_length, value_length,
                                HpackEncoder::kIncrementalIndexing);
  if (end == p) std::abort();
  uint8_t out[kDecodeBuffer];
  const uint8_t* cursor = block;
  uint32_t mirror_name = 0, mirror_value = 0;
  if (mirror.Decode(&cursor, end, out, out + sizeof(out), &mirror_name, &mirror_value) != 0) std::abort();
  if (cursor != end || mirror_name != name_length || mirror_value != value_length ||
      std::memcmp(out, field, name_length + value_length) != 0) {
    std::abort();
  }
  if (mirror.size() != encoder.size() || mirror.entry_count() != encoder.entry_count()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t capacity = data[0] == 255 ? 4096u : data[0] * 16u;
  HpackDecoder decoder;
  decoder.SetMaxCapacity(capacity);
  HpackEncoder encoder;
  encoder.SetMaxCapacity(capacity);
  HpackDecoder mirror;
  static uint8_t buffer[kDecodeBuffer];

  size_t at = 1;
  while (at < size) {
    size_t length = data[at++];
    if (length == 255) {
      if (size - at < 2) break;
      length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
    }
    length = std::min(length, size - at);
    const uint8_t* cursor = data + at;
    const uint8_t* block_end = cursor + length;
    at += length;
    uint8_t* free_part = buffer;
    while (cursor < block_end) {
      uint32_t name_length = 0, value_length = 0;
      const int result =
          decoder.Decode(&cursor, block_end, free_part, buffer + sizeof(buffer), &name_length, &value_length);
      if (result != 0) {
        if (result != -1 && result != -2 && result != -3) std::abort();
        break;  // the connection would end here; the next block goes on with the table as left
      }
      if (name_length + value_length > static_cast<size_t>(buffer + sizeof(buffer) - free_part)) std::abort();
      ReencodeAndCompare(encoder, mirror, free_part, name_length, value_length);
      free_part += name_length + value_length;
    }
  }
  return 0;
}

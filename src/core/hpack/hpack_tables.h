#pragma once
// The fixed tables of HPACK (RFC 7541): the static header table of
// Appendix A, the Huffman code of Appendix B and the encoder's static
// lookup slots. Everything here is built once per process and shared by
// every connection of every worker.
#include <cstdint>
#include <string_view>

namespace Hpack {

constexpr uint32_t kStaticCount = 61;
// Bytes a dynamic table entry costs on top of its name and value.
constexpr uint32_t kEntryOverhead = 32;

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
// Indexed 1 to 61; entry 0 is empty.
extern const StaticEntry kStaticTable[kStaticCount + 1];

struct HuffmanCode {
  uint32_t code;  // right-aligned
  uint32_t bits;
};
// Symbols 0 to 255 and 256, the end-of-string code.
extern const HuffmanCode kHuffmanCodes[257];

// The encoder finds static matches through two 512-slot tables keyed by
// XXH32 (seed 0) digests instead of scanning: one byte per slot holding a
// static index or 0. The shifts were chosen so that no two entries of
// either table share a slot.
constexpr uint32_t kStaticSlotCount = 512;
inline uint32_t NameValueSlot(uint32_t name_value_hash) { return (name_value_hash >> 2) & (kStaticSlotCount - 1); }
inline uint32_t NameSlot(uint32_t name_hash) { return (name_hash >> 9) & (kStaticSlotCount - 1); }

struct StaticSlots {
  // Entries with a non-empty value, by the hash of name followed by value.
  uint8_t name_value[kStaticSlotCount];
  // The lowest index of every distinct name, by the hash of the name.
  uint8_t name[kStaticSlotCount];
};
const StaticSlots& GetStaticSlots();

}  // namespace Hpack

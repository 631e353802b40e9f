#include "core/hpack/hpack_decoder.h"

#include <cstdlib>
#include <cstring>

#include "core/hpack/hpack_huffman.h"
#include "core/hpack/hpack_integer.h"
#include "core/hpack/hpack_tables.h"

// Name and value in one allocation.
struct HpackDecoder::Entry {
  uint32_t name_length;
  uint32_t value_length;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

constexpr uint32_t kDefaultCapacity = 4096;
constexpr uint32_t kFirstRingSlots = 64;

// A string literal of the block into out; its length in *length.
int DecodeString(const uint8_t*& p, const uint8_t* end, uint8_t* out, size_t room, uint32_t* length) {
  if (p >= end) return HpackDecoder::kBadStringLength;
  const bool huffman = (*p & 0x80) != 0;
  uint32_t encoded = 0;
  if (!Hpack::DecodeInteger(p, end, 7, encoded)) return HpackDecoder::kBadStringLength;
  if (encoded > static_cast<size_t>(end - p)) return HpackDecoder::kBadStringLength;
  if (huffman) {
    const int64_t decoded = Hpack::HuffmanDecode(p, encoded, out, room);
    if (decoded < 0) return HpackDecoder::kBadString;
    *length = static_cast<uint32_t>(decoded);
  } else {
    if (encoded > room) return HpackDecoder::kBadString;
    std::memcpy(out, p, encoded);
    *length = encoded;
  }
  p += encoded;
  return 0;
}

}  // namespace

void HpackDecoder::Init() {
  Cleanup();
  max_capacity_ = kDefaultCapacity;
  current_max_capacity_ = kDefaultCapacity;
}

void HpackDecoder::Cleanup() {
  for (uint32_t i = 0; i < count_; ++i) std::free(ring_[oldest_ + i]);
  std::free(ring_);
  ring_ = nullptr;
  slots_ = oldest_ = count_ = 0;
  size_ = 0;
}

void HpackDecoder::SetMaxCapacity(uint32_t n) {
  max_capacity_ = n;
  current_max_capacity_ = n;
  EvictTo(n);
}

void HpackDecoder::EvictTo(uint32_t limit) {
  while (size_ > limit && count_ > 0) {
    Entry* oldest = ring_[oldest_];
    size_ -= oldest->name_length + oldest->value_length + Hpack::kEntryOverhead;
    std::free(oldest);
    ++oldest_;
    --count_;
  }
  if (count_ == 0) oldest_ = 0;
}

bool HpackDecoder::Lookup(uint32_t index, const uint8_t** name, uint32_t* name_length, const uint8_t** value,
                          uint32_t* value_length) const {
  if (index == 0) return false;
  if (index <= Hpack::kStaticCount) {
    const Hpack::StaticEntry& entry = Hpack::kStaticTable[index];
    *name = reinterpret_cast<const uint8_t*>(entry.name.data());
    *name_length = static_cast<uint32_t>(entry.name.size());
    *value = reinterpret_cast<const uint8_t*>(entry.value.data());
    *value_length = static_cast<uint32_t>(entry.value.size());
    return true;
  }
  const uint32_t age = index - Hpack::kStaticCount - 1;
  if (age >= count_) return false;
  Entry* entry = ring_[oldest_ + count_ - 1 - age];
  *name = entry->bytes();
  *name_length = entry->name_length;
  *value = entry->bytes() + entry->name_length;
  *value_length = entry->value_length;
  return true;
}

bool HpackDecoder::Add(const uint8_t* name, uint32_t name_length, const uint8_t* value, uint32_t value_length) {
  if (oldest_ + count_ == slots_) {
    if (slots_ == 0) {
      ring_ = static_cast<Entry**>(std::malloc(kFirstRingSlots * sizeof(Entry*)));
      if (ring_ == nullptr) return false;
      slots_ = kFirstRingSlots;
    } else if (oldest_ > slots_ / 2) {
      std::memmove(ring_, ring_ + oldest_, count_ * sizeof(Entry*));
      oldest_ = 0;
    } else {
      auto* grown = static_cast<Entry**>(std::realloc(ring_, 2 * static_cast<size_t>(slots_) * sizeof(Entry*)));
      if (grown == nullptr) return false;
      ring_ = grown;
      slots_ *= 2;
    }
  }
  auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry) + name_length + value_length));
  if (entry == nullptr) return false;
  entry->name_length = name_length;
  entry->value_length = value_length;
  std::memcpy(entry->bytes(), name, name_length);
  std::memcpy(entry->bytes() + name_length, value, value_length);
  ring_[oldest_ + count_] = entry;
  ++count_;
  // An entry larger than the table leaves it empty, itself included.
  size_ += name_length + value_length + Hpack::kEntryOverhead;
  EvictTo(current_max_capacity_);
  return true;
}

int HpackDecoder::Decode(const uint8_t** cursor, const uint8_t* block_end, uint8_t* out, uint8_t* out_end,
                         uint32_t* name_length, uint32_t* value_length) {
  const uint8_t* p = *cursor;
  const size_t room = out_end > out ? static_cast<size_t>(out_end - out) : 0;
  for (;;) {
    if (p >= block_end) return kBadRepresentation;  // nothing, or only size updates
    if ((*p & 0xe0) != 0x20) break;
    uint32_t capacity = 0;
    if (!Hpack::DecodeInteger(p, block_end, 5, capacity) || capacity > max_capacity_) return kBadRepresentation;
    current_max_capacity_ = capacity;
    EvictTo(capacity);
  }

  const uint8_t first = *p;
  const uint8_t* name = nullptr;
  const uint8_t* value = nullptr;
  uint32_t index = 0;
  if (first & 0x80) {
    if (!Hpack::DecodeInteger(p, block_end, 7, index)) return kBadRepresentation;
    uint32_t nl = 0, vl = 0;
    if (!Lookup(index, &name, &nl, &value, &vl)) return kBadRepresentation;
    if (static_cast<size_t>(nl) + vl > room) return kBadRepresentation;
    std::memcpy(out, name, nl);
    std::memcpy(out + nl, value, vl);
    *name_length = nl;
    *value_length = vl;
    *cursor = p;
    return 0;
  }

  const bool indexing = (first & 0x40) != 0;
  if (!Hpack::DecodeInteger(p, block_end, indexing ? 6 : 4, index)) return kBadRepresentation;
  uint32_t nl = 0, vl = 0;
  if (index != 0) {
    uint32_t unused = 0;
    if (!Lookup(index, &name, &nl, &value, &unused) || nl > room) return kBadRepresentation;
    std::memcpy(out, name, nl);
  } else if (int result = DecodeString(p, block_end, out, room, &nl); result != 0) {
    return result;
  }
  if (int result = DecodeString(p, block_end, out + nl, room - nl, &vl); result != 0) return result;
  if (indexing && !Add(out, nl, out + nl, vl)) return kBadRepresentation;
  *name_length = nl;
  *value_length = vl;
  *cursor = p;
  return 0;
}

#include "core/hpack/hpack_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The state lives on the stack; the hash is compiled inline, as a call per
// short string into the shared library costs more than the hash itself.
#define XXH_STATIC_LINKING_ONLY
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/hpack/hpack_huffman.h"
#include "core/hpack/hpack_integer.h"
#include "core/hpack/hpack_tables.h"

// Two FIFO chains, oldest first, so eviction always unlinks chain heads.
struct HpackEncoder::Bucket {
  Entry* name_value_head;
  Entry* name_value_tail;
  Entry* name_head;
  Entry* name_tail;
};

namespace {

constexpr uint32_t kDefaultCapacity = 4096;
constexpr uint32_t kFirstBucketOrder = 2;
constexpr uint32_t kHistoryOn = 1;
constexpr uint32_t kDefaultHistory = 42;
constexpr uint32_t kCapacityPerHistoryHash = 96;

// Huffman when not longer than the plain string, else plain.
uint8_t* EncodeString(uint8_t* p, uint8_t* end, const char* s, uint32_t length) {
  const size_t avail = static_cast<size_t>(end - p);
  if (length == 0) {
    if (avail < 1) return nullptr;
    *p = 0;
    return p + 1;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(s);
  if (avail >= 2) {
    const int64_t huffman = Hpack::HuffmanEncode(bytes, length, p + 1, std::min<size_t>(avail - 1, length));
    if (huffman > 0) {
      const auto encoded = static_cast<uint32_t>(huffman);
      const uint32_t tail = Hpack::IntegerTailLength(encoded, 7);
      if (tail == 0) {
        *p = static_cast<uint8_t>(0x80 | encoded);
        return p + 1 + encoded;
      }
      // A plain string is at least as long: it would not fit either.
      if (avail < 1 + tail + static_cast<size_t>(encoded)) return nullptr;
      std::memmove(p + 1 + tail, p + 1, encoded);
      Hpack::EncodeInteger(p, end, 0x80, 7, encoded);
      return p + 1 + tail + encoded;
    }
  }
  if (avail < 1 + Hpack::IntegerTailLength(length, 7) + static_cast<size_t>(length)) return nullptr;
  p = Hpack::EncodeInteger(p, end, 0x00, 7, length);
  std::memcpy(p, bytes, length);
  return p + length;
}

// A reset state (seed 0) to copy: cheaper than resetting one per field.
const XXH32_state_t& ResetState() {
  static const XXH32_state_t state = [] {
    XXH32_state_t reset;
    XXH32_reset(&reset, 0);
    return reset;
  }();
  return state;
}

// The memo set of a name: its length and last byte tell apart the names a
// server sends.
uint32_t MemoSet(const char* name, uint32_t name_length, uint32_t sets) {
  const uint32_t last = name_length != 0 ? static_cast<uint8_t>(name[name_length - 1]) : 0;
  return ((name_length * 0x9e3779b1u) ^ (last * 0x85ebca77u)) >> 24 & (sets - 1);
}

uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t Load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Equality of two short strings, compiled inline: header names and values
// are mostly shorter than 40 bytes, where a call to memcmp costs more than
// the comparison. The last word may overlap the one before it. An empty
// string may come without storage.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, uint32_t length) {
  if (length >= 8) {
    uint64_t diff = 0;
    for (uint32_t i = 0; i + 8 < length; i += 8) diff |= Load8(a + i) ^ Load8(b + i);
    return (diff | (Load8(a + length - 8) ^ Load8(b + length - 8))) == 0;
  }
  if (length >= 4) return ((Load4(a) ^ Load4(b)) | (Load4(a + length - 4) ^ Load4(b + length - 4))) == 0;
  uint32_t diff = 0;
  for (uint32_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool Equal(const char* a, uint32_t a_length, std::string_view b) {
  return a_length == b.size() && SameBytes(a, b.data(), a_length);
}

}  // namespace

int HpackEncoder::Init() {
  Cleanup();
  size_ = 0;
  max_capacity_ = kDefaultCapacity;
  count_ = 0;
  next_id_ = 0;
  oldest_ = newest_ = nullptr;
  history_ = nullptr;
  history_capacity_ = history_position_ = 0;
  history_wrapped_ = false;
  flags_ = 0;
  signalled_capacity_ = lowest_capacity_ = kDefaultCapacity;
  static_slots_ = &Hpack::GetStaticSlots();
  for (auto& set : memo_) {
    for (MemoWay& way : set) way.name_length = kMemoEmpty;
  }
  std::memset(memo_victim_, 0, sizeof(memo_victim_));
  bucket_order_ = kFirstBucketOrder;
  buckets_ = static_cast<Bucket*>(std::calloc(size_t{1} << bucket_order_, sizeof(Bucket)));
  return buckets_ != nullptr ? 0 : -1;
}

void HpackEncoder::Cleanup() {
  while (oldest_ != nullptr) {
    Entry* next = oldest_->next;
    std::free(oldest_);
    oldest_ = next;
  }
  newest_ = nullptr;
  count_ = 0;
  size_ = 0;
  std::free(history_);
  history_ = nullptr;
  history_capacity_ = 0;
  std::free(buckets_);
  buckets_ = nullptr;
}

void HpackEncoder::SetMaxCapacity(uint32_t n) {
  max_capacity_ = n;
  lowest_capacity_ = std::min(lowest_capacity_, n);
  EvictTo(n);
  if (flags_ & kHistoryOn) ResizeHistory(n / kCapacityPerHistoryHash);
}

bool HpackEncoder::SizeUpdatePending() const {
  return lowest_capacity_ < signalled_capacity_ || max_capacity_ != signalled_capacity_;
}

uint8_t* HpackEncoder::WriteSizeUpdate(uint8_t* out, uint8_t* out_end) {
  if (!SizeUpdatePending()) return out;
  uint8_t* p = out;
  // A decoder evicts at each update: it must see the lowest point too.
  if (lowest_capacity_ < max_capacity_) {
    p = Hpack::EncodeInteger(p, out_end, 0x20, 5, lowest_capacity_);
    if (p == nullptr) return out;
  }
  p = Hpack::EncodeInteger(p, out_end, 0x20, 5, max_capacity_);
  if (p == nullptr) return out;
  signalled_capacity_ = lowest_capacity_ = max_capacity_;
  return p;
}

int HpackEncoder::UseHistory(bool on) {
  if (!on) {
    std::free(history_);
    history_ = nullptr;
    history_capacity_ = 0;
    flags_ &= ~kHistoryOn;
    return 0;
  }
  flags_ |= kHistoryOn;
  if (history_ != nullptr) return 0;
  return ResizeHistory(kDefaultHistory) ? 0 : -1;
}

bool HpackEncoder::ResizeHistory(uint32_t capacity) {
  if (capacity == 0) {
    std::free(history_);
    history_ = nullptr;
    history_capacity_ = history_position_ = 0;
    history_wrapped_ = false;
    return true;
  }
  if (history_ != nullptr && capacity == history_capacity_) return true;
  auto* resized = static_cast<uint32_t*>(std::malloc((static_cast<size_t>(capacity) + 1) * sizeof(uint32_t)));
  if (resized == nullptr) return false;
  // Keep the most recent hashes, oldest first.
  const uint32_t recorded = history_wrapped_ ? history_capacity_ : history_position_;
  const uint32_t kept = std::min(recorded, capacity);
  for (uint32_t i = 0; i < kept; ++i) {
    const uint32_t age = kept - i;  // 1 = newest
    resized[i] = history_[(history_position_ + history_capacity_ - age) % history_capacity_];
  }
  std::free(history_);
  history_ = resized;
  history_capacity_ = capacity;
  history_position_ = kept % capacity;
  history_wrapped_ = kept == capacity;
  return true;
}

bool HpackEncoder::HistoryAllowsIndexing(uint32_t name_value_hash) {
  const uint32_t recorded = history_wrapped_ ? history_capacity_ : history_position_;
  history_[recorded] = name_value_hash;  // sentinel
  uint32_t i = 0;
  while (history_[i] != name_value_hash) ++i;
  const bool seen = i < recorded;
  history_[history_position_] = name_value_hash;
  history_position_ = (history_position_ + 1) % history_capacity_;
  if (history_position_ == 0) history_wrapped_ = true;
  // While the history is filling every field is indexed.
  return seen || !history_wrapped_;
}

bool HpackEncoder::GrowBuckets() {
  const uint32_t old_count = 1u << bucket_order_;
  auto* grown = static_cast<Bucket*>(std::calloc(2 * static_cast<size_t>(old_count), sizeof(Bucket)));
  if (grown == nullptr) return false;
  auto append_name_value = [](Bucket& bucket, Entry* entry) {
    entry->next_name_value = nullptr;
    if (bucket.name_value_tail != nullptr) bucket.name_value_tail->next_name_value = entry;
    else bucket.name_value_head = entry;
    bucket.name_value_tail = entry;
  };
  auto append_name = [](Bucket& bucket, Entry* entry) {
    entry->next_name = nullptr;
    if (bucket.name_tail != nullptr) bucket.name_tail->next_name = entry;
    else bucket.name_head = entry;
    bucket.name_tail = entry;
  };
  // The next hash bit splits every chain in two, each keeping its order.
  for (uint32_t i = 0; i < old_count; ++i) {
    for (Entry* e = buckets_[i].name_value_head; e != nullptr;) {
      Entry* next = e->next_name_value;
      append_name_value(grown[(e->name_value_hash & old_count) ? i + old_count : i], e);
      e = next;
    }
    for (Entry* e = buckets_[i].name_head; e != nullptr;) {
      Entry* next = e->next_name;
      append_name(grown[(e->name_hash & old_count) ? i + old_count : i], e);
      e = next;
    }
  }
  std::free(buckets_);
  buckets_ = grown;
  ++bucket_order_;
  return true;
}

bool HpackEncoder::Add(const char* name, uint32_t name_length, const char* value, uint32_t value_length,
                       uint32_t name_hash, uint32_t name_value_hash) {
  if (count_ >= (1u << bucket_order_) / 2 && !GrowBuckets()) return false;
  auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry) + name_length + value_length));
  if (entry == nullptr) return false;
  entry->next = entry->next_name_value = entry->next_name = nullptr;
  entry->id = next_id_++;
  entry->name_value_hash = name_value_hash;
  entry->name_hash = name_hash;
  entry->name_length = name_length;
  entry->value_length = value_length;
  char* bytes = reinterpret_cast<char*>(entry + 1);
  std::memcpy(bytes, name, name_length);
  std::memcpy(bytes + name_length, value, value_length);

  if (newest_ != nullptr) newest_->next = entry;
  else oldest_ = entry;
  newest_ = entry;
  const uint32_t mask = (1u << bucket_order_) - 1;
  Bucket& by_name_value = buckets_[name_value_hash & mask];
  if (by_name_value.name_value_tail != nullptr) by_name_value.name_value_tail->next_name_value = entry;
  else by_name_value.name_value_head = entry;
  by_name_value.name_value_tail = entry;
  Bucket& by_name = buckets_[name_hash & mask];
  if (by_name.name_tail != nullptr) by_name.name_tail->next_name = entry;
  else by_name.name_head = entry;
  by_name.name_tail = entry;
  ++count_;
  size_ += name_length + value_length + Hpack::kEntryOverhead;
  // An entry larger than the table leaves it empty, itself included.
  EvictTo(max_capacity_);
  return true;
}

void HpackEncoder::EvictTo(uint32_t limit) {
  const uint32_t mask = (1u << bucket_order_) - 1;
  while (size_ > limit && oldest_ != nullptr) {
    Entry* entry = oldest_;
    oldest_ = entry->next;
    if (oldest_ == nullptr) newest_ = nullptr;
    Bucket& by_name_value = buckets_[entry->name_value_hash & mask];
    by_name_value.name_value_head = entry->next_name_value;
    if (by_name_value.name_value_head == nullptr) by_name_value.name_value_tail = nullptr;
    Bucket& by_name = buckets_[entry->name_hash & mask];
    by_name.name_head = entry->next_name;
    if (by_name.name_head == nullptr) by_name.name_tail = nullptr;
    size_ -= entry->name_length + entry->value_length + Hpack::kEntryOverhead;
    --count_;
    std::free(entry);
  }
}

void HpackEncoder::Digests(const char* name, uint32_t name_length, const char* value, uint32_t value_length,
                           uint32_t* name_hash, uint32_t* name_value_hash) {
  const bool memoisable = name_length + static_cast<uint64_t>(value_length) <= kMemoBytes;
  uint32_t set = 0;
  if (memoisable) {
    set = MemoSet(name, name_length, kMemoSets);
    for (uint32_t w = 0; w < 2; ++w) {
      const MemoWay& way = memo_[set][w];
      if (way.name_length == name_length && way.value_length == value_length &&
          SameBytes(way.bytes, name, name_length) && SameBytes(way.bytes + name_length, value, value_length)) {
        *name_hash = way.name_hash;
        *name_value_hash = way.name_value_hash;
        memo_victim_[set] = static_cast<uint8_t>(w ^ 1);
        return;
      }
    }
  }
  XXH32_state_t state = ResetState();
  XXH32_update(&state, name, name_length);
  *name_hash = XXH32_digest(&state);
  XXH32_update(&state, value, value_length);
  *name_value_hash = XXH32_digest(&state);
  if (memoisable) {
    const uint32_t w = memo_victim_[set];
    MemoWay& way = memo_[set][w];
    way.name_hash = *name_hash;
    way.name_value_hash = *name_value_hash;
    way.name_length = static_cast<uint16_t>(name_length);
    way.value_length = static_cast<uint16_t>(value_length);
    if (name_length != 0) std::memcpy(way.bytes, name, name_length);
    if (value_length != 0) std::memcpy(way.bytes + name_length, value, value_length);
    memo_victim_[set] = static_cast<uint8_t>(w ^ 1);
  }
}

uint8_t* HpackEncoder::Encode(uint8_t* out, uint8_t* out_end, const char* name, uint32_t name_length,
                              const char* value, uint32_t value_length, int kind) {
  if (out >= out_end || buckets_ == nullptr) return out;
  uint32_t name_hash, name_value_hash;
  Digests(name, name_length, value, value_length, &name_hash, &name_value_hash);

  if (history_ != nullptr && !HistoryAllowsIndexing(name_value_hash) && kind == kIncrementalIndexing) {
    kind = kWithoutIndexing;
  }

  const Hpack::StaticSlots& slots = *static_slots_;
  const uint32_t mask = (1u << bucket_order_) - 1;
  uint32_t full_index = 0;
  if (uint8_t i = slots.name_value[Hpack::NameValueSlot(name_value_hash)];
      i != 0 && Equal(name, name_length, Hpack::kStaticTable[i].name) &&
      Equal(value, value_length, Hpack::kStaticTable[i].value)) {
    full_index = i;
  } else {
    for (const Entry* e = buckets_[name_value_hash & mask].name_value_head; e != nullptr; e = e->next_name_value) {
      if (e->name_value_hash == name_value_hash && e->name_length == name_length &&
          e->value_length == value_length && SameBytes(e->name(), name, name_length) &&
          SameBytes(e->value(), value, value_length)) {
        full_index = DynamicIndex(e);
        break;
      }
    }
  }
  if (full_index != 0) {
    uint8_t* p = Hpack::EncodeInteger(out, out_end, 0x80, 7, full_index);
    return p != nullptr ? p : out;
  }

  uint32_t name_index = 0;
  if (uint8_t i = slots.name[Hpack::NameSlot(name_hash)];
      i != 0 && Equal(name, name_length, Hpack::kStaticTable[i].name)) {
    name_index = i;
  } else {
    for (const Entry* e = buckets_[name_hash & mask].name_head; e != nullptr; e = e->next_name) {
      if (e->name_hash == name_hash && e->name_length == name_length && SameBytes(e->name(), name, name_length)) {
        name_index = DynamicIndex(e);
        break;
      }
    }
  }

  uint8_t* p = kind == kIncrementalIndexing ? Hpack::EncodeInteger(out, out_end, 0x40, 6, name_index)
               : kind == kNeverIndexed     ? Hpack::EncodeInteger(out, out_end, 0x10, 4, name_index)
                                           : Hpack::EncodeInteger(out, out_end, 0x00, 4, name_index);
  if (p == nullptr) return out;
  if (name_index == 0 && (p = EncodeString(p, out_end, name, name_length)) == nullptr) return out;
  if ((p = EncodeString(p, out_end, value, value_length)) == nullptr) return out;
  if (kind == kIncrementalIndexing && !Add(name, name_length, value, value_length, name_hash, name_value_hash)) {
    return out;
  }
  return p;
}

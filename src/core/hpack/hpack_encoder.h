#pragma once
// HPACK encoder of the response header blocks of one HTTP/2 connection
// (RFC 7541). Table matches are found through XXH32 digests of the name and
// of name followed by value (static slots, then hash buckets of the dynamic
// table) without scanning; every string is Huffman-coded unless that is
// longer. It writes straight into the caller's buffer and allocates only
// its dynamic table entries, buckets and optional history; the digests of
// recently encoded short fields are kept in the object itself (about 2 KB),
// so repeated fields are not hashed again. Used on one thread only.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Hpack {
struct StaticSlots;
}

class HpackEncoder {
 public:
  // Field representations of Encode.
  static constexpr int kIncrementalIndexing = 0;
  static constexpr int kWithoutIndexing = 1;
  static constexpr int kNeverIndexed = 2;

  // Initialised; Init reports whether the buckets could be allocated (an
  // encoder without them encodes nothing).
  HpackEncoder() { Init(); }
  ~HpackEncoder() { Cleanup(); }
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;

  // Empty table with 4 buckets, capacity 4096, history off. 0, or -1 when
  // the buckets cannot be allocated.
  int Init();
  // Sets the table limit, evicting the oldest entries down to n; a history
  // in use is resized to n / 96 hashes. The peer learns of the change only
  // through WriteSizeUpdate.
  void SetMaxCapacity(uint32_t n);
  // Writes the dynamic table size updates that the changes of the capacity
  // since the last call require (the smallest value, then the final one),
  // to go at the start of the next header block: a peer's decoder must
  // evict exactly as this table did. Returns the new output end; the output
  // start when nothing is pending or it does not fit (the update then stays
  // pending).
  uint8_t* WriteSizeUpdate(uint8_t* out, uint8_t* out_end);
  bool SizeUpdatePending() const;
  // Encodes one field with the representation kind (0, 1 or 2). Returns the
  // new output end, or out when the field did not fit or its table entry
  // could not be stored (the table is then unchanged; bytes after out may
  // have been written).
  uint8_t* Encode(uint8_t* out, uint8_t* out_end, const char* name, uint32_t name_length, const char* value,
                  uint32_t value_length, int kind);
  uint8_t* Encode(uint8_t* out, uint8_t* out_end, std::string_view name, std::string_view value, int kind) {
    return Encode(out, out_end, name.data(), static_cast<uint32_t>(name.size()), value.data(),
                  static_cast<uint32_t>(value.size()), kind);
  }
  // With the history on, a field asked for with incremental indexing is
  // indexed only when its hash was among the last n / 96 fields (always
  // while the history is filling). 0, or -1 when the allocation fails.
  int UseHistory(bool on);
  // Frees entries, history and buckets; Init makes the encoder usable again.
  void Cleanup();

  uint32_t max_capacity() const { return max_capacity_; }
  // Sum of the entry sizes (name + value + 32).
  uint32_t size() const { return size_; }
  uint32_t entry_count() const { return count_; }
  uint32_t bucket_count() const { return 1u << bucket_order_; }

 private:
  struct Entry;
  struct Bucket;

  bool Add(const char* name, uint32_t name_length, const char* value, uint32_t value_length, uint32_t name_hash,
           uint32_t name_value_hash);
  bool GrowBuckets();
  void EvictTo(uint32_t limit);
  bool ResizeHistory(uint32_t capacity);
  // Records the hash; false when a field to be indexed should not be.
  bool HistoryAllowsIndexing(uint32_t name_value_hash);
  uint32_t DynamicIndex(const Entry* entry) const { return 61 + (next_id_ - entry->id); }
  // The two digests of the field, from the memo or hashed (and memoised).
  void Digests(const char* name, uint32_t name_length, const char* value, uint32_t value_length,
               uint32_t* name_hash, uint32_t* name_value_hash);

  uint32_t size_ = 0;
  uint32_t max_capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t bucket_order_ = 0;
  uint32_t next_id_ = 0;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
  Bucket* buckets_ = nullptr;
  uint32_t* history_ = nullptr;  // capacity + 1 slots: the last is the search sentinel
  uint32_t history_capacity_ = 0;
  uint32_t history_position_ = 0;
  bool history_wrapped_ = false;
  uint32_t flags_ = 0;
  // What the peer's decoder last heard of, and the lowest capacity since.
  uint32_t signalled_capacity_ = 0;
  uint32_t lowest_capacity_ = 0;
  // The shared static lookup slots, found once.
  const Hpack::StaticSlots* static_slots_ = nullptr;

  // The digests of recently encoded short fields. A server repeats most of
  // its response fields block after block, and comparing a few dozen bytes
  // costs far less than hashing them twice. Sets are chosen by the name, so
  // a field whose value changes every block (a length, a date) only
  // recycles the two ways of its own name; the way not hit last is replaced.
  static constexpr uint32_t kMemoSets = 16;
  static constexpr uint32_t kMemoBytes = 52;
  static constexpr uint16_t kMemoEmpty = 0xffff;  // longer than any memoised name
  struct MemoWay {
    uint32_t name_hash;
    uint32_t name_value_hash;
    uint16_t name_length;
    uint16_t value_length;
    char bytes[kMemoBytes];  // name followed by value
  };
  MemoWay memo_[kMemoSets][2];
  uint8_t memo_victim_[kMemoSets];

  struct Entry {
    Entry* next;             // insertion order
    Entry* next_name_value;  // same bucket by name-and-value hash
    Entry* next_name;        // same bucket by name hash
    uint32_t id;
    uint32_t name_value_hash;
    uint32_t name_hash;
    uint32_t name_length;
    uint32_t value_length;
    const char* name() const { return reinterpret_cast<const char*>(this + 1); }
    const char* value() const { return name() + name_length; }
  };
};

#pragma once
// HPACK decoder of the request header blocks of one HTTP/2 connection
// (RFC 7541). It decodes one field per call into caller-supplied memory and
// allocates nothing but its dynamic table. Used on one thread only.
#include <cstddef>
#include <cstdint>

class HpackDecoder {
 public:
  // Results of Decode besides 0.
  static constexpr int kBadRepresentation = -1;  // bad index, integer or size update; table name too long
  static constexpr int kBadStringLength = -2;
  static constexpr int kBadString = -3;  // string does not fit, or bad Huffman data

  HpackDecoder() { Init(); }
  ~HpackDecoder() { Cleanup(); }
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Empty table; both capacities 4096 (the size the server announces).
  void Init();
  // Sets the ceiling for size updates and the table's present limit,
  // evicting the oldest entries down to n.
  void SetMaxCapacity(uint32_t n);
  // Decodes the next field of the block [*cursor, block_end): its name
  // followed by its value is written at out, the lengths into name_length
  // and value_length, and *cursor moves past the field. Size updates before
  // the field are applied on the way. 0, or one of the negative results.
  int Decode(const uint8_t** cursor, const uint8_t* block_end, uint8_t* out, uint8_t* out_end,
             uint32_t* name_length, uint32_t* value_length);
  // Frees the table; Init makes the decoder usable again.
  void Cleanup();

  uint32_t max_capacity() const { return max_capacity_; }
  uint32_t current_max_capacity() const { return current_max_capacity_; }
  // Sum of the entry sizes (name + value + 32).
  uint32_t size() const { return size_; }
  uint32_t entry_count() const { return count_; }

 private:
  struct Entry;

  bool Lookup(uint32_t index, const uint8_t** name, uint32_t* name_length, const uint8_t** value,
              uint32_t* value_length) const;
  bool Add(const uint8_t* name, uint32_t name_length, const uint8_t* value, uint32_t value_length);
  void EvictTo(uint32_t limit);

  uint32_t max_capacity_ = 0;
  uint32_t current_max_capacity_ = 0;
  uint32_t size_ = 0;
  // Oldest entry first: the newest has dynamic index 62.
  Entry** ring_ = nullptr;
  uint32_t slots_ = 0;
  uint32_t oldest_ = 0;
  uint32_t count_ = 0;
};

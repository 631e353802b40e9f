#pragma once
// Bit reader over the escaped payload of one H.264/H.265 NAL unit, most
// significant bit first. Emulation-prevention bytes (a 03 after 00 00) are
// dropped as they are met, so payloads are read where they are stored and
// never copied. A reader is a few integers on the caller's stack; it owns
// nothing. Every read reports failure when the data runs out.
#include <cstdint>

// The slice header is read per slice of every protected sample: the reads
// are kept inline in the parser's loops.
#define RBSP_INLINE inline __attribute__((always_inline))

class RbspBitReader {
 public:
  // False for an empty range (every read then fails). Sizes beyond what the
  // bit count can hold are cut; syntax headers sit at the front anyway.
  bool Initialize(const uint8_t* data, int64_t size) {
    *this = RbspBitReader();
    if (data == nullptr || size < 1) return false;
    data_ = data;
    bytes_left_ = size > kMaxBytes ? kMaxBytes : static_cast<int32_t>(size);
    last_two_bytes_ = 0xFFFF;
    return true;
  }

  // n from 1 to 32: the next n bits as an unsigned value (a 32-bit value
  // keeps its bit pattern in out).
  RBSP_INLINE bool ReadBits(int n, int32_t* out) {
    if (n < 1 || n > 32) return false;
    uint64_t value = 0;
    while (n > 0) {
      if (bits_left_in_byte_ == 0 && !LoadByte()) return false;
      const int take = n < bits_left_in_byte_ ? n : bits_left_in_byte_;
      const uint32_t bits = (current_byte_ >> (bits_left_in_byte_ - take)) & ((1u << take) - 1);
      value = (value << take) | bits;
      bits_left_in_byte_ -= take;
      n -= take;
    }
    *out = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
  }

  // One bit as a flag.
  RBSP_INLINE bool ReadBool(bool* out) {
    if (bits_left_in_byte_ == 0 && !LoadByte()) return false;
    --bits_left_in_byte_;
    *out = ((current_byte_ >> bits_left_in_byte_) & 1) != 0;
    return true;
  }

  bool SkipBits(int64_t n) {
    if (n < 0) return false;
    while (bits_left_in_byte_ < n) {
      n -= bits_left_in_byte_;
      bits_left_in_byte_ = 0;
      if (!LoadByte()) return false;
    }
    bits_left_in_byte_ -= static_cast<int32_t>(n);
    return true;
  }

  // ue(v). Codes of 31 or more leading zeros fail: their values do not fit
  // the signed result, so the largest value read is 2^31 - 2.
  RBSP_INLINE bool ReadUE(int32_t* out) {
    int zeros = 0;
    for (;;) {
      if (bits_left_in_byte_ == 0 && !LoadByte()) return false;
      const uint32_t rest = current_byte_ & ((1u << bits_left_in_byte_) - 1);
      if (rest == 0) {
        zeros += bits_left_in_byte_;
        bits_left_in_byte_ = 0;
        if (zeros >= kMaxLeadingZeros) return false;
        continue;
      }
      const int width = 32 - __builtin_clz(rest);  // bits from the first 1 on
      zeros += bits_left_in_byte_ - width;
      bits_left_in_byte_ = width - 1;
      break;
    }
    if (zeros >= kMaxLeadingZeros) return false;
    if (zeros == 0) {
      *out = 0;
      return true;
    }
    int32_t suffix = 0;
    if (!ReadBits(zeros, &suffix)) return false;
    *out = static_cast<int32_t>((1u << zeros) - 1 + static_cast<uint32_t>(suffix));
    return true;
  }

  RBSP_INLINE bool ReadSE(int32_t* out) {
    int32_t k = 0;
    if (!ReadUE(&k)) return false;
    *out = (k & 1) ? (k + 1) / 2 : -(k / 2);
    return true;
  }

  int64_t NumBitsLeft() const { return bits_left_in_byte_ + 8 * static_cast<int64_t>(bytes_left_); }

  // more_rbsp_data(): whether anything but the stop bit and its zero
  // padding is left.
  bool MoreRbspData() {
    if (bits_left_in_byte_ == 0 && !LoadByte()) return false;
    if ((current_byte_ & ((1u << (bits_left_in_byte_ - 1)) - 1)) != 0) return true;
    for (int32_t i = 0; i < bytes_left_; ++i) {
      if (data_[i] != 0) return true;
    }
    bytes_left_ = 0;
    return false;
  }

 private:
  static constexpr int32_t kMaxBytes = 0x0FFFFFFF;
  static constexpr int kMaxLeadingZeros = 31;

  RBSP_INLINE bool LoadByte() {
    if (bytes_left_ < 1) return false;
    if (*data_ == 0x03 && (last_two_bytes_ & 0xFFFF) == 0) {
      ++data_;
      --bytes_left_;
      last_two_bytes_ = 0xFFFF;
      if (bytes_left_ < 1) return false;
    }
    current_byte_ = *data_++;
    --bytes_left_;
    bits_left_in_byte_ = 8;
    last_two_bytes_ = (last_two_bytes_ << 8) | current_byte_;
    return true;
  }

  const uint8_t* data_ = nullptr;
  int32_t bytes_left_ = 0;
  uint32_t current_byte_ = 0;
  int32_t bits_left_in_byte_ = 0;
  uint32_t last_two_bytes_ = 0;
};
#undef RBSP_INLINE

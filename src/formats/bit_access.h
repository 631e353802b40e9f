#pragma once
// Most-significant-bit-first access to a byte array the caller owns.
//
// Neither class allocates, throws or logs. Every operation first checks that
// the bits are there (or that there is room for them) and answers false
// instead of touching memory past the end, so both are safe over hostile
// input. A failed single-step operation leaves the cursor where it was;
// multi-step reads that check per step (ReadU16, ReadU32, ReadU32LE, ReadUE)
// leave it after the steps that succeeded, and callers treat any false as the
// end of parsing. A copy of a reader shares the array and moves on its own.
#include <cstdint>

class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}

  // False for 0 bits; true when n more bits lie inside the array.
  bool CanRead(uint64_t bits) const;
  // Moves the cursor without a check (use after CanRead); the cursor never
  // passes the end of the array. Returns the new bit offset.
  uint32_t Advance(uint64_t bits);

  bool ReadBit(uint8_t& bit);
  bool ReadBool(bool& value);
  // 1 to 8 bits that may straddle one byte boundary.
  bool ReadBitsInByte(uint32_t bits, uint8_t& value);
  bool ReadByte(uint8_t& value);
  bool ReadU16(uint16_t& value);
  bool ReadU32(uint32_t& value);
  bool ReadU32LE(uint32_t& value);
  bool ReadBits8(uint32_t bits, uint8_t& value);
  bool ReadBits32(uint32_t bits, uint32_t& value);
  bool ReadBits64(uint32_t bits, uint64_t& value);
  // Exp-Golomb ue(v); more than 31 leading zero bits fail.
  bool ReadUE(uint32_t& value);
  bool ReadSE(int32_t& value);
  // A two-digit BCD field of n (>= 4) bits: the upper n - 4 bits are the tens.
  bool ReadBcd(uint32_t bits, int32_t& value);
  bool ReadBytes(uint32_t length, uint8_t* destination);
  // ReadBytes, then the cursor goes back to where it was whatever the result.
  bool PeekBytes(uint8_t* destination, uint32_t length);
  bool SkipBits(uint64_t bits);

  const uint8_t* GetData() const { return data_; }
  uint32_t GetSize() const { return size_; }
  uint32_t GetBytePosition() const { return position_; }
  uint32_t GetBitOffset() const { return bit_offset_; }
  int64_t BitsLeft() const {
    return static_cast<int64_t>(size_) * 8 - static_cast<int64_t>(position_) * 8 - bit_offset_;
  }

 private:
  // Unchecked forms; the caller has checked the room.
  uint8_t TakeBitsInByte(uint32_t bits);
  uint8_t TakeByte();

  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t position_ = 0;
  uint32_t bit_offset_ = 0;
};

// Writes into a caller buffer that need not be cleared: the first write into
// a byte stores the whole byte (bits not yet written become 0), later writes
// into the same byte OR their bits in.
class BitWriter {
 public:
  BitWriter() = default;
  BitWriter(uint8_t* buffer, uint32_t capacity) : data_(buffer), capacity_(capacity) {}

  bool CanWrite(uint64_t bits) const;
  // Moves the cursor without a check; it never passes the end of the buffer.
  void Advance(uint64_t bits);

  // The low n (1 to 8) bits of value; higher bits of value are ignored.
  bool WriteBitsInByte(uint32_t value, uint32_t bits);
  bool WriteBool(bool value) { return WriteBitsInByte(value ? 1 : 0, 1); }
  bool WriteBit(uint32_t value) { return CanWrite(1) && WriteBool(value != 0); }
  bool WriteByte(uint8_t value);
  // The low n (up to 32) bits of value, most significant first. 0 bits
  // succeed and write nothing; a write that does not fit writes nothing.
  bool WriteBits(uint32_t value, uint32_t bits);
  bool WriteBits64(uint64_t value, uint32_t bits);
  bool WriteBytes(uint32_t length, const uint8_t* source);
  bool WriteUE(uint32_t value);
  bool WriteSE(int32_t value);
  // One byte of an H.264 NAL unit header.
  bool WriteNalHeader(uint32_t nal_unit_type, uint32_t nal_ref_idc);
  // rbsp_trailing_bits: a 1 bit, then 0 bits up to the byte boundary.
  bool WriteTrailingBits();

  uint8_t* GetData() const { return data_; }
  // Whole bytes written so far (a partly written byte is not counted).
  uint32_t GetBytePosition() const { return position_; }
  uint32_t GetBitOffset() const { return bit_offset_; }
  uint32_t GetCapacity() const { return capacity_; }
  int64_t BitsLeft() const {
    return static_cast<int64_t>(capacity_) * 8 - static_cast<int64_t>(position_) * 8 - bit_offset_;
  }

 private:
  void PutBitsInByte(uint32_t value, uint32_t bits);
  void PutByte(uint8_t value);
  // ue(v) of a value of up to 33 bits (se(v) of INT32_MIN needs them).
  bool WriteExpGolomb(uint64_t value);

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
  uint32_t bit_offset_ = 0;
};

// Bit 0 becomes bit 31, bit 1 bit 30, and so on.
uint32_t ReverseBits32(uint32_t value);
// floor(log2(value)); -1 for 0.
int32_t FloorLog2(uint32_t value);

#include "formats/bit_access.h"

#include <cstring>

namespace {

// Index = bits already consumed in the byte.
constexpr uint8_t kLowMask[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// Index = number of leading bits wanted.
constexpr uint8_t kHighMask[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

// Whether n more bits fit between the cursor and the end of an array of
// size bytes. 64-bit arithmetic: callers pass byte counts times 8.
bool HasRoom(uint32_t size, uint32_t position, uint32_t bit_offset, uint64_t bits) {
  if (bits == 0) return false;
  const uint64_t b = (bits % 8) + bit_offset;
  const uint64_t end = static_cast<uint64_t>(position) + bits / 8 + b / 8;
  if (end > size) return false;
  if (end < size) return true;
  return b % 8 == 0;
}

// Moves a cursor by n bits, stopping at the end of the array.
void MoveCursor(uint32_t size, uint32_t& position, uint32_t& bit_offset, uint64_t bits) {
  uint64_t total = static_cast<uint64_t>(position) * 8 + bit_offset + bits;
  const uint64_t limit = static_cast<uint64_t>(size) * 8;
  if (total > limit) total = limit;
  position = static_cast<uint32_t>(total / 8);
  bit_offset = static_cast<uint32_t>(total % 8);
}

}  // namespace

// ---------------------------------------------------------------------------
// BitReader

bool BitReader::CanRead(uint64_t bits) const { return HasRoom(size_, position_, bit_offset_, bits); }

uint32_t BitReader::Advance(uint64_t bits) {
  MoveCursor(size_, position_, bit_offset_, bits);
  return bit_offset_;
}

uint8_t BitReader::TakeBitsInByte(uint32_t bits) {
  const uint32_t o = bit_offset_;
  const uint8_t c = data_[position_];
  uint8_t value;
  if (o == 0) {
    value = static_cast<uint8_t>((c & kHighMask[bits]) >> (8 - bits));
  } else if (bits > 8 - o) {
    const uint32_t k = bits + o - 8;
    const uint8_t d = data_[position_ + 1];
    value = static_cast<uint8_t>(((c & kLowMask[o]) << k) + ((d & kHighMask[k]) >> (8 - k)));
  } else {
    value = static_cast<uint8_t>((c & kLowMask[o] & kHighMask[o + bits]) >> (8 - o - bits));
  }
  MoveCursor(size_, position_, bit_offset_, bits);
  return value;
}

uint8_t BitReader::TakeByte() {
  const uint32_t o = bit_offset_;
  uint8_t value;
  if (o == 0) {
    value = data_[position_];
  } else {
    value = static_cast<uint8_t>(((data_[position_] & kLowMask[o]) << o) +
                                 ((data_[position_ + 1] & kHighMask[o]) >> (8 - o)));
  }
  ++position_;
  return value;
}

bool BitReader::ReadBit(uint8_t& bit) {
  if (!CanRead(1)) return false;
  bit = TakeBitsInByte(1);
  return true;
}

bool BitReader::ReadBool(bool& value) {
  uint8_t bit = 0;
  if (!ReadBit(bit)) return false;
  value = bit != 0;
  return true;
}

bool BitReader::ReadBitsInByte(uint32_t bits, uint8_t& value) {
  if (bits == 0 || bits > 8 || !CanRead(bits)) return false;
  value = TakeBitsInByte(bits);
  return true;
}

bool BitReader::ReadByte(uint8_t& value) {
  if (!CanRead(8)) return false;
  value = TakeByte();
  return true;
}

bool BitReader::ReadU16(uint16_t& value) {
  uint8_t a = 0, b = 0;
  value = 0;
  if (!ReadByte(a)) return false;
  if (!ReadByte(b)) return false;
  value = static_cast<uint16_t>((a << 8) | b);
  return true;
}

bool BitReader::ReadU32(uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = 0;
    if (!ReadByte(byte)) return false;
    value = (value << 8) | byte;
  }
  return true;
}

bool BitReader::ReadU32LE(uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = 0;
    if (!ReadByte(byte)) return false;
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return true;
}

bool BitReader::ReadBits8(uint32_t bits, uint8_t& value) {
  uint64_t wide = 0;
  if (bits > 8 || !ReadBits64(bits, wide)) return false;
  value = static_cast<uint8_t>(wide);
  return true;
}

bool BitReader::ReadBits32(uint32_t bits, uint32_t& value) {
  uint64_t wide = 0;
  if (bits > 32 || !ReadBits64(bits, wide)) return false;
  value = static_cast<uint32_t>(wide);
  return true;
}

bool BitReader::ReadBits64(uint32_t bits, uint64_t& value) {
  if (bits > 64 || !CanRead(bits)) return false;
  uint64_t result = 0;
  if (bits % 8 != 0) result = TakeBitsInByte(bits % 8);
  for (uint32_t i = 0; i < bits / 8; ++i) result = (result << 8) | TakeByte();
  value = result;
  return true;
}

bool BitReader::ReadUE(uint32_t& value) {
  value = 0;
  uint32_t zeros = 0;
  for (;;) {
    uint8_t bit = 0;
    if (!ReadBit(bit)) return false;
    if (bit) break;
    if (++zeros > 31) return false;
  }
  uint32_t rest = 0;
  if (zeros > 0 && !ReadBits32(zeros, rest)) return false;
  value = rest + ((1u << zeros) - 1);
  return true;
}

bool BitReader::ReadSE(int32_t& value) {
  uint32_t ue = 0;
  value = 0;
  if (!ReadUE(ue)) return false;
  if (ue == 0) {
    value = 0;
  } else if (ue % 2 == 1) {
    value = static_cast<int32_t>(static_cast<int64_t>(ue / 2) + 1);
  } else {
    value = static_cast<int32_t>(-static_cast<int64_t>(ue / 2));
  }
  return true;
}

bool BitReader::ReadBcd(uint32_t bits, int32_t& value) {
  if (bits < 4 || bits > 36 || !CanRead(bits)) return false;
  uint32_t tens = 0;
  if (bits > 4) ReadBits32(bits - 4, tens);
  const uint8_t units = TakeBitsInByte(4);
  value = static_cast<int32_t>(static_cast<int64_t>(tens) * 10 + units);
  return true;
}

bool BitReader::ReadBytes(uint32_t length, uint8_t* destination) {
  if (!CanRead(static_cast<uint64_t>(length) * 8)) return false;
  if (bit_offset_ == 0) {
    std::memcpy(destination, data_ + position_, length);
    position_ += length;
  } else {
    for (uint32_t i = 0; i < length; ++i) destination[i] = TakeByte();
  }
  return true;
}

bool BitReader::PeekBytes(uint8_t* destination, uint32_t length) {
  const uint32_t position = position_;
  const uint32_t bit_offset = bit_offset_;
  const bool ok = ReadBytes(length, destination);
  position_ = position;
  bit_offset_ = bit_offset;
  return ok;
}

bool BitReader::SkipBits(uint64_t bits) {
  if (!CanRead(bits)) return false;
  MoveCursor(size_, position_, bit_offset_, bits);
  return true;
}

// ---------------------------------------------------------------------------
// BitWriter

bool BitWriter::CanWrite(uint64_t bits) const { return HasRoom(capacity_, position_, bit_offset_, bits); }

void BitWriter::Advance(uint64_t bits) { MoveCursor(capacity_, position_, bit_offset_, bits); }

void BitWriter::PutBitsInByte(uint32_t value, uint32_t bits) {
  value &= (1u << bits) - 1;
  const uint32_t o = bit_offset_;
  uint8_t* c = data_ + position_;
  if (o == 0) {
    *c = static_cast<uint8_t>(value << (8 - bits));
  } else if (bits <= 8 - o) {
    *c = static_cast<uint8_t>(*c | (value << (8 - o - bits)));
  } else {
    *c = static_cast<uint8_t>(*c | (value >> (bits - (8 - o))));
    c[1] = static_cast<uint8_t>(value << (16 - o - bits));
  }
  MoveCursor(capacity_, position_, bit_offset_, bits);
}

void BitWriter::PutByte(uint8_t value) {
  const uint32_t o = bit_offset_;
  if (o == 0) {
    data_[position_] = value;
  } else {
    data_[position_] = static_cast<uint8_t>(data_[position_] | (value >> o));
    data_[position_ + 1] = static_cast<uint8_t>(value << (8 - o));
  }
  ++position_;
}

bool BitWriter::WriteBitsInByte(uint32_t value, uint32_t bits) {
  if (bits == 0 || bits > 8 || !CanWrite(bits)) return false;
  PutBitsInByte(value, bits);
  return true;
}

bool BitWriter::WriteByte(uint8_t value) {
  if (!CanWrite(8)) return false;
  PutByte(value);
  return true;
}

bool BitWriter::WriteBits(uint32_t value, uint32_t bits) {
  if (bits > 32) return false;
  return WriteBits64(value, bits);
}

bool BitWriter::WriteBits64(uint64_t value, uint32_t bits) {
  if (bits > 64) return false;
  if (bits == 0) return true;
  // One check for the whole field: a write that does not fit changes nothing.
  if (!CanWrite(bits)) return false;
  while (bits > 7) {
    PutByte(static_cast<uint8_t>(value >> (bits - 8)));
    bits -= 8;
  }
  if (bits > 0) PutBitsInByte(static_cast<uint32_t>(value & ((1u << bits) - 1)), bits);
  return true;
}

bool BitWriter::WriteBytes(uint32_t length, const uint8_t* source) {
  if (!CanWrite(static_cast<uint64_t>(length) * 8)) return false;
  if (bit_offset_ == 0) {
    std::memcpy(data_ + position_, source, length);
    position_ += length;
  } else {
    for (uint32_t i = 0; i < length; ++i) PutByte(source[i]);
  }
  return true;
}

bool BitWriter::WriteUE(uint32_t value) { return WriteExpGolomb(value); }

bool BitWriter::WriteExpGolomb(uint64_t value) {
  const uint64_t v = value + 1;
  uint32_t m = 0;
  while ((v >> m) != 0) ++m;
  if (!CanWrite(2 * m - 1)) return false;
  if (m > 1) WriteBits64(0, m - 1);
  return WriteBits64(v, m);
}

bool BitWriter::WriteSE(int32_t value) {
  const int64_t v = value;
  const uint64_t code = v <= 0 ? static_cast<uint64_t>(-2 * v) : static_cast<uint64_t>(2 * v - 1);
  return WriteExpGolomb(code);
}

bool BitWriter::WriteNalHeader(uint32_t nal_unit_type, uint32_t nal_ref_idc) {
  return WriteBitsInByte(((nal_ref_idc & 0x03) << 5) | (nal_unit_type & 0x1F), 8);
}

bool BitWriter::WriteTrailingBits() {
  const uint32_t zeros = (8 - (bit_offset_ + 1) % 8) % 8;
  if (!CanWrite(1 + zeros)) return false;
  PutBitsInByte(1, 1);
  if (zeros > 0) PutBitsInByte(0, zeros);
  return true;
}

// ---------------------------------------------------------------------------
// Free helpers

uint32_t ReverseBits32(uint32_t value) {
  value = ((value >> 1) & 0x55555555u) | ((value & 0x55555555u) << 1);
  value = ((value >> 2) & 0x33333333u) | ((value & 0x33333333u) << 2);
  value = ((value >> 4) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4);
  value = ((value >> 8) & 0x00FF00FFu) | ((value & 0x00FF00FFu) << 8);
  return (value >> 16) | (value << 16);
}

int32_t FloorLog2(uint32_t value) {
  if (value == 0) return -1;
  return 31 - __builtin_clz(value);
}

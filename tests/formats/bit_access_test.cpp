#include "formats/bit_access.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// "0101 1" -> bytes, MSB first, spaces ignored, the last byte padded with 0.
std::vector<uint8_t> Bits(const std::string& text) {
  std::vector<uint8_t> bytes;
  int count = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (count % 8 == 0) bytes.push_back(0);
    if (c == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
    ++count;
  }
  return bytes;
}

TEST(BitReader, RoomChecksAtTheEndOfTheArray) {
  const uint8_t one[1] = {0xA5};
  BitReader r(one, 1);
  EXPECT_FALSE(r.CanRead(0));
  EXPECT_TRUE(r.CanRead(8));
  EXPECT_FALSE(r.CanRead(9));
  uint8_t bit = 0;
  ASSERT_TRUE(r.ReadBit(bit));
  EXPECT_EQ(bit, 1);
  EXPECT_TRUE(r.CanRead(7));
  EXPECT_FALSE(r.CanRead(8));

  // A failed read leaves the cursor where it was and reads nothing past.
  uint8_t byte = 0;
  EXPECT_FALSE(r.ReadByte(byte));
  uint32_t wide = 0;
  EXPECT_FALSE(r.ReadBits32(8, wide));
  EXPECT_EQ(r.GetBytePosition(), 0u);
  EXPECT_EQ(r.GetBitOffset(), 1u);
  EXPECT_EQ(r.BitsLeft(), 7);
  ASSERT_TRUE(r.ReadBits32(7, wide));
  EXPECT_EQ(wide, 0x25u);
  EXPECT_FALSE(r.ReadBit(bit));
  EXPECT_FALSE(r.SkipBits(1));
  EXPECT_EQ(r.BitsLeft(), 0);

  // Huge byte counts do not wrap the room test.
  BitReader big(one, 1);
  uint8_t sink[1];
  EXPECT_FALSE(big.ReadBytes(0x20000000u, sink));
  EXPECT_FALSE(big.ReadBytes(0, sink));
  EXPECT_FALSE(big.SkipBits(0));
}

TEST(BitReader, FieldsAtAnOffset) {
  // bits: 101 | 1100110011001 | ...
  const uint8_t data[5] = {0xB9, 0x99, 0x12, 0x34, 0x56};
  BitReader r(data, 5);
  ASSERT_TRUE(r.SkipBits(3));
  BitReader copy = r;
  uint32_t v = 0;
  ASSERT_TRUE(r.ReadBits32(13, v));
  EXPECT_EQ(v, ((0xB999u >> 0) & 0x1FFF));
  EXPECT_EQ(r.GetBytePosition(), 2u);
  EXPECT_EQ(r.GetBitOffset(), 0u);

  // 32 bits at offset 3: four straddling bytes.
  ASSERT_TRUE(copy.ReadBits32(32, v));
  const uint64_t all = 0xB999123456ull;
  EXPECT_EQ(v, static_cast<uint32_t>((all >> 5) & 0xFFFFFFFFu));
  EXPECT_EQ(copy.GetBytePosition(), 4u);
  EXPECT_EQ(copy.GetBitOffset(), 3u);

  uint8_t small = 0;
  EXPECT_FALSE(copy.ReadBits8(9, small));
  EXPECT_FALSE(copy.ReadBits32(33, v));
  EXPECT_FALSE(copy.ReadBits32(0, v));

  const uint8_t word[4] = {0x01, 0x02, 0x03, 0x04};
  BitReader be(word, 4), le(word, 4);
  uint32_t big = 0, little = 0;
  ASSERT_TRUE(be.ReadU32(big));
  ASSERT_TRUE(le.ReadU32LE(little));
  EXPECT_EQ(big, 0x01020304u);
  EXPECT_EQ(little, 0x04030201u);

  BitReader r64(data, 5);
  uint64_t v64 = 0;
  ASSERT_TRUE(r64.ReadBits64(40, v64));
  EXPECT_EQ(v64, all);
}

TEST(BitReader, ExpGolombAndBcd) {
  struct Case {
    const char* bits;
    bool ok;
    uint32_t value;
  } ue_cases[] = {
      {"1", true, 0},
      {"010", true, 1},
      {"011", true, 2},
      {"00111", true, 6},
      {"0000 0000 0000 0000 0000 0000 0000 0000 1", false, 0},
      {"0000 0000", false, 0},  // runs out
  };
  for (const auto& c : ue_cases) {
    const auto bytes = Bits(c.bits);
    BitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t v = 99;
    EXPECT_EQ(r.ReadUE(v), c.ok) << c.bits;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.bits;
    }
  }
  // 31 leading zeros is the longest code.
  const auto longest = Bits(std::string(31, '0') + "1" + std::string(31, '1'));
  BitReader r31(longest.data(), static_cast<uint32_t>(longest.size()));
  uint32_t v = 0;
  ASSERT_TRUE(r31.ReadUE(v));
  EXPECT_EQ(v, 0xFFFFFFFEu);

  struct SeCase {
    const char* bits;
    int32_t value;
  } se_cases[] = {{"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2}};
  for (const auto& c : se_cases) {
    const auto bytes = Bits(c.bits);
    BitReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
    int32_t s = 99;
    ASSERT_TRUE(r.ReadSE(s)) << c.bits;
    EXPECT_EQ(s, c.value) << c.bits;
  }

  const auto bcd = Bits("100111");
  BitReader rb(bcd.data(), 1);
  int32_t d = 0;
  ASSERT_TRUE(rb.ReadBcd(6, d));
  EXPECT_EQ(d, 27);
  BitReader r4(bcd.data(), 1);
  ASSERT_TRUE(r4.ReadBcd(4, d));
  EXPECT_EQ(d, 9);
  EXPECT_FALSE(r4.ReadBcd(3, d));
}

TEST(BitReader, BytesAlignedAndUnalignedAndPeek) {
  const uint8_t data[4] = {0x12, 0x34, 0x56, 0x78};
  BitReader r(data, 4);
  uint8_t out[3] = {};
  ASSERT_TRUE(r.PeekBytes(out, 2));
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  EXPECT_EQ(r.GetBytePosition(), 0u);
  ASSERT_TRUE(r.SkipBits(4));
  ASSERT_TRUE(r.ReadBytes(3, out));
  EXPECT_EQ(out[0], 0x23);
  EXPECT_EQ(out[1], 0x45);
  EXPECT_EQ(out[2], 0x67);
  EXPECT_FALSE(r.PeekBytes(out, 1));  // 4 bits left
  EXPECT_EQ(r.GetBitOffset(), 4u);
  uint16_t u16 = 0;
  EXPECT_FALSE(r.ReadU16(u16));
}

TEST(BitWriter, WriteRulesAndRoom) {
  uint8_t buffer[2] = {0x5A, 0x5A};  // unknown content
  BitWriter w(buffer, 2);
  ASSERT_TRUE(w.WriteBits(0x5, 3));
  ASSERT_TRUE(w.WriteByte(0xFF));
  EXPECT_EQ(buffer[0], 0xBF);
  EXPECT_EQ(buffer[1], 0xE0);
  EXPECT_EQ(w.GetBytePosition(), 1u);
  EXPECT_EQ(w.GetBitOffset(), 3u);
  EXPECT_TRUE(w.WriteBits(0x1234, 0));
  EXPECT_EQ(w.GetBitOffset(), 3u);

  // Five bits left: a 6-bit field and a byte do not fit and change nothing.
  EXPECT_FALSE(w.WriteBitsInByte(0x3F, 6));
  EXPECT_FALSE(w.WriteByte(0x00));
  EXPECT_FALSE(w.WriteBits(0, 6));
  EXPECT_EQ(buffer[1], 0xE0);
  EXPECT_EQ(w.BitsLeft(), 5);
  ASSERT_TRUE(w.WriteBits(0x1F, 5));
  EXPECT_EQ(buffer[1], 0xFF);
  EXPECT_FALSE(w.WriteBit(0));
  EXPECT_EQ(w.BitsLeft(), 0);

  uint8_t nal[2] = {};
  BitWriter h(nal, 2);
  ASSERT_TRUE(h.WriteNalHeader(5, 3));
  ASSERT_TRUE(h.WriteBit(1));
  ASSERT_TRUE(h.WriteTrailingBits());
  EXPECT_EQ(nal[0], 0x65);
  EXPECT_EQ(nal[1], 0xC0);
  EXPECT_EQ(h.GetBytePosition(), 2u);
  EXPECT_FALSE(h.WriteTrailingBits());
}

// Whatever a writer puts down, a reader gives back, at every alignment.
TEST(BitAccess, RandomFieldsRoundTrip) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    struct Field {
      int kind;  // 0 bits, 1 ue, 2 se, 3 bytes
      uint64_t value;
      uint32_t bits;
    };
    std::vector<Field> fields;
    std::vector<uint8_t> buffer(64, 0xCC);
    BitWriter w(buffer.data(), static_cast<uint32_t>(buffer.size()));
    for (;;) {
      Field f{static_cast<int>(random() % 4), 0, 0};
      if (f.kind == 0) {
        f.bits = random() % 65;
        f.value = (static_cast<uint64_t>(random()) << 32 | random()) &
                  (f.bits == 64 ? ~0ull : ((1ull << f.bits) - 1));
        if (!w.WriteBits64(f.value, f.bits)) break;
      } else if (f.kind == 1) {
        f.value = random() >> (random() % 32);
        if (!w.WriteUE(static_cast<uint32_t>(f.value))) break;
      } else if (f.kind == 2) {
        f.value = static_cast<uint32_t>(static_cast<int32_t>(random()) >> (random() % 32));
        if (!w.WriteSE(static_cast<int32_t>(f.value))) break;
      } else {
        f.bits = 1 + random() % 5;
        f.value = random();
        const uint8_t bytes[5] = {static_cast<uint8_t>(f.value), static_cast<uint8_t>(f.value >> 8),
                                  static_cast<uint8_t>(f.value >> 16), static_cast<uint8_t>(f.value >> 24), 0x7E};
        if (!w.WriteBytes(f.bits, bytes)) break;
      }
      fields.push_back(f);
    }
    BitReader r(buffer.data(), static_cast<uint32_t>(buffer.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (f.kind == 0) {
        uint64_t v = 1;
        if (f.bits == 0) continue;
        ASSERT_TRUE(r.ReadBits64(f.bits, v));
        ASSERT_EQ(v, f.value) << "round " << round << " field " << i;
      } else if (f.kind == 1) {
        uint32_t v = 0;
        ASSERT_TRUE(r.ReadUE(v));
        ASSERT_EQ(v, f.value);
      } else if (f.kind == 2) {
        int32_t v = 0;
        ASSERT_TRUE(r.ReadSE(v));
        ASSERT_EQ(v, static_cast<int32_t>(f.value));
      } else {
        uint8_t bytes[5] = {};
        ASSERT_TRUE(r.ReadBytes(f.bits, bytes));
        const uint8_t expected[5] = {static_cast<uint8_t>(f.value), static_cast<uint8_t>(f.value >> 8),
                                     static_cast<uint8_t>(f.value >> 16), static_cast<uint8_t>(f.value >> 24),
                                     0x7E};
        for (uint32_t b = 0; b < f.bits; ++b) ASSERT_EQ(bytes[b], expected[b]);
      }
    }
  }
}

}  // namespace

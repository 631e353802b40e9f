// Length-prefixed and avcC forms turned into Annex B, as the fMP4 pull and
// the codec adapters hand them on; the zero-pair scan the start-code
// searches stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/annexb.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Held(const SocketBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); }

uint32_t ZeroPairByteByByte(const Bytes& data, uint32_t size, uint32_t from) {
  for (uint64_t k = from; k + 1 < size; ++k) {
    if (data[k] == 0 && data[k + 1] == 0) return static_cast<uint32_t>(k);
  }
  return size;
}

}  // namespace

// The 64-byte windows against a byte-by-byte scan: pairs on and across
// window edges, at the ends of the data, and from every starting point;
// data mostly of zeros and ones (start codes, escapes) or random bytes.
TEST(AnnexBForms, ZeroBytePairScanMatchesByteByByte) {
  const std::vector<ZeroBytePairScan> scans = annexb_detail::ZeroBytePairScans();
  ASSERT_GE(scans.size(), 2u);
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    const uint32_t size = round < 200 ? static_cast<uint32_t>(round) : 200 + random() % 600;
    Bytes data(size + 1, 0xAA);  // one byte past the end that is never a pair's
    const int zero_odds = round % 4 == 0 ? 2 : round % 4 == 1 ? 40 : 256;
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t r = random() % zero_odds;
      data[i] = r == 0 ? 0 : r == 1 ? 1 : static_cast<uint8_t>(2 + random() % 254);
    }
    data[size] = 0;
    for (uint32_t from = 0; from <= size + 1; ++from) {
      const uint32_t expected = ZeroPairByteByByte(data, size, from);
      ASSERT_EQ(FindZeroBytePair(data.data(), size, from), expected)
          << "size " << size << " from " << from << " round " << round;
      for (ZeroBytePairScan scan : scans) {
        ASSERT_EQ(scan(data.data(), size, from), expected) << "size " << size << " from " << from;
      }
    }
  }
  // A pair split by each window edge, alone in the data.
  for (uint32_t at = 0; at + 1 < 300; ++at) {
    Bytes data(300, 0x55);
    data[at] = data[at + 1] = 0;
    for (ZeroBytePairScan scan : scans) {
      EXPECT_EQ(scan(data.data(), 300, 0), at);
      EXPECT_EQ(scan(data.data(), 300, at + 1), 300u);
    }
  }
}

// The scans standing on it keep their answers on start codes and escapes
// placed around the window edges.
TEST(AnnexBForms, SplitAndEscapeChecksAroundWindowEdges) {
  for (uint32_t at = 0; at + 4 <= 200; ++at) {
    Bytes data(200, 0x42);
    data[at] = 0;
    data[at + 1] = 0;
    data[at + 2] = 1;
    data[at + 3] = 0x65;
    NalUnitList units;
    ASSERT_TRUE(SplitAnnexB(data.data(), 200, units, 8));
    ASSERT_EQ(units.size(), 1u) << at;
    EXPECT_EQ(Bytes(units[0].Data(), units[0].Data() + units[0].Size()), Bytes(data.begin() + at + 3, data.end()));
    data[at + 2] = 3;
    EXPECT_FALSE(HasNoEmulationPrevention(data.data(), 200)) << at;
    EXPECT_EQ(HasNoEmulationPrevention(data.data(), at + 2), true) << at;
  }
}

TEST(AnnexBForms, LengthPrefixedTable) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    Bytes output;
  };
  const Case cases[] = {
      {"two units", {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}, true, {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
      {"four trailing bytes ignored", {0, 0, 0, 1, 0x09, 0xAA, 0xBB, 0xCC, 0xDD}, true, {0, 0, 0, 1, 0x09}},
      {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x06}, true, {0, 0, 0, 1, 0, 0, 0, 1, 0x06}},
      {"length past the end keeps the units before", {0, 0, 0, 1, 0x09, 0, 0, 0, 9, 0x65}, false, {0, 0, 0, 1, 0x09}},
      {"huge length does not wrap", {0, 0, 0, 1, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x65}, false, {0, 0, 0, 1, 0x09}},
      {"nothing", {}, true, {}},
  };
  for (const Case& c : cases) {
    SocketBuffer out(64, 1024);
    EXPECT_EQ(AppendLengthPrefixedAsAnnexB(out, c.input.data(), static_cast<uint32_t>(c.input.size())), c.ok)
        << c.name;
    EXPECT_EQ(Held(out), c.output) << c.name;
  }
}

TEST(AnnexBForms, LengthPrefixedAppendsAndRefusesPastTheMaximum) {
  SocketBuffer out(16, 16);
  ASSERT_TRUE(out.AppendString("ab"));
  const Bytes unit = {0, 0, 0, 2, 0x65, 0x88};
  ASSERT_TRUE(AppendLengthPrefixedAsAnnexB(out, unit.data(), 6));
  EXPECT_EQ(Held(out), (Bytes{'a', 'b', 0, 0, 0, 1, 0x65, 0x88}));
  // 8 held + 6 reserved fits, but the second round's start codes do not.
  const Bytes big(12, 0);
  EXPECT_FALSE(AppendLengthPrefixedAsAnnexB(out, big.data(), 12));
}

TEST(AnnexBForms, ParameterSetsInVpsSpsPpsOrder) {
  const Bytes v = {0x40, 0x01}, s1 = {0x42, 0x01}, s2 = {0x42, 0x02}, p = {0x44, 0x01};
  NalUnitList vps{NalUnitBuffer(v.data(), 2)};
  NalUnitList sps{NalUnitBuffer(s1.data(), 2), NalUnitBuffer(s2.data(), 2)};
  NalUnitList pps{NalUnitBuffer(p.data(), 2)};
  SocketBuffer out(64, 1024);
  EXPECT_TRUE(AppendParameterSetsAsAnnexB(out, vps, sps, pps));
  EXPECT_EQ(Held(out), (Bytes{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x42, 0x02, 0, 0, 0, 1,
                              0x44, 0x01}));
  // A full buffer drops units silently and still reports success.
  SocketBuffer small(8, 8);
  EXPECT_TRUE(AppendParameterSetsAsAnnexB(small, vps, sps, pps));
  EXPECT_EQ(Held(small), (Bytes{0, 0, 0, 1, 0x40, 0x01}));
}

TEST(AnnexBForms, AvcConfigTable) {
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
    Bytes output;
  };
  const Bytes head = {1, 0x64, 0, 0x1F, 0xFF};
  auto record = [&](Bytes tail) {
    Bytes r = head;
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  const Case cases[] = {
      {"one sps one pps", record({0xE1, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68}), true,
       {0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68}},
      {"two sps, trailing bytes ignored", record({0xE2, 0, 1, 0x67, 0, 1, 0x27, 0, 0xFD, 0xF8}), true,
       {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x27}},
      {"second sps past the end keeps the first", record({0xE2, 0, 1, 0x67, 0, 5, 0x27}), false,
       {0, 0, 0, 1, 0x67}},
      {"no pps count", record({0xE1, 0, 1, 0x67}), false, {0, 0, 0, 1, 0x67}},
      {"pps length cut", record({0xE0, 1, 0}), false, {}},
      {"shorter than 6 bytes", head, false, {}},
  };
  for (const Case& c : cases) {
    SocketBuffer out(64, 1024);
    ASSERT_TRUE(out.AppendString("stale"));
    EXPECT_EQ(AvcConfigToAnnexB(out, c.record.data(), static_cast<uint32_t>(c.record.size())), c.ok) << c.name;
    EXPECT_EQ(Held(out), c.output) << c.name;
  }
}

// The copies that look for zero pairs as they go, against copying and then
// looking byte by byte: pairs inside, on window edges, at the first byte
// behind a zero, and none; every form leaves the same bytes.
TEST(AnnexBForms, ZeroBytePairCopyMatchesByteByByte) {
  const std::vector<ZeroBytePairCopy> copies = annexb_detail::ZeroBytePairCopies();
  ASSERT_GE(copies.size(), 2u);
  std::mt19937 random(11);
  auto has_pair = [](const Bytes& data, uint32_t size, bool zero_before) {
    if (size != 0 && zero_before && data[0] == 0) return true;
    return ZeroPairByteByByte(data, size, 0) < size;
  };
  for (int round = 0; round < 600; ++round) {
    const uint32_t size = round < 300 ? static_cast<uint32_t>(round) : 300 + random() % 2000;
    Bytes data(size);
    const int zero_odds = round % 3 == 0 ? 3 : round % 3 == 1 ? 60 : 100000;
    for (uint8_t& byte : data) byte = random() % zero_odds == 0 ? 0 : static_cast<uint8_t>(1 + random() % 255);
    for (bool zero_before : {false, true}) {
      const bool expected = has_pair(data, size, zero_before);
      for (ZeroBytePairCopy copy : copies) {
        Bytes out(size + 1, 0xEE);
        ASSERT_EQ(copy(out.data(), data.data(), size, zero_before), expected)
            << "size " << size << " round " << round << " zero before " << zero_before;
        ASSERT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << "size " << size;
        ASSERT_EQ(out[size], 0xEE) << "wrote past the end, size " << size;
      }
    }
  }
  // One pair alone at every place across three windows.
  for (uint32_t at = 0; at + 1 < 200; ++at) {
    Bytes data(200, 0x31);
    data[at] = data[at + 1] = 0;
    Bytes out(200);
    for (ZeroBytePairCopy copy : copies) EXPECT_TRUE(copy(out.data(), data.data(), 200, false)) << at;
    data[at + 1] = 0x31;
    for (ZeroBytePairCopy copy : copies) EXPECT_EQ(copy(out.data(), data.data(), 200, true), at == 0) << at;
  }
  EXPECT_FALSE(CopyFindingZeroBytePair(nullptr, nullptr, 0, true));
}

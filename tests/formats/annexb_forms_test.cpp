// Length-prefixed and avcC forms turned into Annex B, as the fMP4 pull and
// the codec adapters hand them on; the zero-pair scan the start-code
// searches stand on.
#include <gtest/gtest.h>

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

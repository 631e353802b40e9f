// Length-prefixed and avcC forms turned into Annex B, as the fMP4 pull and
// the codec adapters hand them on.
#include <gtest/gtest.h>

#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/annexb.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Held(const SocketBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); }

}  // namespace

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

// Sample encryption for 'cenc' and 'cbcs': IV helpers, the encryption
// routines against a bare OpenSSL pass, and the H.264/H.265 subsample maps.
#include "drm/cenc_encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "formats/avc_syntax_bits.h"
#include "formats/hevc_syntax_bits.h"
#include "formats/isobmff_encryption.h"

namespace {

using Cenc::Block16;
using Bytes = std::vector<uint8_t>;

const CencKey kKey(std::string("0123456789abcdef"), Cenc::MakeBlock16(std::string("KEYID-0123456789")));

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Reference: one EVP pass of the given cipher without padding.
Bytes Reference(const EVP_CIPHER* cipher, const Block16& iv, const uint8_t* in, size_t n) {
  Bytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey.key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int produced = 0;
  if (n > 0) EVP_EncryptUpdate(ctx, out.data(), &produced, in, static_cast<int>(n));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CencIv, IncrementAndRandom) {
  Block16 block{};
  block[7] = 0xFF;
  block[12] = 0x33;  // the low half is always zeroed
  Cenc::IncrementCencIv(block);
  Block16 expected{};
  expected[6] = 0x01;
  EXPECT_EQ(block, expected);

  Block16 all;
  all.fill(0xFF);
  Cenc::IncrementCencIv(all);
  EXPECT_EQ(all, Block16{});

  Block16 a{}, b{};
  ASSERT_TRUE(Cenc::RandomIv8(a));
  ASSERT_TRUE(Cenc::RandomIv8(b));
  EXPECT_NE(a, b);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(a[i], 0);
  Block16 c{};
  ASSERT_TRUE(Cenc::RandomIv16(c));
  EXPECT_NE(c, Block16{});

  // Short strings are zero-filled, long ones cut.
  EXPECT_EQ(Cenc::MakeBlock16(std::string("ab"))[2], 0);
  EXPECT_EQ(Cenc::MakeBlock16(std::string("0123456789abcdefXYZ"))[15], 'f');
}

TEST(CencRoutines, CbcFullBlocks) {
  const Block16 iv = Cenc::MakeBlock16(std::string("iv-iv-iv-iv-iv-i"));
  for (uint32_t n : {40u, 16u, 15u, 0u}) {
    SCOPED_TRACE(n);
    const Bytes in = Pattern(n);
    Bytes out(n, 0xEE);
    CencCipherContext context;
    ASSERT_TRUE(AesCbcEncryptFullBlocks(context, kKey, iv, in.data(), out.data(), n));
    const uint32_t whole = n / 16 * 16;
    const Bytes ref = Reference(EVP_aes_128_cbc(), iv, in.data(), whole);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), out.begin()));
    EXPECT_TRUE(std::equal(in.begin() + whole, in.end(), out.begin() + whole));  // the tail stays clear
  }
}

TEST(CencRoutines, CtrWholeSampleAndSubsamples) {
  Block16 iv{};
  ASSERT_TRUE(Cenc::RandomIv8(iv));
  const Bytes in = Pattern(1000);
  Bytes out(in.size());
  CencCipherContext context;
  ASSERT_TRUE(AesCtrEncryptSample(context, kKey, iv, in.data(), out.data(), 1000));
  EXPECT_EQ(out, Reference(EVP_aes_128_ctr(), iv, in.data(), in.size()));

  // Ranges 10 clear + 32, 100 clear + 48, 10 clear: one counter runs on.
  SampleEncryptionEntry entry;
  entry.Reset(true);
  entry.AddClearBytes(10);
  entry.AddProtected(32);
  entry.AddClearBytes(100);
  entry.AddProtected(48);
  entry.AddClearBytes(10);
  entry.FlushClear();
  const Bytes sample = Pattern(200);
  Bytes enc(200);
  ASSERT_TRUE(AesCtrEncryptSubsamples(context, kKey, iv, entry, sample.data(), enc.data(), 200));
  Bytes joined(sample.begin() + 10, sample.begin() + 42);
  joined.insert(joined.end(), sample.begin() + 142, sample.begin() + 190);
  const Bytes ref = Reference(EVP_aes_128_ctr(), iv, joined.data(), joined.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + 32, enc.begin() + 10));
  EXPECT_TRUE(std::equal(ref.begin() + 32, ref.end(), enc.begin() + 142));
  EXPECT_TRUE(std::equal(sample.begin(), sample.begin() + 10, enc.begin()));
  EXPECT_TRUE(std::equal(sample.begin() + 42, sample.begin() + 142, enc.begin() + 42));

  // A protected count that is not whole blocks, a map shorter or longer than
  // the sample: refused.
  struct Case {
    uint32_t clear, prot, length;
  } cases[] = {{10, 20, 30}, {10, 16, 30}, {10, 32, 30}};
  for (const Case& c : cases) {
    SampleEncryptionEntry bad;
    bad.Reset(true);
    bad.AddClearBytes(c.clear);
    bad.AddProtected(c.prot);
    Bytes o(c.length);
    const Bytes i = Pattern(c.length);
    EXPECT_FALSE(AesCtrEncryptSubsamples(context, kKey, iv, bad, i.data(), o.data(), c.length)) << c.prot;
  }
}

TEST(CencRoutines, CbcsPatternRanges) {
  const Block16 iv = Cenc::MakeBlock16(std::string("constant-iv-16by"));
  // Protected range length -> encrypted block starts within the range.
  struct Case {
    uint32_t length;
    std::vector<uint32_t> encrypted;
  } cases[] = {{15, {}}, {16, {0}}, {170, {0}}, {176, {0, 160}}, {200, {0, 160}}, {340, {0, 160, 320}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Two subsamples of the same shape: the chain restarts at each.
    SampleEncryptionEntry entry;
    entry.Reset(true);
    entry.AddClearBytes(5);
    entry.AddProtected(c.length);
    entry.AddClearBytes(5);
    entry.AddProtected(c.length);
    const uint32_t total = 2 * (5 + c.length);
    const Bytes in = Pattern(total);
    Bytes out(total);
    CencCipherContext context;
    ASSERT_TRUE(AesCbcsEncryptSubsamples(context, kKey, iv, entry, in.data(), out.data(), total));
    for (uint32_t base : {5u, 10 + c.length}) {
      Bytes expected(in.begin() + base, in.begin() + base + c.length);
      for (size_t k = 0; k < c.encrypted.size(); ++k) {
        // CBC chain across the encrypted blocks only.
        Bytes chain;
        for (uint32_t s : c.encrypted) chain.insert(chain.end(), in.begin() + base + s, in.begin() + base + s + 16);
        const Bytes ref = Reference(EVP_aes_128_cbc(), iv, chain.data(), chain.size());
        std::copy(ref.begin() + k * 16, ref.begin() + k * 16 + 16, expected.begin() + c.encrypted[k]);
      }
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + base));
    }
  }
}

// Samples of length-prefixed NAL units.
void AppendNal(Bytes& sample, const Bytes& unit) {
  const uint32_t n = static_cast<uint32_t>(unit.size());
  sample.insert(sample.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  sample.insert(sample.end(), unit.begin(), unit.end());
}

Bytes Unit(uint8_t header, size_t size) {
  Bytes unit = Pattern(size, header);
  unit[0] = header;
  return unit;
}

std::vector<std::pair<uint32_t, uint32_t>> Map(const SampleEncryptionEntry& entry) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& s : entry.GetSubsamples()) out.emplace_back(s.clear_bytes, s.protected_bytes);
  return out;
}

using MapList = std::vector<std::pair<uint32_t, uint32_t>>;

// A syntax parser holding a crafted SPS and PPS, and a 100-byte IDR slice
// whose header takes header_bits bits.
struct AvcTrack {
  AvcSyntaxParser parser;
  Bytes idr;
  size_t header_bits = 0;
  AvcTrack() {
    int32_t id = 0;
    const Bytes sps = test::AvcSpsUnit(test::AvcSpsDraft());
    const Bytes pps = test::AvcPpsUnit(test::AvcPpsDraft());
    NalUnit nalu;
    EXPECT_TRUE(nalu.Parse(NalUnitCodec::H264, sps.data(), sps.size()));
    EXPECT_EQ(parser.ReadSeqParameterSet(nalu, &id), SyntaxParseStatus::Ok);
    EXPECT_TRUE(nalu.Parse(NalUnitCodec::H264, pps.data(), pps.size()));
    EXPECT_EQ(parser.ReadPicParameterSet(nalu, &id), SyntaxParseStatus::Ok);
    test::Bits header;
    header.UE(0).UE(7).UE(0).Put(0, 4).UE(300).Put(0, 6).Flag(false).Flag(false).SE(-3);
    header_bits = header.Count();
    idr = test::AvcSliceUnit(0x65, header, Pattern(100, 0x65));
    idr.resize(100);
  }
};

TEST(CencSubsampleMaps, AvcSliceExamples) {
  AvcTrack track;
  Bytes sample;
  AppendNal(sample, track.idr);

  // 'cbcs': the NAL header and the slice header's bytes stay clear.
  const uint32_t header_bytes = static_cast<uint32_t>((track.header_bits + 7) / 8);
  ASSERT_EQ(header_bytes, 6u);  // 43 bits
  SampleEncryptionEntry cbcs;
  cbcs.Reset(true);
  cbcs.SetAvcContext(&track.parser);
  BuildAvcCbcsSubsamples(cbcs, sample.data(), static_cast<uint32_t>(sample.size()));
  EXPECT_EQ(Map(cbcs), (MapList{{4 + 1 + header_bytes, 100 - 1 - header_bytes}}));
  EXPECT_FALSE(cbcs.HasIv());
  EXPECT_EQ(cbcs.GetAuxInfoSize(), 8u);

  // 'cenc' maps never read slice headers: 31 bytes.
  SampleEncryptionEntry cenc;
  cenc.Reset(true);
  cenc.SetAvcContext(nullptr);
  BuildAvcCencSubsamples(cenc, sample.data(), static_cast<uint32_t>(sample.size()));
  EXPECT_EQ(Map(cenc), (MapList{{40, 64}}));
  EXPECT_TRUE(cenc.HasIv());
  EXPECT_EQ(cenc.GetAuxInfoSize(), 16u);

  // A 47-byte slice is too short for a protected block; an SPS and an SEI
  // stay clear; a non-IDR slice is protected.
  Bytes mixed;
  AppendNal(mixed, Unit(0x67, 20));
  AppendNal(mixed, Unit(0x06, 30));
  AppendNal(mixed, Unit(0x41, 47));
  AppendNal(mixed, Unit(0x41, 100));
  SampleEncryptionEntry m;
  m.Reset(true);
  BuildAvcCencSubsamples(m, mixed.data(), static_cast<uint32_t>(mixed.size()));
  EXPECT_EQ(Map(m), (MapList{{4 + 20 + 4 + 30 + 4 + 47 + 40, 64}}));

  // Without a context a 'cbcs' map also counts 31 bytes, and so it does
  // when the slice header does not read (a PPS id never stored).
  SampleEncryptionEntry nocontext;
  nocontext.Reset(true);
  BuildAvcCbcsSubsamples(nocontext, sample.data(), static_cast<uint32_t>(sample.size()));
  EXPECT_EQ(Map(nocontext), (MapList{{36, 68}}));
  test::Bits unknown_pps;
  unknown_pps.UE(0).UE(7).UE(9).Put(0, 4);
  Bytes unreadable;
  Bytes unit = test::AvcSliceUnit(0x65, unknown_pps, Pattern(100, 1));
  unit.resize(100);
  AppendNal(unreadable, unit);
  SampleEncryptionEntry failed;
  failed.Reset(true);
  failed.SetAvcContext(&track.parser);
  BuildAvcCbcsSubsamples(failed, unreadable.data(), static_cast<uint32_t>(unreadable.size()));
  EXPECT_EQ(Map(failed), (MapList{{36, 68}}));
}

// An H.265 syntax parser holding a crafted SPS (a 16-bit picture order
// count lsb) and PPS.
struct HevcTrack {
  HevcSyntaxParser parser;
  HevcTrack() {
    int32_t id = 0;
    test::HevcSpsDraft sps_draft;
    sps_draft.log2_max_poc_lsb_minus4 = 12;
    const Bytes sps = test::HevcSpsUnit(sps_draft);
    const Bytes pps = test::HevcPpsUnit(test::HevcPpsDraft());
    NalUnit nalu;
    EXPECT_TRUE(nalu.Parse(NalUnitCodec::H265, sps.data(), sps.size()));
    EXPECT_EQ(parser.ReadSeqParameterSet(nalu, &id), SyntaxParseStatus::Ok);
    EXPECT_TRUE(nalu.Parse(NalUnitCodec::H265, pps.data(), pps.size()));
    EXPECT_EQ(parser.ReadPicParameterSet(nalu, &id), SyntaxParseStatus::Ok);
  }
};

// A slice unit of size bytes whose header is the given bits.
Bytes HevcSlice(int type, const test::Bits& header, size_t size) {
  Bytes unit = test::HevcSliceUnit(type, header, nullptr, 0, 0, Pattern(size, 0x11));
  unit.resize(size);
  return unit;
}

TEST(CencSubsampleMaps, HevcAndBrokenSamples) {
  HevcTrack track;
  Bytes sample;
  AppendNal(sample, {0x40, 0x01, 1, 2, 3, 4});  // VPS: clear
  // IDR_W_RADL (type 19) with a one-byte slice segment header, and a
  // TRAIL_R whose header takes 3 bytes (a 16-bit lsb).
  test::Bits idr_header, trail_header;
  idr_header.Flag(true).Flag(false).UE(0).UE(2).SE(0);
  trail_header.Flag(true).UE(0).UE(2).Put(0xFFFF, 16).Flag(false).UE(0).UE(0).SE(0);
  AppendNal(sample, HevcSlice(19, idr_header, 120));
  AppendNal(sample, HevcSlice(1, trail_header, 50));
  SampleEncryptionEntry cbcs;
  cbcs.Reset(true);
  cbcs.SetHevcContext(&track.parser);
  BuildHevcCbcsSubsamples(cbcs, sample.data(), static_cast<uint32_t>(sample.size()));
  EXPECT_EQ(Map(cbcs), (MapList{{4 + 6 + 4 + 2 + 1, 120 - 2 - 1}, {4 + 2 + 4, 50 - 2 - 4}}));

  // A header that does not read (a PPS id never stored) counts as 31
  // bytes; a unit whose NAL header breaks the H.265 rules (type 19 with a
  // temporal id) stays clear; no context: 31 bytes.
  test::Bits unknown_pps;
  unknown_pps.Flag(true).Flag(false).UE(9).UE(2).SE(0);
  Bytes odd;
  AppendNal(odd, HevcSlice(19, unknown_pps, 100));
  Bytes refused = HevcSlice(19, idr_header, 100);
  refused[1] = 0x02;
  AppendNal(odd, refused);
  SampleEncryptionEntry fallback;
  fallback.Reset(true);
  fallback.SetHevcContext(&track.parser);
  BuildHevcCbcsSubsamples(fallback, odd.data(), static_cast<uint32_t>(odd.size()));
  EXPECT_EQ(Map(fallback), (MapList{{4 + 2 + 31, 100 - 2 - 31}, {104, 0}}));
  SampleEncryptionEntry nocontext;
  nocontext.Reset(true);
  BuildHevcCbcsSubsamples(nocontext, sample.data(), static_cast<uint32_t>(sample.size()));
  EXPECT_EQ(Map(nocontext), (MapList{{4 + 6 + 4 + 2 + 31, 120 - 2 - 31}, {4 + 2 + 31, 50 - 2 - 31}}));

  SampleEncryptionEntry cenc;
  cenc.Reset(true);
  BuildHevcCencSubsamples(cenc, sample.data(), static_cast<uint32_t>(sample.size()));
  // e = (120 - 31 - 2) % 16 = 7 and (50 - 31 - 2) % 16 = 1.
  EXPECT_EQ(Map(cenc), (MapList{{4 + 6 + 4 + 2 + 31 + 7, 80}, {4 + 2 + 31 + 1, 16}}));

  // A NAL size that announces more than remains: the rest is clear.
  Bytes cut;
  AppendNal(cut, Unit(0x65, 100));
  cut.insert(cut.end(), {0, 0, 1, 0, 9, 9, 9});
  SampleEncryptionEntry c;
  c.Reset(true);
  BuildAvcCencSubsamples(c, cut.data(), static_cast<uint32_t>(cut.size()));
  EXPECT_EQ(Map(c), (MapList{{40, 64}, {7, 0}}));
}

TEST(CencSubsampleMaps, LongClearRunsSplit) {
  SampleEncryptionEntry entry;
  entry.Reset(true);
  entry.AddClearBytes(70000);
  entry.AddProtected(32);
  entry.AddClearBytes(65535 * 2 + 3);
  entry.FlushClear();
  EXPECT_EQ(Map(entry), (MapList{{65535, 0}, {4465, 32}, {65535, 0}, {65535, 0}, {3, 0}}));

  // An SEI of 70000 bytes before a slice.
  Bytes sample;
  AppendNal(sample, Unit(0x06, 70000));
  AppendNal(sample, Unit(0x65, 100));
  SampleEncryptionEntry m;
  m.Reset(true);
  BuildAvcCencSubsamples(m, sample.data(), static_cast<uint32_t>(sample.size()));
  EXPECT_EQ(Map(m), (MapList{{65535, 0}, {4 + 70000 + 40 - 65535, 64}}));
  // The map covers the whole sample and encrypts.
  CencCipherContext context;
  Bytes out(sample.size());
  Block16 iv{};
  EXPECT_TRUE(AesCtrEncryptSubsamples(context, kKey, iv, m, sample.data(), out.data(),
                                      static_cast<uint32_t>(sample.size())));
}

TEST(DrmManagerSeam, AnswersNotProtectedUnlessSet) {
  DrmManager& drm = DrmManager::Instance();
  CencParamsRequest request;
  request.is_video = true;
  request.app = "live";
  request.stream = "t";
  CencSegmentResult segment;
  drm.GetCencSegmentParams(request, segment);
  EXPECT_FALSE(segment.is_protected);
  CencInitResult init;
  drm.GetCencInitParams(request, init);
  EXPECT_FALSE(init.is_protected);

  test::CencTestKey key;
  key.key.assign(kKey.key.begin(), kKey.key.end());
  test::InstallCencKey("live", "t", key);
  drm.GetCencSegmentParams(request, segment);
  EXPECT_TRUE(segment.is_protected);
  EXPECT_FALSE(segment.failed);
  EXPECT_EQ(segment.params.scheme, Dash::ISOBMFF::kSchemeCenc);
  ASSERT_EQ(segment.params.keys.size(), 1u);
  EXPECT_EQ(segment.params.keys[0].key, kKey.key);
  // Another application stays clear.
  request.app = "other";
  drm.GetCencSegmentParams(request, segment);
  EXPECT_FALSE(segment.is_protected);
  test::ClearDrm();
  request.app = "live";
  drm.GetCencSegmentParams(request, segment);
  EXPECT_FALSE(segment.is_protected);
}

}  // namespace

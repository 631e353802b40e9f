// The NAL unit stream reader: Annex B and length-prefixed framing, the
// subsample-aware start code search, and an x264 stream read both ways.
#include "formats/nal_unit_stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/media_fixtures.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace nal_stream;

std::vector<Bytes> ReadAll(NalUnitStreamReader& reader, NalReadStatus* last = nullptr) {
  std::vector<Bytes> units;
  NalUnit nalu;
  NalReadStatus status;
  while ((status = reader.ReadNext(&nalu)) == NalReadStatus::Ok && units.size() < 10000) {
    units.emplace_back(nalu.data(), nalu.data() + nalu.header_size() + nalu.payload_size());
  }
  if (last != nullptr) *last = status;
  return units;
}

TEST(NalUnitStreamReader, AnnexBFraming) {
  test::MainLog log;
  const Bytes stream = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x80, 4, 0, 0, 1, 0x65, 5};
  NalUnitStreamReader reader(NalUnitCodec::H264, 0, stream.data(), stream.size());
  NalReadStatus last;
  const auto units = ReadAll(reader, &last);
  EXPECT_EQ(last, NalReadStatus::EndOfData);
  // The zeros before the start code next to a unit stay in the unit before;
  // 00 00 01 80 (forbidden bit) belongs to the PPS.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (Bytes{0x67, 1, 2, 0}));
  EXPECT_EQ(units[1], (Bytes{0x68, 3, 0, 0, 1, 0x80, 4}));
  EXPECT_EQ(units[2], (Bytes{0x65, 5}));
  EXPECT_NE(log.Text().find("Seeing invalid NAL unit. Emulation prevention may not have been applied properly. "
                            "Assuming it is part of the previous NAL unit."),
            std::string::npos);
  EXPECT_TRUE(HasLeadingStartCode(stream.data(), 4));
  EXPECT_TRUE(HasLeadingStartCode(stream.data() + 1, 3));
  EXPECT_FALSE(HasLeadingStartCode(stream.data() + 1, 2));
  EXPECT_FALSE(HasLeadingStartCode(stream.data() + 4, 5));

  const Bytes none = {1, 2, 3, 4, 5};
  NalUnitStreamReader no_code(NalUnitCodec::H264, 0, none.data(), none.size());
  NalUnit nalu;
  EXPECT_EQ(no_code.ReadNext(&nalu), NalReadStatus::Malformed);
  EXPECT_NE(log.Text().find("Could not find start code, end of stream?"), std::string::npos);
  EXPECT_NE(log.Text().find("Could not find next NALU, bytes left in stream: 5"), std::string::npos);

  const Bytes ending = {9, 9, 0, 0, 1};
  NalUnitStreamReader ends(NalUnitCodec::H264, 0, ending.data(), ending.size());
  EXPECT_EQ(ends.ReadNext(&nalu), NalReadStatus::Malformed);
  EXPECT_NE(log.Text().find("End of stream"), std::string::npos);
  EXPECT_NE(log.Text().find("Could not find next NALU, bytes left in stream: 3"), std::string::npos);
}

TEST(NalUnitStreamReader, LengthPrefixedErrorsAndSubsamples) {
  test::MainLog log;
  NalUnit nalu;
  const Bytes longer = {0, 0, 0, 5, 0x65, 1, 2};
  NalUnitStreamReader a(NalUnitCodec::H264, 4, longer.data(), longer.size());
  EXPECT_EQ(a.ReadNext(&nalu), NalReadStatus::Malformed);
  EXPECT_NE(log.Text().find("NALU length exceeds stream size: 7 < 5"), std::string::npos);
  EXPECT_EQ(a.BytesLeft(), 7u);

  const Bytes zero = {0, 0, 0, 0, 0x65};
  NalUnitStreamReader b(NalUnitCodec::H264, 4, zero.data(), zero.size());
  EXPECT_EQ(b.ReadNext(&nalu), NalReadStatus::Malformed);
  EXPECT_NE(log.Text().find("NALU size 0"), std::string::npos);

  Bytes sample = {0, 0, 0, 100};
  sample.resize(104, 0x41);
  NalUnitStreamReader c(NalUnitCodec::H264, 4, sample.data(), sample.size(), {{2, 100}});
  EXPECT_EQ(c.ReadNext(&nalu), NalReadStatus::Malformed);
  EXPECT_NE(log.Text().find("NALU length is encrypted."), std::string::npos);

  // A start code in protected bytes is not one.
  Bytes thirty(30, 0x55);
  thirty[12] = 0, thirty[13] = 0, thirty[14] = 1;
  uint64_t offset = 0;
  uint8_t code = 0;
  EXPECT_FALSE(ScanClearRangesForStartCode(thirty.data(), 30, {{10, 20}}, &offset, &code));
  EXPECT_TRUE(ScanClearRangesForStartCode(thirty.data(), 30, {{15, 15}}, &offset, &code));
  EXPECT_EQ(offset, 12u);
  EXPECT_EQ(code, 3);

  // A 4-byte prefix and a 20-byte unit consume the first entry exactly.
  Bytes two = {0, 0, 0, 20};
  two.resize(24, 0x41);
  two.resize(37, 0x55);
  NalUnitStreamReader d(NalUnitCodec::H264, 4, two.data(), two.size(), {{5, 19}, {3, 10}});
  ASSERT_EQ(d.ReadNext(&nalu), NalReadStatus::Ok);
  EXPECT_EQ(nalu.payload_size(), 19u);
  ASSERT_EQ(d.Subsamples().size(), 1u);
  EXPECT_EQ(d.Subsamples()[0].clear_bytes, 3);
  EXPECT_EQ(d.Subsamples()[0].cipher_bytes, 10u);

  std::vector<SubsampleRange> list = {{4, 4}, {2, 0}};
  ConsumeSubsampleBytes(6, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].cipher_bytes, 2u);
  EXPECT_FALSE(IsLengthPrefixProtected(4, {{4, 10}}));
  EXPECT_TRUE(IsLengthPrefixProtected(4, {{3, 10}}));
  EXPECT_FALSE(IsLengthPrefixProtected(4, {{3, 0}, {1, 9}}));
}

// The units of an x264 Annex B stream, read again as length-prefixed
// samples with 2- and 4-byte sizes: the same units.
TEST(NalUnitStreamReader, X264AnnexBAndLengthPrefixedAgree) {
  test::TempDir dir;
  const Bytes annexb = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=size=128x96:rate=25 -frames:v 5 -c:v libx264 -pix_fmt yuv420p -x264-params "
           "slices=2:bframes=2",
      "clip.h264");
  NalUnitStreamReader annex(NalUnitCodec::H264, 0, annexb.data(), annexb.size());
  NalReadStatus last;
  const auto units = ReadAll(annex, &last);
  EXPECT_EQ(last, NalReadStatus::EndOfData);
  ASSERT_GT(units.size(), 10u);
  for (uint8_t size : {2, 4}) {
    Bytes prefixed;
    for (const Bytes& unit : units) {
      for (int i = size - 1; i >= 0; --i) prefixed.push_back(static_cast<uint8_t>(unit.size() >> (8 * i)));
      prefixed.insert(prefixed.end(), unit.begin(), unit.end());
    }
    NalUnitStreamReader reader(NalUnitCodec::H264, size, prefixed.data(), prefixed.size());
    EXPECT_EQ(ReadAll(reader, &last), units) << int(size);
    EXPECT_EQ(last, NalReadStatus::EndOfData);
  }
}

}  // namespace

// The byte forms of H.264/HEVC video as the codec adapters move between
// them: the Annex B scan, the configuration builders, the converters, the
// emulation-prevention pair (with the escaper that keeps counting zeros
// after its own 03), the SEI payloads and the pic_timing merge; and the avcC
// built from an x264 stream against the one ffmpeg writes into MP4.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/bit_access.h"
#include "formats/nal_forms.h"
#include "media_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Held(const SocketBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); }

uint32_t Size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

std::vector<Bytes> ScanUnits(const Bytes& input) {
  std::vector<Bytes> units;
  ForEachAnnexBUnit(input.data(), Size(input), [&units](const uint8_t* data, uint32_t size) {
    units.emplace_back(data, data + size);
    return true;
  });
  return units;
}

TEST(NalForms, StartCodeSkipAndAnnexBScan) {
  const struct {
    Bytes input;
    Bytes rest;
  } skips[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, {0x67, 0x42}},
      {{0x67, 0x42}, {0x67, 0x42}},
      {{0, 0}, {0, 0}},
      {{0, 0, 0, 0, 0}, {0, 0}},
      {{0, 0, 1}, {}},
      {{0, 0, 2, 1}, {2, 1}},  // zeros go even when no start code follows
  };
  for (const auto& c : skips) {
    const uint8_t* data = c.input.data();
    uint32_t size = Size(c.input);
    SkipStartCode(data, size);
    EXPECT_EQ(Bytes(data, data + size), c.rest);
  }

  const struct {
    const char* name;
    Bytes input;
    std::vector<Bytes> units;
  } scans[] = {
      {"four- and three-byte codes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
      {"leading bytes belong to no unit", {0x11, 0x22, 0, 0, 1, 0x65, 0x01}, {{0x65, 0x01}}},
      {"no start code", {0x65, 0x11, 0x22, 0x33, 0x44}, {}},
      {"zero before a three-byte code stays", {0, 0, 1, 0x09, 0, 0, 0, 0, 1, 0x65}, {{0x09, 0}, {0x65}}},
      {"code ending the buffer opens an empty unit", {0, 0, 1, 0x09, 0x10, 0, 0, 0, 1}, {{0x09, 0x10}, {}}},
      {"code in the last three bytes is not one", {0, 0, 1, 0x09, 0x10, 0, 0, 1}, {{0x09, 0x10, 0, 0, 1}}},
      {"too short to scan", {0, 0, 1}, {}},
      {"zeros that are no code", {0, 0, 1, 0x06, 0, 0, 2, 0, 0}, {{0x06, 0, 0, 2, 0, 0}}},
  };
  for (const auto& c : scans) EXPECT_EQ(ScanUnits(c.input), c.units) << c.name;
}

const Bytes kSps = {0x67, 0x4D, 0x40, 0x0D, 0xEC, 0xA0};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};

Bytes Join(std::initializer_list<Bytes> chunks) {
  Bytes all;
  for (const Bytes& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

TEST(NalForms, H264RecordBuilder) {
  H264ConfigRecordBuilder builder;
  const Bytes stream = Join({{0, 0, 0, 1}, kSps, {0, 0, 1}, kPps});
  ASSERT_TRUE(builder.AddAnnexB(stream.data(), Size(stream)));
  Bytes record;
  ASSERT_TRUE(builder.Build(record));
  EXPECT_EQ(record, Join({{1, 0x4D, 0x40, 0x0D, 0xFF, 0xE1, 0, 6}, kSps, {1, 0, 4}, kPps}));

  EXPECT_FALSE(builder.AddAnnexB(stream.data(), 2));
  const Bytes no_code = {0x67, 0x11, 0x22, 0x33};
  EXPECT_TRUE(builder.AddAnnexB(no_code.data(), Size(no_code)));
  EXPECT_EQ(builder.GetSps(), kSps);

  // The later SPS replaces the earlier.
  const Bytes second_sps = {0x67, 0x64, 0x00, 0x1F};
  EXPECT_TRUE(builder.AddNalUnit(second_sps.data(), Size(second_sps)));
  EXPECT_EQ(builder.GetSps(), second_sps);
  const Bytes empty_after_code = {0, 0, 1};
  EXPECT_FALSE(builder.AddNalUnit(empty_after_code.data(), Size(empty_after_code)));

  H264ConfigRecordBuilder short_sps;
  short_sps.SetSps(kSps.data(), 3);
  record.assign(3, 7);
  EXPECT_FALSE(short_sps.Build(record));
  EXPECT_TRUE(record.empty());

  H264ConfigRecordBuilder no_pps;
  no_pps.SetSps(kSps.data(), Size(kSps));
  ASSERT_TRUE(no_pps.Build(record));
  EXPECT_EQ(Bytes(record.end() - 3, record.end()), (Bytes{1, 0, 0}));

  // Lengths the 16-bit fields cannot carry: refused, not cut to 16 bits.
  const struct {
    size_t sps, pps;
    bool ok;
  } sizes[] = {{65535, 65535, true}, {65536, 4, false}, {8, 65536, false}, {65536 + 6, 4, false}};
  for (const auto& c : sizes) {
    H264ConfigRecordBuilder big;
    Bytes sps(c.sps, 0x11), pps(c.pps, 0x22);
    sps[0] = 0x67;
    pps[0] = 0x68;
    big.SetSps(sps.data(), static_cast<uint32_t>(sps.size()));
    big.SetPps(pps.data(), static_cast<uint32_t>(pps.size()));
    EXPECT_EQ(big.Build(record), c.ok) << c.sps << " " << c.pps;
    EXPECT_EQ(record.size(), c.ok ? 11 + c.sps + c.pps : 0u);
  }
}

TEST(NalForms, LengthPrefixedWalkAndHevcLists) {
  HevcConfigHelper hevc;
  const Bytes vps1 = {0x40, 0x01, 0x0C}, vps2 = {0x40, 0x01, 0x0D}, vps3 = {0x40, 0x01, 0x0E};
  const Bytes sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC1}, slice = {0x26, 0x01, 0xAF};
  const Bytes walk = Join({{0, 0, 0, 3}, vps1, {0, 0, 0, 3}, vps2, {0, 0, 0, 3}, sps, {0, 0, 0, 3}, vps3,
                           {0, 0, 0, 3}, pps, {0, 0, 0, 3}, slice, {0xAB, 0xCD}});
  EXPECT_TRUE(hevc.AddLengthPrefixed(walk.data(), Size(walk)));
  ASSERT_EQ(hevc.GetVpsList().size(), 3u);
  EXPECT_EQ(Bytes(hevc.GetVpsList()[2].Data(), hevc.GetVpsList()[2].Data() + 3), vps3);
  EXPECT_EQ(hevc.GetSpsList().size(), 1u);
  EXPECT_EQ(hevc.GetPpsList().size(), 1u);
  NalUnitList kept = hevc.GetVpsList();
  { HevcConfigHelper gone = hevc; }
  EXPECT_EQ(kept[0].Data()[2], 0x0C);

  // A stream that repeats its sets cannot grow the lists past HEVC's ids.
  HevcConfigHelper repeated;
  Bytes sps_stream;
  for (int i = 0; i < 20; ++i) sps_stream.insert(sps_stream.end(), {0, 0, 0, 1, 0x42, 0x01, 0x01});
  EXPECT_FALSE(repeated.AddAnnexB(sps_stream.data(), Size(sps_stream)));
  EXPECT_EQ(repeated.GetSpsList().size(), HevcConfigHelper::kMaxSps);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(repeated.AddNalUnit(pps.data(), Size(pps)));
  EXPECT_FALSE(repeated.AddNalUnit(pps.data(), Size(pps)));
  EXPECT_TRUE(repeated.AddNalUnit(slice.data(), Size(slice)));

  const Bytes too_long = {0, 0, 0, 9, 0x40, 0x01};
  HevcConfigHelper other;
  EXPECT_FALSE(other.AddLengthPrefixed(too_long.data(), Size(too_long)));
  const Bytes huge = {0, 0, 0, 1, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0x42};
  EXPECT_FALSE(other.AddLengthPrefixed(huge.data(), Size(huge)));
}

TEST(NalForms, ConvertersAndAvcConfigWalks) {
  const Bytes annexb = Join({{0, 0, 0, 1}, kSps, {0, 0, 1}, kPps, {0, 0, 1, 0x65, 0x88}});
  SocketBuffer lp(64, 1024);
  ASSERT_TRUE(AppendAnnexBAsLengthPrefixed(lp, annexb.data(), Size(annexb)));
  EXPECT_EQ(Held(lp), Join({{0, 0, 0, 6}, kSps, {0, 0, 0, 4}, kPps, {0, 0, 0, 2, 0x65, 0x88}}));
  EXPECT_FALSE(AppendAnnexBAsLengthPrefixed(lp, annexb.data(), 2));
  SocketBuffer back(64, 1024);
  ASSERT_TRUE(AppendLengthPrefixedAsAnnexB(back, lp.Data(), lp.Size()));
  EXPECT_EQ(Held(back), Join({{0, 0, 0, 1}, kSps, {0, 0, 0, 1}, kPps, {0, 0, 0, 1, 0x65, 0x88}}));

  // A buffer whose maximum is reached keeps the units that fitted.
  SocketBuffer small(16, 16);
  EXPECT_FALSE(AppendAnnexBAsLengthPrefixed(small, annexb.data(), Size(annexb)));
  EXPECT_EQ(Held(small), Join({{0, 0, 0, 6}, kSps}));

  const Bytes record = Join({{1, 0x4D, 0x40, 0x0D, 0xFF, 0xE2, 0, 6}, kSps, {0, 9}, kSps});
  SocketBuffer out(64, 1024);
  EXPECT_FALSE(AvcConfigToAnnexB(out, record.data(), Size(record)));
  EXPECT_EQ(Held(out), Join({{0, 0, 0, 1}, kSps}));
  EXPECT_FALSE(AvcConfigToLengthPrefixed(out, record.data(), Size(record)));
  EXPECT_EQ(Held(out), Join({{0, 0, 0, 6}, kSps}));

  const Bytes good = Join({{1, 0x4D, 0x40, 0x0D, 0xFF, 0xE1, 0, 6}, kSps, {1, 0, 4}, kPps, {0xFD, 0xF8}});
  EXPECT_TRUE(AvcConfigToLengthPrefixed(out, good.data(), Size(good)));
  EXPECT_EQ(Held(out), Join({{0, 0, 0, 6}, kSps, {0, 0, 0, 4}, kPps}));
  for (uint32_t cut : {0u, 5u, 7u, 14u, 15u, 16u}) {
    EXPECT_FALSE(AvcConfigToLengthPrefixed(out, good.data(), cut)) << cut;
  }
}

TEST(NalForms, EmulationPreventionPair) {
  const struct {
    Bytes input;
    uint32_t removed;
    Bytes output;
  } removals[] = {
      {{0, 0, 3, 1, 0, 0, 3, 0}, 2, {0, 0, 1, 0, 0, 0}},
      {{0, 0, 3, 4, 0, 0, 3, 3}, 1, {0, 0, 3, 4, 0, 0, 3}},
      {{0x11, 0, 0, 3}, 0, {0x11, 0, 0, 3}},  // in the last three bytes
      {{0, 0, 3}, 0, {0, 0, 3}},
      {{0, 0, 3, 0, 0, 3, 0}, 2, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : removals) {
    Bytes data = c.input;
    const uint32_t removed = RemoveEmulationPrevention(data.data(), Size(data));
    EXPECT_EQ(removed, c.removed);
    data.resize(data.size() - removed);
    EXPECT_EQ(data, c.output);
  }

  const struct {
    Bytes input;
    Bytes output;
  } escapes[] = {
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      // The 00 after an inserted 03 counts again: no 00 00 00 and no start
      // code may survive into the output.
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{0, 0, 0, 0, 1}, {0, 0, 3, 0, 0, 3, 1}},
      {{0, 0, 4, 0, 0}, {0, 0, 4, 0, 0}},
      {{0, 0, 3}, {0, 0, 3, 3}},
      {{}, {}},
  };
  for (const auto& c : escapes) {
    SocketBuffer out(64, 1024);
    ASSERT_TRUE(AppendWithEmulationPrevention(out, c.input.data(), Size(c.input)));
    EXPECT_EQ(Held(out), c.output);
  }
  SocketBuffer tiny(4, 4);
  const Bytes five_zeros(5, 0);
  EXPECT_FALSE(AppendWithEmulationPrevention(tiny, five_zeros.data(), 5));

  // Random payloads rich in small bytes: the escaped form holds no
  // 00 00 0x (x <= 3) and removing the escapes gives the payload back.
  std::mt19937 random(81);
  for (int round = 0; round < 500; ++round) {
    Bytes payload(random() % 40);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random() % 3 == 0 ? random() % 256 : random() % 4);
    SocketBuffer out(64, 4096);
    ASSERT_TRUE(AppendWithEmulationPrevention(out, payload.data(), Size(payload)));
    Bytes escaped = Held(out);
    for (size_t i = 0; i + 2 < escaped.size(); ++i) {
      ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << round;
    }
    escaped.resize(escaped.size() - RemoveEmulationPrevention(escaped.data(), Size(escaped)));
    ASSERT_EQ(escaped, payload) << round;
  }
}

// 13:45:07.520 UTC on 2024-03-01, in 100-nanosecond units since 1970.
constexpr int64_t kDay = 864000000000LL;
constexpr int64_t kTime = 19783 * kDay + ((13 * 3600 + 45 * 60 + 7) * 1000 + 520) * 10000LL;

TEST(NalForms, SeiPayloadsAndWallClockTimecode) {
  const Bytes captions = {0xFC, 0x94, 0x20, 0xFC, 0x94, 0x2F};
  uint8_t payload[128] = {};
  EXPECT_EQ(WriteA53CaptionPayload(payload, captions.data(), 6), 17u);
  EXPECT_EQ(Bytes(payload, payload + 17), Join({{0xB5, 0, 0x31, 'G', 'A', '9', '4', 3, 0x42, 0}, captions, {0xFF}}));
  EXPECT_EQ(WriteA53CaptionPayload(payload, nullptr, 0), 11u);
  EXPECT_EQ(payload[8], 0x40);
  EXPECT_EQ(payload[10], 0xFF);

  const struct {
    int64_t time;
    FrameDuration duration;
    int32_t h, m, s, f;
  } splits[] = {
      {kTime, {1, 25}, 13, 45, 7, 13},
      {kTime, {1001, 30000}, 13, 45, 7, 16},
      {kTime, {0, 0}, 13, 45, 7, 0},
      {kTime, {-1, 25}, 13, 45, 7, 0},
      {-10000LL * 1000, {1, 25}, 23, 59, 59, 0},  // one second before 1970
  };
  for (const auto& c : splits) {
    const WallClockTimecode tc = SplitWallClockTimecode(c.time, c.duration);
    EXPECT_EQ(tc.hours, c.h);
    EXPECT_EQ(tc.minutes, c.m);
    EXPECT_EQ(tc.seconds, c.s);
    EXPECT_EQ(tc.frames, c.f) << c.duration.num << "/" << c.duration.den;
  }

  // Without SPS facts: 41 bits in 6 bytes.
  uint8_t pic[6];
  EXPECT_FALSE(WritePicTimingTimecode(pic, 5, kTime, {1, 25}, nullptr));
  ASSERT_TRUE(WritePicTimingTimecode(pic, 6, kTime, {1, 25}, nullptr));
  BitReader reader(pic, 6);
  uint32_t v = 0;
  const struct {
    uint32_t bits, value;
  } pic_fields[] = {{4, 0}, {1, 1}, {2, 0}, {1, 0}, {5, 0}, {1, 1}, {1, 0}, {1, 0}, {8, 13}, {6, 7}, {6, 45}, {5, 13}, {7, 0}};
  for (const auto& field : pic_fields) {
    ASSERT_TRUE(reader.ReadBits32(field.bits, v));
    EXPECT_EQ(v, field.value);
  }
  AvcSpsInfo sps;
  sps.cpb_removal_delay_length = 24;
  sps.dpb_output_delay_length = 24;
  sps.time_offset_length = 24;
  uint8_t with_hrd[15];
  EXPECT_FALSE(WritePicTimingTimecode(with_hrd, 14, kTime, {1, 25}, &sps));
  EXPECT_TRUE(WritePicTimingTimecode(with_hrd, 15, kTime, {1, 25}, &sps));

  // time_code: 43 bits with time_offset_length, so 5 bytes are too few.
  uint8_t hevc[6];
  EXPECT_FALSE(WriteHevcTimeCode(hevc, 5, kTime, {1001, 30000}));
  ASSERT_TRUE(WriteHevcTimeCode(hevc, 6, kTime, {1001, 30000}));
  BitReader hevc_reader(hevc, 6);
  const struct {
    uint32_t bits, value;
  } hevc_fields[] = {{2, 1}, {1, 1}, {1, 1}, {5, 0}, {1, 1}, {1, 0}, {1, 0}, {9, 16}, {6, 7}, {6, 45}, {5, 13}, {5, 0}};
  for (const auto& field : hevc_fields) {
    ASSERT_TRUE(hevc_reader.ReadBits32(field.bits, v));
    EXPECT_EQ(v, field.value);
  }
}

// An SEI NAL unit holding one message: header, type 1, size, payload,
// trailing bits, escaped.
Bytes PicTimingSei(const Bytes& payload) {
  Bytes message = {1, static_cast<uint8_t>(payload.size())};
  message.insert(message.end(), payload.begin(), payload.end());
  message.push_back(0x80);
  SocketBuffer out(64, 1024);
  EXPECT_TRUE(out.AppendUInt8(0x06));
  EXPECT_TRUE(AppendWithEmulationPrevention(out, message.data(), Size(message)));
  return Held(out);
}

// The encoder library's pic_timing: delays, pic_struct 0, no clock timestamp.
Bytes LibraryPicTiming(const AvcSpsInfo& sps, uint32_t cpb, uint32_t dpb) {
  Bytes payload(8, 0);
  BitWriter writer(payload.data(), Size(payload));
  EXPECT_TRUE(writer.WriteBits(cpb, sps.cpb_removal_delay_length));
  EXPECT_TRUE(writer.WriteBits(dpb, sps.dpb_output_delay_length));
  EXPECT_TRUE(writer.WriteBits(0, 5));
  payload.resize(writer.GetBytePosition() + (writer.GetBitOffset() != 0 ? 1 : 0));
  return payload;
}

std::vector<Bytes> LengthPrefixedUnits(const SocketBuffer& buffer) {
  std::vector<Bytes> units;
  uint32_t at = 0;
  while (buffer.Size() - at >= 4) {
    const uint8_t* p = buffer.Data() + at;
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    at += 4;
    EXPECT_LE(n, buffer.Size() - at);
    units.emplace_back(buffer.Data() + at, buffer.Data() + at + n);
    at += n;
  }
  return units;
}

TEST(NalForms, PicTimingMergeKeepsOneSeiWithTheLibraryDelays) {
  const struct {
    uint32_t cpb_length, dpb_length, cpb, dpb;
  } cases[] = {{5, 5, 17, 9}, {24, 24, 0, 0}, {24, 24, 2, 1}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpb_length) + " " + std::to_string(c.cpb));
    AvcSpsInfo sps;
    sps.cpb_removal_delay_length = c.cpb_length;
    sps.dpb_output_delay_length = c.dpb_length;
    Bytes timecode(32, 0);
    const uint32_t timecode_bits = c.cpb_length + c.dpb_length + 41;
    ASSERT_TRUE(WritePicTimingTimecode(timecode.data(), Size(timecode), kTime, {1, 25}, &sps));
    timecode.resize((timecode_bits + 7) / 8);
    const Bytes aud = {0x09, 0xF0};
    const Bytes slice = {0x65, 0x88, 0x84, 0x00};
    const Bytes stream = Join({{0, 0, 0, 1}, aud, {0, 0, 0, 1}, PicTimingSei(LibraryPicTiming(sps, c.cpb, c.dpb)),
                               {0, 0, 1}, PicTimingSei(timecode), {0, 0, 1}, slice});
    SocketBuffer out(64, 4096);
    ASSERT_TRUE(ConvertAnnexBMergingPicTiming(out, stream.data(), Size(stream), sps));
    const std::vector<Bytes> units = LengthPrefixedUnits(out);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], aud);
    EXPECT_EQ(units[2], slice);
    // The kept SEI: the timecode one, carrying the library's delays.
    Bytes sei(units[1].begin() + 1, units[1].end());
    sei.resize(sei.size() - RemoveEmulationPrevention(sei.data(), Size(sei)));
    BitReader reader(sei.data(), Size(sei));
    uint32_t v = 0;
    ASSERT_TRUE(reader.ReadBits32(8, v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(reader.ReadBits32(8, v));
    if (c.cpb_length != 0) {
      ASSERT_TRUE(reader.ReadBits32(c.cpb_length, v));
      EXPECT_EQ(v, c.cpb);
      ASSERT_TRUE(reader.ReadBits32(c.dpb_length, v));
      EXPECT_EQ(v, c.dpb);
    }
    ASSERT_TRUE(reader.ReadBits32(4, v));  // pic_struct
    ASSERT_TRUE(reader.ReadBits32(1, v));
    EXPECT_EQ(v, 1u) << "clock_timestamp_flag";
    ASSERT_TRUE(reader.ReadBits32(11, v));  // ct_type .. cnt_dropped_flag
    ASSERT_TRUE(reader.ReadBits32(8, v));
    EXPECT_EQ(v, 13u) << "n_frames";
    for (size_t i = 0; i + 2 < units[1].size(); ++i) {
      EXPECT_FALSE(units[1][i] == 0 && units[1][i + 1] == 0 && units[1][i + 2] <= 2) << i;
    }
  }

  AvcSpsInfo sps;
  Bytes timecode(6, 0);
  ASSERT_TRUE(WritePicTimingTimecode(timecode.data(), 6, kTime, {1, 25}, &sps));
  const Bytes alone = Join({{0, 0, 0, 1}, PicTimingSei(timecode), {0, 0, 1, 0x65, 0x88}});
  SocketBuffer out(64, 4096);
  EXPECT_FALSE(ConvertAnnexBMergingPicTiming(out, alone.data(), Size(alone), sps));
  EXPECT_FALSE(ConvertAnnexBMergingPicTiming(out, alone.data(), 2, sps));
  // Other SEI and no pic_timing at all: converted as they are.
  const Bytes other = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80, 0, 0, 1, 0x65, 0x88};
  out.Clear();
  ASSERT_TRUE(ConvertAnnexBMergingPicTiming(out, other.data(), Size(other), sps));
  EXPECT_EQ(LengthPrefixedUnits(out).size(), 2u);
  // An SEI over the scratch size is refused.
  Bytes big = {0, 0, 0, 1, 0x06};
  big.resize(big.size() + 1100, 0x05);
  EXPECT_FALSE(ConvertAnnexBMergingPicTiming(out, big.data(), Size(big), sps));
}

// The hex lines of "extradata=" in ffprobe -show_data output.
Bytes ProbeExtradata(const std::string& output) {
  Bytes bytes;
  std::istringstream in(output);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("extradata=", 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.size() < 10 || line[8] != ':') break;
    std::istringstream hex(line.substr(10, 40));
    std::string group;
    while (hex >> group) {
      for (size_t i = 0; i + 1 < group.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(group.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return bytes;
}

TEST(NalForms, RecordFromX264StreamEqualsTheOneFfmpegWritesIntoMp4) {
  test::TempDir dir;
  const Bytes stream = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 -c:v libx264 -profile:v main -pix_fmt yuv420p",
      "main.h264");
  ASSERT_FALSE(stream.empty());
  const auto muxed = test::Shell("ffmpeg -nostdin -v error -y -i " + test::Quote(dir.File("main.h264")) +
                                 " -c copy " + test::Quote(dir.File("main.mp4")));
  ASSERT_EQ(muxed.exit_code, 0) << muxed.output;
  const auto probed = test::Shell("ffprobe -v error -show_data -select_streams v:0 -show_entries stream=extradata " +
                                  test::Quote(dir.File("main.mp4")));
  ASSERT_EQ(probed.exit_code, 0) << probed.output;
  const Bytes expected = ProbeExtradata(probed.output);
  ASSERT_GT(expected.size(), 11u) << probed.output;
  EXPECT_EQ(expected[1], 77);  // Main

  H264ConfigRecordBuilder builder;
  ASSERT_TRUE(builder.AddAnnexB(stream.data(), Size(stream)));
  Bytes record;
  ASSERT_TRUE(builder.Build(record));
  EXPECT_EQ(record, expected);

  // Annex B -> length-prefixed -> Annex B -> length-prefixed is stable, and
  // every unit the scan saw is in it.
  SocketBuffer lp(4096, 1 << 22), annexb(4096, 1 << 22), again(4096, 1 << 22);
  ASSERT_TRUE(AppendAnnexBAsLengthPrefixed(lp, stream.data(), Size(stream)));
  ASSERT_TRUE(AppendLengthPrefixedAsAnnexB(annexb, lp.Data(), lp.Size()));
  ASSERT_TRUE(AppendAnnexBAsLengthPrefixed(again, annexb.Data(), annexb.Size()));
  EXPECT_EQ(Held(lp), Held(again));
  EXPECT_EQ(LengthPrefixedUnits(lp), ScanUnits(stream));
  SocketBuffer from_record(64, 1024);
  ASSERT_TRUE(AvcConfigToLengthPrefixed(from_record, record.data(), Size(record)));
  const std::vector<Bytes> sets = LengthPrefixedUnits(from_record);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], builder.GetSps());
  EXPECT_EQ(sets[1], builder.GetPps());
}

}  // namespace

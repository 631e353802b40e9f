// H.265 SPS summary, codec string and hvcC: libx265 output against ffmpeg's
// trace_headers and against the hvcC ffmpeg writes into MP4, and crafted
// cases.
#include "formats/hevc_config.h"

#include <gtest/gtest.h>

#include "formats/annexb.h"
#include "formats/bit_access.h"
#include "formats/codec_bits.h"
#include "formats/media_fixtures.h"

namespace {

using test::BuildHevcSps;
using test::HevcSpsFields;

std::vector<uint8_t> Bytes(const NalUnitBuffer& unit) { return std::vector<uint8_t>(unit.Data(), unit.Data() + unit.Size()); }

std::vector<uint8_t> Held(const SocketBuffer& buffer) {
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

bool ParseSps(const std::vector<uint8_t>& sps, HevcSpsInfo& info) {
  return ParseHevcSps(sps.data(), static_cast<uint32_t>(sps.size()), info);
}

struct ParameterSets {
  NalUnitList vps, sps, pps;
};

ParameterSets FromAnnexB(const std::vector<uint8_t>& stream) {
  NalUnitList units;
  EXPECT_TRUE(SplitAnnexB(stream.data(), static_cast<uint32_t>(stream.size()), units, 10000));
  ParameterSets sets;
  for (const NalUnitBuffer& unit : units) {
    const int type = (unit.Data()[0] >> 1) & 0x3F;
    if (type == 32 && sets.vps.empty()) sets.vps.push_back(unit);
    if (type == 33 && sets.sps.empty()) sets.sps.push_back(unit);
    if (type == 34 && sets.pps.empty()) sets.pps.push_back(unit);
  }
  return sets;
}

TEST(HevcSps, X265MatchesTraceAndMp4) {
  test::TempDir dir;
  const auto stream = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=1280x720:r=25 -frames:v 3 -pix_fmt yuv420p -c:v libx265 -f hevc", "b.hevc");
  ParameterSets sets = FromAnnexB(stream);
  ASSERT_EQ(sets.vps.size(), 1u);
  ASSERT_EQ(sets.sps.size(), 1u);
  ASSERT_EQ(sets.pps.size(), 1u);
  HevcSpsInfo info;
  ASSERT_TRUE(ParseSps(Bytes(sets.sps[0]), info));
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
  EXPECT_EQ(info.codec_string, "hvc1.1.6.L93.90");
  EXPECT_EQ(info.chroma_format_idc, 1u);

  const auto traced = test::TraceHeaders(dir.File("b.hevc"), "Sequence Parameter Set");
  ASSERT_FALSE(traced.empty());
  const auto& t = traced[0];
  const int64_t top = t.at("sps_max_sub_layers_minus1");
  EXPECT_EQ(info.max_num_reorder_pics, t.at("sps_max_num_reorder_pics[" + std::to_string(top) + "]"));
  EXPECT_EQ(info.num_temporal_layers, top + 1);
  EXPECT_EQ(info.temporal_id_nested, t.at("sps_temporal_id_nesting_flag"));
  EXPECT_EQ(info.bit_depth_luma_minus8, t.at("bit_depth_luma_minus8"));
  EXPECT_EQ(info.width, t.at("pic_width_in_luma_samples"));
  EXPECT_EQ(info.height, t.at("pic_height_in_luma_samples"));

  // The buffer the packagers give it: 2 KiB steps up to 4 KiB.
  SocketBuffer buffer(2048, 4096);
  ASSERT_TRUE(info.WriteHvcC(buffer, sets.vps, sets.sps, sets.pps));
  const std::vector<uint8_t> record = Held(buffer);
  ParameterSets back;
  ASSERT_TRUE(ParseHvcCParameterSets(record.data(), static_cast<uint32_t>(record.size()), back.vps, back.sps, back.pps));
  ASSERT_EQ(back.vps.size(), 1u);
  ASSERT_EQ(back.sps.size(), 1u);
  ASSERT_EQ(back.pps.size(), 1u);
  EXPECT_EQ(Bytes(back.vps[0]), Bytes(sets.vps[0]));
  EXPECT_EQ(Bytes(back.sps[0]), Bytes(sets.sps[0]));
  EXPECT_EQ(Bytes(back.pps[0]), Bytes(sets.pps[0]));

  // The general profile bytes are those ffmpeg writes into its own hvcC.
  const auto mp4 = test::MakeWithFfmpeg(dir, "-i " + test::Quote(dir.File("b.hevc")) + " -c copy -tag:v hvc1", "b.mp4");
  const auto hvcc = test::FindBoxPayload(mp4, "hvcC");
  ASSERT_GE(hvcc.size(), 23u);
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 1, record.begin() + 13),
            std::vector<uint8_t>(hvcc.begin() + 1, hvcc.begin() + 13));
  // And ffmpeg's record splits into the same parameter sets.
  ParameterSets theirs;
  ASSERT_TRUE(ParseHvcCParameterSets(hvcc.data(), static_cast<uint32_t>(hvcc.size()), theirs.vps, theirs.sps, theirs.pps));
  ASSERT_EQ(theirs.sps.size(), 1u);
  EXPECT_EQ(Bytes(theirs.sps[0]), Bytes(sets.sps[0]));
}

TEST(HevcSps, CraftedFields) {
  HevcSpsFields fields;
  fields.max_sub_layers_minus1 = 2;
  fields.temporal_id_nesting = false;
  fields.chroma_format_idc = 2;  // SubWidthC 2, SubHeightC 1
  fields.width = 1920;
  fields.height = 1088;
  fields.window = true;
  fields.offsets[1] = 4;
  fields.offsets[3] = 8;
  fields.bit_depth_luma_minus8 = 2;
  fields.bit_depth_chroma_minus8 = 2;
  HevcSpsInfo info;
  ASSERT_TRUE(ParseSps(BuildHevcSps(fields), info));
  EXPECT_EQ(info.width, 1912u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_EQ(info.num_temporal_layers, 3);
  EXPECT_EQ(info.temporal_id_nested, 0);
  EXPECT_EQ(info.max_num_reorder_pics, 4);  // the highest sub-layer
  EXPECT_EQ(info.bit_depth_luma_minus8, 2u);
  EXPECT_EQ(info.chroma_format_idc, 2u);
  const std::vector<uint8_t> profile = {0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0, 0, 0, 0, 0, 93};
  EXPECT_EQ(std::vector<uint8_t>(info.general_profile_bytes.begin(), info.general_profile_bytes.end()), profile);

  // Without ordering info only the top sub-layer is coded; sub-layer
  // profiles absent; 4:4:4 reads one more bit.
  fields.ordering_info = false;
  fields.sub_layer_profile_present = false;
  fields.chroma_format_idc = 3;
  HevcSpsInfo second;
  ASSERT_TRUE(ParseSps(BuildHevcSps(fields), second));
  EXPECT_EQ(second.max_num_reorder_pics, 4);
  EXPECT_EQ(second.width, 1916u);
  EXPECT_EQ(second.height, 1080u);

  // num_temporal_layers only grows.
  HevcSpsInfo grown = info;
  ASSERT_TRUE(ParseSps(BuildHevcSps({}), grown));
  EXPECT_EQ(grown.num_temporal_layers, 3);

  // The escaped form parses the same.
  HevcSpsFields zeros;
  zeros.compatibility = 0x40000000;  // many zero bytes in the profile
  const auto raw = BuildHevcSps(zeros);
  const auto escaped = test::Escape(raw, 2);
  ASSERT_NE(raw, escaped);
  HevcSpsInfo a, b;
  ASSERT_TRUE(ParseSps(raw, a));
  ASSERT_TRUE(ParseSps(escaped, b));
  EXPECT_EQ(a.codec_string, b.codec_string);
  EXPECT_EQ(a.general_profile_bytes, b.general_profile_bytes);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.max_num_reorder_pics, b.max_num_reorder_pics);
}

TEST(HevcSps, Refusals) {
  HevcSpsInfo info;
  auto sps = BuildHevcSps({});
  auto wrong_type = sps;
  wrong_type[0] = 0x40;  // VPS
  EXPECT_FALSE(ParseSps(wrong_type, info));
  auto zero_tid = sps;
  zero_tid[1] = 0x00;
  EXPECT_FALSE(ParseSps(zero_tid, info));

  struct Case {
    const char* name;
    HevcSpsFields fields;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    HevcSpsFields f;
    change(f);
    cases.push_back({name, f});
  };
  add("width 65536", [](HevcSpsFields& f) { f.width = 65536; });
  add("height 2^32 - 2", [](HevcSpsFields& f) { f.height = 0xFFFFFFFE; });
  add("window equals width", [](HevcSpsFields& f) { f.window = true, f.offsets[0] = 320, f.offsets[1] = 320; });
  add("window wraps 32 bits", [](HevcSpsFields& f) { f.window = true, f.offsets[2] = 0x80000000, f.offsets[3] = 0x7FFFFFF0; });
  for (const Case& c : cases) EXPECT_FALSE(ParseSps(BuildHevcSps(c.fields), info)) << c.name;

  HevcSpsFields widest;
  widest.width = 65535;
  ASSERT_TRUE(ParseSps(BuildHevcSps(widest), info));
  EXPECT_EQ(info.width, 65535u);
}

TEST(HevcCodecString, Table) {
  auto main = [] {
    HevcGeneralProfile p;
    p.profile_idc = 1;
    p.profile_compatibility_flags = 0x60000000;
    p.progressive_source_flag = 1;
    p.frame_only_constraint_flag = 1;
    p.level_idc = 93;
    return p;
  };
  struct Case {
    HevcGeneralProfile profile;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({main(), "hvc1.1.6.L93.90"});
  HevcGeneralProfile p = main();
  p.profile_space = 1;
  cases.push_back({p, "hvc1.A1.6.L93.90"});
  p = main();
  p.profile_space = 3;
  p.tier_flag = 1;
  p.level_idc = 150;
  cases.push_back({p, "hvc1.C1.6.H150.90"});
  HevcGeneralProfile zero;  // all 48 constraint bits 0
  cases.push_back({zero, "hvc1.0.0.L0.00"});
  p = main();
  p.profile_idc = 2;
  p.profile_compatibility_flags = 0x20000000;  // flag 2
  p.constraint_bits = 0x00100000000ull;        // bit 32: the second byte
  cases.push_back({p, "hvc1.2.4.L93.90.01"});
  p.constraint_bits = 0x80000000001ull;  // top 4 bits and the last byte
  cases.push_back({p, "hvc1.2.4.L93.98.00.00.00.00.01"});
  for (const Case& c : cases) EXPECT_EQ(MakeHevcCodecString(c.profile), c.text);

  EXPECT_EQ(ReverseBits32(0x60000000), 6u);
  EXPECT_EQ(ReverseBits32(1), 0x80000000u);
  EXPECT_EQ(ReverseBits32(0x12345678), 0x1E6A2C48u);
  EXPECT_EQ(FloorLog2(0), -1);
  EXPECT_EQ(FloorLog2(1), 0);
  EXPECT_EQ(FloorLog2(255), 7);
  EXPECT_EQ(FloorLog2(256), 8);
  EXPECT_EQ(FloorLog2(0x00FFFFFF), 23);
  EXPECT_EQ(FloorLog2(0x80000000), 31);
}

NalUnitList Units(std::initializer_list<std::vector<uint8_t>> list) {
  NalUnitList units;
  for (const auto& bytes : list) units.emplace_back(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return units;
}

TEST(HvcC, WriteLayout) {
  HevcSpsInfo info;
  ASSERT_TRUE(ParseSps(BuildHevcSps({}), info));
  info.parallelism_type = 2;
  SocketBuffer buffer(16, 4096);
  buffer.AppendUInt8(0xEE);  // appended to
  ASSERT_TRUE(info.WriteHvcC(buffer, Units({{0x40, 0x01, 0xAA}}), Units({{0x42, 0x01}, {0x42, 0x01, 0x07}}), {}));
  const std::vector<uint8_t> expected = {
      0xEE, 1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93,  // version, general profile
      0xF0, 0x00,                                                // min_spatial_segmentation_idc 4096 -> 0
      0xFE, 0xFD, 0xF8, 0xF8, 0, 0,                              // parallelism, chroma, depths, avgFrameRate
      0x0F,                                                      // 1 layer, nested, length size 4
      3,                                                         // arrays
      0x20, 0, 1, 0, 3, 0x40, 0x01, 0xAA,                        // VPS
      0x21, 0, 2, 0, 2, 0x42, 0x01, 0, 3, 0x42, 0x01, 0x07,      // SPS
      0x22, 0, 0,                                                // PPS, empty
  };
  EXPECT_EQ(Held(buffer), expected);
  EXPECT_EQ(info.min_spatial_segmentation_idc, 0);

  info.min_spatial_segmentation_idc = 0x123;
  buffer.Clear();
  ASSERT_TRUE(info.WriteHvcC(buffer, {}, {}, {}));
  EXPECT_EQ(buffer.Data()[13], 0xF1);
  EXPECT_EQ(buffer.Data()[14], 0x23);
}

TEST(HvcC, SixteenBitLimits) {
  HevcSpsInfo info;
  const std::vector<uint8_t> longest(65535, 0x42);
  const std::vector<uint8_t> too_long(65536, 0x42);
  SocketBuffer buffer(1 << 16, 1 << 24);
  ASSERT_TRUE(info.WriteHvcC(buffer, {}, Units({longest}), {}));
  NalUnitList vps, sps, pps;
  ASSERT_TRUE(ParseHvcCParameterSets(buffer.Data(), buffer.Size(), vps, sps, pps));
  ASSERT_EQ(sps.size(), 1u);
  EXPECT_EQ(sps[0].Size(), 65535u);

  buffer.Clear();
  buffer.Append("\x01\x02\x03", 3);
  EXPECT_FALSE(info.WriteHvcC(buffer, {}, Units({{0x42}, too_long}), {}));
  EXPECT_EQ(Held(buffer), (std::vector<uint8_t>{1, 2, 3}));
  NalUnitList many(65536, NalUnitBuffer(longest.data(), 1));
  EXPECT_FALSE(info.WriteHvcC(buffer, {}, {}, many));
  EXPECT_EQ(buffer.Size(), 3u);
  many.pop_back();
  EXPECT_TRUE(info.WriteHvcC(buffer, {}, {}, many));
}

TEST(HvcC, BufferMaximum) {
  // A record that passes the buffer's maximum is refused whole.
  HevcSpsInfo info;
  SocketBuffer buffer(2048, 4096);
  const std::vector<uint8_t> fits(4096 - 23 - 9 - 2, 0x42);
  ASSERT_TRUE(info.WriteHvcC(buffer, {}, Units({fits}), {}));
  EXPECT_EQ(buffer.Size(), 4096u);
  buffer.Clear();
  buffer.AppendUInt8(0xEE);
  EXPECT_FALSE(info.WriteHvcC(buffer, {}, Units({fits}), {}));
  EXPECT_EQ(buffer.Size(), 1u);
}

TEST(HvcC, Parse) {
  HevcSpsInfo info;
  SocketBuffer buffer(256, 256);
  ASSERT_TRUE(info.WriteHvcC(buffer, Units({{0x40, 1}}), Units({{0x42, 1}}), Units({{0x44, 1}, {0x44, 2}})));
  std::vector<uint8_t> record = Held(buffer);
  // An SEI array is skipped.
  record[22] = 4;
  for (uint8_t b : {0x27, 0, 1, 0, 2, 0x4E, 0x01}) record.push_back(b);
  std::vector<NalUnitView> vps, sps, pps;
  ASSERT_TRUE(ParseHvcC(record.data(), static_cast<uint32_t>(record.size()), vps, sps, pps));
  ASSERT_EQ(vps.size(), 1u);
  ASSERT_EQ(sps.size(), 1u);
  ASSERT_EQ(pps.size(), 2u);
  EXPECT_EQ(pps[1].data[1], 2);
  EXPECT_EQ(pps[1].data, record.data() + 46);

  // A unit of length 0 is invalid.
  auto empty_unit = record;
  empty_unit[empty_unit.size() - 4] = 0;
  empty_unit[empty_unit.size() - 3] = 0;
  vps.clear(), sps.clear(), pps.clear();
  EXPECT_FALSE(ParseHvcC(empty_unit.data(), static_cast<uint32_t>(empty_unit.size()), vps, sps, pps));
  // Too short for the fixed part.
  EXPECT_FALSE(ParseHvcC(record.data(), 22, vps, sps, pps));
  NalUnitList a, b, c;
  EXPECT_FALSE(ParseHvcCParameterSets(record.data(), static_cast<uint32_t>(record.size()) - 1, a, b, c));
}

}  // namespace

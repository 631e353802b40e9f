// H.264 parameter sets, avcC records, Annex B splitting and emulation
// prevention: crafted cases, and ffmpeg's libx264 output checked against
// ffmpeg's own trace_headers reading of the same SPS.
#include "formats/avc_config.h"

#include <gtest/gtest.h>

#include "formats/annexb.h"
#include "support/main_log.h"
#include "formats/codec_bits.h"
#include "formats/media_fixtures.h"

namespace {

using test::AvcSpsFields;
using test::BuildAvcSps;

AvcSpsInfo Parse(const std::vector<uint8_t>& sps, bool* ok = nullptr) {
  AvcSpsInfo info;
  const bool parsed = ParseAvcSps(sps.data(), static_cast<uint32_t>(sps.size()), info);
  if (ok != nullptr) *ok = parsed;
  else EXPECT_TRUE(parsed);
  return info;
}

void ExpectSame(const AvcSpsInfo& a, const AvcSpsInfo& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.max_num_reorder_frames, b.max_num_reorder_frames);
  EXPECT_EQ(a.num_units_in_tick, b.num_units_in_tick);
  EXPECT_EQ(a.time_scale, b.time_scale);
  EXPECT_EQ(a.fixed_frame_rate_flag, b.fixed_frame_rate_flag);
  EXPECT_EQ(a.frame_mbs_only_flag, b.frame_mbs_only_flag);
  EXPECT_EQ(a.pic_struct_present_flag, b.pic_struct_present_flag);
  EXPECT_EQ(a.cpb_removal_delay_length, b.cpb_removal_delay_length);
  EXPECT_EQ(a.dpb_output_delay_length, b.dpb_output_delay_length);
  EXPECT_EQ(a.time_offset_length, b.time_offset_length);
}

// What an SPS means by the fields ffmpeg traced.
AvcSpsInfo FromTrace(const test::TraceFields& t) {
  auto get = [&](const std::string& name, int64_t fallback = 0) {
    const auto it = t.find(name);
    return it == t.end() ? fallback : it->second;
  };
  AvcSpsInfo info;
  const int64_t chroma = get("chroma_format_idc", 1);
  const int64_t frame_mbs_only = get("frame_mbs_only_flag");
  const int64_t unit_x = (chroma == 1 || chroma == 2) ? 2 : 1;
  const int64_t unit_y = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
  info.width = static_cast<uint32_t>((get("pic_width_in_mbs_minus1") + 1) * 16 -
                                     (get("frame_crop_left_offset") + get("frame_crop_right_offset")) * unit_x);
  info.height = static_cast<uint32_t>((2 - frame_mbs_only) * (get("pic_height_in_map_units_minus1") + 1) * 16 -
                                      (get("frame_crop_top_offset") + get("frame_crop_bottom_offset")) * unit_y);
  info.max_num_reorder_frames = static_cast<int32_t>(get("max_num_reorder_frames", -1));
  if (get("num_units_in_tick") != 0 && get("time_scale") != 0) {
    info.num_units_in_tick = static_cast<uint32_t>(get("num_units_in_tick"));
    info.time_scale = static_cast<uint32_t>(get("time_scale"));
  }
  info.fixed_frame_rate_flag = get("fixed_frame_rate_flag") != 0;
  info.frame_mbs_only_flag = frame_mbs_only != 0;
  info.pic_struct_present_flag = get("pic_struct_present_flag") != 0;
  if (t.count("cpb_removal_delay_length_minus1")) {
    info.cpb_removal_delay_length = static_cast<uint32_t>(get("cpb_removal_delay_length_minus1") + 1);
    info.dpb_output_delay_length = static_cast<uint32_t>(get("dpb_output_delay_length_minus1") + 1);
    info.time_offset_length = static_cast<uint32_t>(get("time_offset_length"));
  }
  return info;
}

// The first SPS of an Annex B stream.
std::vector<uint8_t> FirstSps(const std::vector<uint8_t>& stream) {
  NalUnitList units;
  EXPECT_TRUE(SplitAnnexB(stream.data(), static_cast<uint32_t>(stream.size()), units, 10000));
  for (const NalUnitBuffer& unit : units) {
    if ((unit.Data()[0] & 0x1F) == 7) return std::vector<uint8_t>(unit.Data(), unit.Data() + unit.Size());
  }
  ADD_FAILURE() << "no SPS";
  return {};
}

TEST(AvcSps, X264ProgressiveMatchesTrace) {
  test::TempDir dir;
  const auto stream = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=1920x1080:r=25 -pix_fmt yuv420p -frames:v 3 -c:v libx264 -f h264", "c.h264");
  const auto sps = FirstSps(stream);
  ASSERT_FALSE(sps.empty());
  const AvcSpsInfo info = Parse(sps);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_EQ(info.num_units_in_tick, 1u);
  EXPECT_EQ(info.time_scale, 50u);
  EXPECT_EQ(info.max_num_reorder_frames, 2);
  EXPECT_TRUE(info.frame_mbs_only_flag);

  const auto traced = test::TraceHeaders(dir.File("c.h264"), "Sequence Parameter Set");
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced[0].at("pic_height_in_map_units_minus1"), 67);  // coded 1088
  EXPECT_EQ(traced[0].at("frame_crop_bottom_offset"), 4);
  ExpectSame(info, FromTrace(traced[0]));
}

TEST(AvcSps, X264InterlacedWithHrdMatchesTrace) {
  test::TempDir dir;
  const auto stream = test::MakeFixtureWithFfmpeg(
      dir,
      "-f lavfi -i testsrc=s=1920x1080:r=25 -pix_fmt yuv420p -frames:v 3 -c:v libx264 -flags +ildct+ilme "
      "-x264-params interlaced=1:nal-hrd=vbr:pic-struct=1 -b:v 2M -maxrate 2M -bufsize 4M -f h264",
      "i.h264");
  const AvcSpsInfo info = Parse(FirstSps(stream));
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_FALSE(info.frame_mbs_only_flag);
  EXPECT_TRUE(info.pic_struct_present_flag);
  EXPECT_NE(info.cpb_removal_delay_length, 0u);

  const auto traced = test::TraceHeaders(dir.File("i.h264"), "Sequence Parameter Set");
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced[0].at("frame_mbs_only_flag"), 0);
  ExpectSame(info, FromTrace(traced[0]));
}

TEST(AvcSps, CraftedFields) {
  // Baseline without VUI: the size only.
  AvcSpsInfo info = Parse(BuildAvcSps({}));
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1088u);
  EXPECT_EQ(info.max_num_reorder_frames, -1);
  EXPECT_EQ(info.num_units_in_tick, 0u);
  EXPECT_EQ(info.time_scale, 0u);

  AvcSpsFields progressive;
  progressive.cropping = true;
  progressive.crop[3] = 4;
  EXPECT_EQ(Parse(BuildAvcSps(progressive)).height, 1080u);

  AvcSpsFields interlaced = progressive;
  interlaced.frame_mbs_only = false;
  interlaced.height_units_minus1 = 33;
  interlaced.crop[3] = 2;
  info = Parse(BuildAvcSps(interlaced));
  EXPECT_EQ(info.height, 1080u);
  EXPECT_FALSE(info.frame_mbs_only_flag);

  // Crop units by chroma format (4:0:0, 4:2:2, 4:4:4), scaling lists skipped.
  struct Case {
    uint64_t chroma;
    uint32_t width, height;
  } cases[] = {{0, 1920 - 2, 1088 - 4}, {2, 1920 - 4, 1088 - 4}, {3, 1920 - 2, 1088 - 4}};
  for (const Case& c : cases) {
    AvcSpsFields high;
    high.profile_idc = 100;
    high.chroma_format_idc = c.chroma;
    high.scaling_matrix = true;
    high.cropping = true;
    high.crop[0] = 1;
    high.crop[1] = 1;
    high.crop[2] = 2;
    high.crop[3] = 2;
    info = Parse(BuildAvcSps(high));
    EXPECT_EQ(info.width, c.width) << c.chroma;
    EXPECT_EQ(info.height, c.height) << c.chroma;
  }

  // Timing with a zero half reads as absent; VCL HRD lengths win over NAL.
  AvcSpsFields vui;
  vui.vui = true;
  vui.aspect_ratio_255 = true;
  vui.colour_description = true;
  vui.timing = true;
  vui.num_units_in_tick = 0;
  vui.time_scale = 50;
  vui.fixed_frame_rate = true;
  vui.nal_hrd = test::AvcHrd{3, 10, 11, 12};
  vui.vcl_hrd = test::AvcHrd{0, 20, 21, 22};
  vui.pic_struct = true;
  vui.restriction = true;
  vui.max_num_reorder_frames = 3;
  vui.poc_type = 1;
  vui.poc_cycle = 1024;  // the limit itself is accepted
  info = Parse(BuildAvcSps(vui));
  EXPECT_EQ(info.num_units_in_tick, 0u);
  EXPECT_EQ(info.time_scale, 0u);
  EXPECT_TRUE(info.fixed_frame_rate_flag);
  EXPECT_TRUE(info.pic_struct_present_flag);
  EXPECT_EQ(info.cpb_removal_delay_length, 21u);
  EXPECT_EQ(info.dpb_output_delay_length, 22u);
  EXPECT_EQ(info.time_offset_length, 22u);
  EXPECT_EQ(info.max_num_reorder_frames, 3);

  // A reused record does not keep the fields of an earlier SPS.
  EXPECT_TRUE(ParseAvcSps(BuildAvcSps({}).data(), static_cast<uint32_t>(BuildAvcSps({}).size()), info));
  EXPECT_EQ(info.max_num_reorder_frames, -1);
  EXPECT_EQ(info.cpb_removal_delay_length, 0u);
}

TEST(AvcSps, EscapedPayloadParsesLikeUnescaped) {
  AvcSpsFields fields;
  fields.vui = true;
  fields.timing = true;
  fields.num_units_in_tick = 1;  // 31 zero bits
  fields.time_scale = 50;
  const auto raw = BuildAvcSps(fields);
  const auto escaped = test::Escape(raw, 1);
  ASSERT_NE(raw, escaped);
  ASSERT_FALSE(HasNoEmulationPrevention(escaped.data(), static_cast<uint32_t>(escaped.size())));
  const AvcSpsInfo a = Parse(raw);
  const AvcSpsInfo b = Parse(escaped);
  EXPECT_EQ(b.num_units_in_tick, 1u);
  EXPECT_EQ(b.time_scale, 50u);
  ExpectSame(a, b);
}

TEST(AvcSps, Refusals) {
  struct Case {
    const char* name;
    AvcSpsFields fields;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change) {
    AvcSpsFields f;
    change(f);
    cases.push_back({name, f});
  };
  add("POC cycle above 1024", [](AvcSpsFields& f) { f.poc_type = 1, f.poc_cycle = 1025; });
  add("cpb count above 1024", [](AvcSpsFields& f) { f.vui = true, f.nal_hrd = test::AvcHrd{1025}; });
  add("width wraps 32 bits", [](AvcSpsFields& f) { f.width_mbs_minus1 = 0x0FFFFFFF; });
  add("width 65536", [](AvcSpsFields& f) { f.width_mbs_minus1 = 4095; });
  add("height above 65535", [](AvcSpsFields& f) { f.frame_mbs_only = false, f.height_units_minus1 = 2048; });
  add("crop equals width", [](AvcSpsFields& f) { f.cropping = true, f.crop[0] = 960, f.crop[1] = 0; });
  add("crop exceeds width", [](AvcSpsFields& f) { f.cropping = true, f.crop[0] = 0x7FFFFFFF, f.crop[1] = 0x7FFFFFFF; });
  add("crop exceeds height", [](AvcSpsFields& f) { f.cropping = true, f.crop[3] = 544; });
  for (const Case& c : cases) {
    bool ok = true;
    Parse(BuildAvcSps(c.fields), &ok);
    EXPECT_FALSE(ok) << c.name;
  }
  // The widest accepted: 4096 macroblocks less one 2-pixel crop unit.
  AvcSpsFields widest;
  widest.width_mbs_minus1 = 4095;
  widest.cropping = true;
  widest.crop[1] = 1;
  EXPECT_EQ(Parse(BuildAvcSps(widest)).width, 65534u);
}

std::vector<uint8_t> AvcC(const std::vector<std::vector<uint8_t>>& sps_list) {
  std::vector<uint8_t> record = {1, 0x64, 0, 0x28, 0xFF, static_cast<uint8_t>(0xE0 | sps_list.size())};
  for (const auto& sps : sps_list) {
    record.push_back(static_cast<uint8_t>(sps.size() >> 8));
    record.push_back(static_cast<uint8_t>(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
  }
  record.push_back(0);  // no PPS
  return record;
}

TEST(AvcDecoderConfig, MaximaAndFirstSps) {
  AvcSpsFields small;  // 1920x1088 without VUI
  AvcSpsFields large;
  large.width_mbs_minus1 = 239;
  large.height_units_minus1 = 59;  // 3840x960
  large.vui = true;
  large.restriction = true;
  large.max_num_reorder_frames = 1;
  AvcSpsFields tall;
  tall.width_mbs_minus1 = 9;
  tall.height_units_minus1 = 199;  // 160x3200
  const auto record = AvcC({BuildAvcSps(small), BuildAvcSps(large), BuildAvcSps(tall)});
  uint32_t width = 7, height = 7;
  AvcSpsInfo first;
  ASSERT_TRUE(ParseAvcDecoderConfig(record.data(), static_cast<uint32_t>(record.size()), width, height, &first));
  EXPECT_EQ(width, 3840u);
  EXPECT_EQ(height, 3200u);
  EXPECT_EQ(first.width, 1920u);
  EXPECT_EQ(first.max_num_reorder_frames, -1);

  // An SPS that does not parse counts for nothing; the info stays untouched.
  AvcSpsFields bad;
  bad.width_mbs_minus1 = 0x0FFFFFFF;
  const auto with_bad = AvcC({BuildAvcSps(bad), BuildAvcSps(small)});
  AvcSpsInfo untouched;
  untouched.width = 12345;
  ASSERT_TRUE(ParseAvcDecoderConfig(with_bad.data(), static_cast<uint32_t>(with_bad.size()), width, height, &untouched));
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(untouched.width, 12345u);

  // No SPS at all.
  const auto empty = AvcC({});
  ASSERT_TRUE(ParseAvcDecoderConfig(empty.data(), static_cast<uint32_t>(empty.size()), width, height));
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(height, 0u);
}

TEST(AvcDecoderConfig, WrongSizesAreLogged) {
  test::MainLog log;
  const auto record = AvcC({BuildAvcSps({})});
  uint32_t width, height;
  // Too short for the header.
  std::vector<uint8_t> five(record.begin(), record.begin() + 5);
  EXPECT_FALSE(ParseAvcDecoderConfig(five.data(), 5, width, height));
  // The SPS length field cut, then the SPS body cut (n counts from byte 5).
  std::vector<uint8_t> seven(record.begin(), record.begin() + 7);
  EXPECT_FALSE(ParseAvcDecoderConfig(seven.data(), 7, width, height));
  std::vector<uint8_t> cut(record.begin(), record.begin() + 12);
  EXPECT_FALSE(ParseAvcDecoderConfig(cut.data(), 12, width, height));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[VM] wrong message size 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[VM] wrong message size 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[VM] wrong message size 7\n"), std::string::npos) << text;
}

std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& data, uint32_t max, bool* ok = nullptr) {
  NalUnitList units;
  const bool split = SplitAnnexB(data.data(), static_cast<uint32_t>(data.size()), units, max);
  if (ok != nullptr) *ok = split;
  std::vector<std::vector<uint8_t>> out;
  for (const NalUnitBuffer& u : units) out.emplace_back(u.Data(), u.Data() + u.Size());
  return out;
}

TEST(AnnexB, Split) {
  using V = std::vector<std::vector<uint8_t>>;
  bool ok = false;
  // The zero of a four-byte start code stays out of the unit before it; the
  // last unit keeps its trailing zeros.
  const std::vector<uint8_t> two = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0};
  EXPECT_EQ(Split(two, 10, &ok), (V{{0x67, 0xAA}, {0x68, 0xBB, 0, 0}}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(Split({0, 0, 1, 0x67, 0, 0, 1, 0x68}, 10), (V{{0x67}, {0x68}}));
  // Maximum reached: the first unit stays appended.
  EXPECT_EQ(Split(two, 1, &ok), (V{{0x67, 0xAA}}));
  EXPECT_FALSE(ok);
  // Bytes before the first start code are ignored; none at all is no unit.
  EXPECT_EQ(Split({0x11, 0x22, 0, 0, 1, 0x65, 0x01}, 10), (V{{0x65, 0x01}}));
  EXPECT_EQ(Split({0x11, 0x22, 0x33}, 10, &ok), V{});
  EXPECT_TRUE(ok);
  EXPECT_EQ(Split({0x11}, 10, &ok), V{});
  EXPECT_TRUE(ok);
  // A start code at the very end opens nothing; zeros only between start
  // codes make no unit.
  EXPECT_EQ(Split({0, 0, 1, 0x09, 0xF0, 0, 0, 1}, 10), (V{{0x09, 0xF0}}));
  EXPECT_EQ(Split({0, 0, 1, 0x09, 0, 0, 0, 0, 1, 0x41}, 10), (V{{0x09}, {0x41}}));
  EXPECT_EQ(Split({0, 0, 1, 0x09, 0, 0, 0, 0, 0, 1, 0x41}, 1, &ok), (V{{0x09}}));
  EXPECT_FALSE(ok);
  // Empty data fails.
  NalUnitList units;
  EXPECT_FALSE(SplitAnnexB(nullptr, 0, units, 10));
}

TEST(AnnexB, EmulationPrevention) {
  struct Case {
    std::vector<uint8_t> in;
    bool clean;
    std::vector<uint8_t> out;
  } cases[] = {
      {{}, true, {}},
      {{0, 0}, true, {0, 0}},
      {{0, 0, 3}, false, {0, 0}},
      {{0, 0, 3, 0, 0, 3}, false, {0, 0, 0, 0}},
      {{0, 0, 3, 3}, false, {0, 0, 3}},
      {{0, 0, 0, 3, 1}, false, {0, 0, 0, 1}},
      {{1, 0, 0, 3, 0, 0, 2, 0, 0, 3}, false, {1, 0, 0, 0, 0, 2, 0, 0}},
      {{0, 0, 1, 0, 3, 0, 0}, true, {0, 0, 1, 0, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasNoEmulationPrevention(c.in.data(), static_cast<uint32_t>(c.in.size())), c.clean);
    SocketBuffer buffer(16, 16);
    ASSERT_TRUE(buffer.Append(c.in.data(), c.in.size()));
    StripEmulationPrevention(buffer);
    EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size()), c.out);
  }
}

}  // namespace

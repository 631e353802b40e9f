// The H.265 syntax parser against libx265 streams of the kinds the encoder
// writes, with ffmpeg's trace_headers reading of the same bytes as the
// oracle: parameter set fields, each slice segment header's exact size and
// the coded size ffprobe reports.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "formats/hevc_syntax_parser.h"
#include "formats/media_fixtures.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

int64_t Field(const std::vector<test::TraceEntry>& header, const std::string& name, int64_t absent = 0) {
  int64_t value = absent;
  for (const auto& entry : header) {
    if (entry.name == name) value = entry.value;
  }
  return value;
}

struct Fixture {
  std::string name;
  std::string pix_fmt;
  std::string params;  // after log-level=error
  int frames;
};

// Test names show the kind only.
void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

class HevcSyntaxFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(HevcSyntaxFixtures, MatchTheTrace) {
  test::MainLog log(kLogInfo);
  const Fixture& fixture = GetParam();
  test::TempDir dir;
  // Four rows of 64x64 blocks: room for four slices and wavefront entry
  // points, still quick to encode.
  std::vector<std::string> arguments = test::SplitArguments(
      "-f lavfi -i testsrc=size=320x256:rate=25 -frames:v " + std::to_string(fixture.frames) +
      " -c:v libx265 -pix_fmt " + fixture.pix_fmt);
  // x265's parameters go as one word, the escaped colon of sar=4\:3 included.
  arguments.insert(arguments.end(),
                   {"-x265-params", "log-level=error" + (fixture.params.empty() ? "" : ":" + fixture.params)});
  const Bytes stream = test::MakeFixtureWithFfmpeg(dir, arguments, "clip.hevc");
  const std::string path = dir.File("clip.hevc");
  const auto sps_trace = test::TraceHeaderEntries(path, "Sequence Parameter Set");
  const auto pps_trace = test::TraceHeaderEntries(path, "Picture Parameter Set");
  const auto slice_trace = test::TraceHeaderEntries(path, "Slice Segment Header");
  ASSERT_FALSE(sps_trace.empty());
  ASSERT_FALSE(pps_trace.empty());

  HevcSyntaxParser parser;
  size_t slices = 0;
  std::set<int> types, slice_types;
  int64_t entry_points = 0, later_segments = 0, own_sets = 0;
  for (const Bytes& unit : test::AnnexBUnits(stream)) {
    NalUnit nalu;
    ASSERT_TRUE(nalu.Parse(NalUnitCodec::H265, unit.data(), unit.size()));
    int32_t id = -1;
    if (nalu.type() == 33) {
      ASSERT_EQ(parser.ReadSeqParameterSet(nalu, &id), SyntaxParseStatus::Ok) << log.Text();
    } else if (nalu.type() == 34) {
      ASSERT_EQ(parser.ReadPicParameterSet(nalu, &id), SyntaxParseStatus::Ok) << log.Text();
    } else if (nalu.is_vcl_unit()) {
      ASSERT_LT(slices, slice_trace.size());
      const auto& traced = slice_trace[slices++];
      HevcSliceSegmentHeader header;
      ASSERT_EQ(parser.ReadSliceSegmentHeader(nalu, &header), SyntaxParseStatus::Ok) << "slice " << slices;
      EXPECT_EQ(header.header_bit_size, test::TracedSliceSegmentHeaderBits(unit, traced)) << "slice " << slices;
      EXPECT_EQ(header.header_bit_size % 8, 0);
      EXPECT_EQ(header.slice_type, Field(traced, "slice_type"));
      EXPECT_EQ(header.segment_address, Field(traced, "slice_segment_address"));
      EXPECT_EQ(header.num_entry_point_offsets, Field(traced, "num_entry_point_offsets"));
      EXPECT_EQ(header.slice_qp_delta, Field(traced, "slice_qp_delta"));
      types.insert(nalu.type());
      slice_types.insert(header.slice_type);
      entry_points += header.num_entry_point_offsets;
      later_segments += header.first_slice_segment_in_pic_flag ? 0 : 1;
      if (!header.short_term_ref_pic_set_sps_flag && header.st_ref_pic_set.num_delta_pocs > 0) {
        ++own_sets;
        if (Field(traced, "num_negative_pics", -1) >= 0) {  // explicit (not predicted)
          EXPECT_EQ(header.st_ref_pic_set.num_negative_pics, Field(traced, "num_negative_pics"));
          EXPECT_EQ(header.st_ref_pic_set.num_positive_pics, Field(traced, "num_positive_pics"));
        }
      }
    }
  }
  EXPECT_EQ(slices, slice_trace.size());
  EXPECT_GE(slices, static_cast<size_t>(fixture.frames));

  const auto& st = sps_trace.back();
  const HevcSeqParamSet* sps = parser.GetSps(static_cast<int32_t>(Field(st, "sps_seq_parameter_set_id")));
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->general_profile_tier_level_data[0] & 0x1F, Field(st, "general_profile_idc"));
  EXPECT_EQ(sps->general_profile_tier_level_data[11], Field(st, "general_level_idc"));
  EXPECT_EQ(sps->chroma_format_idc, Field(st, "chroma_format_idc"));
  EXPECT_EQ(sps->pic_width_in_luma_samples, Field(st, "pic_width_in_luma_samples"));
  EXPECT_EQ(sps->pic_height_in_luma_samples, Field(st, "pic_height_in_luma_samples"));
  EXPECT_EQ(sps->conformance_window_flag, Field(st, "conformance_window_flag") != 0);
  EXPECT_EQ(sps->conf_win_bottom_offset, Field(st, "conf_win_bottom_offset"));
  EXPECT_EQ(sps->bit_depth_luma_minus8, Field(st, "bit_depth_luma_minus8"));
  EXPECT_EQ(sps->bit_depth_chroma_minus8, Field(st, "bit_depth_chroma_minus8"));
  EXPECT_EQ(sps->log2_max_pic_order_cnt_lsb_minus4, Field(st, "log2_max_pic_order_cnt_lsb_minus4"));
  EXPECT_EQ(sps->log2_min_luma_coding_block_size_minus3, Field(st, "log2_min_luma_coding_block_size_minus3"));
  EXPECT_EQ(sps->log2_diff_max_min_luma_coding_block_size, Field(st, "log2_diff_max_min_luma_coding_block_size"));
  EXPECT_EQ(sps->scaling_list_enabled_flag, Field(st, "scaling_list_enabled_flag") != 0);
  EXPECT_EQ(sps->sample_adaptive_offset_enabled_flag, Field(st, "sample_adaptive_offset_enabled_flag") != 0);
  EXPECT_EQ(sps->num_short_term_ref_pic_sets, Field(st, "num_short_term_ref_pic_sets"));
  EXPECT_EQ(sps->long_term_ref_pic_present_flag, Field(st, "long_term_ref_pics_present_flag") != 0);
  EXPECT_EQ(sps->temporal_mvp_enabled_flag, Field(st, "sps_temporal_mvp_enabled_flag") != 0);
  EXPECT_EQ(sps->vui.aspect_ratio_idc, Field(st, "aspect_ratio_idc"));
  EXPECT_EQ(sps->vui.transfer_characteristics, Field(st, "transfer_characteristics"));
  EXPECT_EQ(sps->vui.min_spatial_segmentation_idc, Field(st, "min_spatial_segmentation_idc"));

  const auto& pt = pps_trace.back();
  const HevcPicParamSet* pps = parser.GetPps(static_cast<int32_t>(Field(pt, "pps_pic_parameter_set_id")));
  ASSERT_NE(pps, nullptr);
  EXPECT_EQ(pps->seq_parameter_set_id, Field(pt, "pps_seq_parameter_set_id"));
  EXPECT_EQ(pps->num_extra_slice_header_bits, Field(pt, "num_extra_slice_header_bits"));
  EXPECT_EQ(pps->cabac_init_present_flag, Field(pt, "cabac_init_present_flag") != 0);
  EXPECT_EQ(pps->num_ref_idx_l0_default_active_minus1, Field(pt, "num_ref_idx_l0_default_active_minus1"));
  EXPECT_EQ(pps->num_ref_idx_l1_default_active_minus1, Field(pt, "num_ref_idx_l1_default_active_minus1"));
  EXPECT_EQ(pps->init_qp_minus26, Field(pt, "init_qp_minus26"));
  EXPECT_EQ(pps->transform_skip_enabled_flag, Field(pt, "transform_skip_enabled_flag") != 0);
  EXPECT_EQ(pps->cb_qp_offset, Field(pt, "pps_cb_qp_offset"));
  EXPECT_EQ(pps->weighted_pred_flag, Field(pt, "weighted_pred_flag") != 0);
  EXPECT_EQ(pps->weighted_bipred_flag, Field(pt, "weighted_bipred_flag") != 0);
  EXPECT_EQ(pps->transquant_bypass_enabled_flag, Field(pt, "transquant_bypass_enabled_flag") != 0);
  EXPECT_EQ(pps->entropy_coding_sync_enabled_flag, Field(pt, "entropy_coding_sync_enabled_flag") != 0);
  EXPECT_EQ(pps->loop_filter_across_slices_enabled_flag,
            Field(pt, "pps_loop_filter_across_slices_enabled_flag") != 0);
  EXPECT_EQ(pps->deblocking_filter_control_present_flag, Field(pt, "deblocking_filter_control_present_flag") != 0);
  EXPECT_EQ(pps->lists_modification_present_flag, Field(pt, "lists_modification_present_flag") != 0);
  EXPECT_EQ(pps->slice_segment_header_extension_present_flag,
            Field(pt, "slice_segment_header_extension_present_flag") != 0);
  EXPECT_EQ(pps->chroma_qp_offset_list_enabled_flag, Field(pt, "chroma_qp_offset_list_enabled_flag") != 0);

  int32_t w = 0, h = 0, pw = 0, ph = 0;
  ASSERT_TRUE(GetHevcCodedSize(*sps, &w, &h, &pw, &ph));
  const auto probed = test::Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + test::Quote(path));
  EXPECT_EQ(probed.output, std::to_string(w) + "," + std::to_string(h) + "\n");

  // What each kind is there to cover is really in the stream.
  const std::string& name = fixture.name;
  if (name == "defaults") {
    EXPECT_TRUE(types.count(19) || types.count(20));
    EXPECT_TRUE(types.count(1));
    EXPECT_TRUE(sps->sample_adaptive_offset_enabled_flag);
    EXPECT_TRUE(pps->entropy_coding_sync_enabled_flag);
    EXPECT_GT(entry_points, 0);
  }
  if (name == "slices_b_weighted") {
    EXPECT_GT(later_segments, 0);
    EXPECT_TRUE(slice_types.count(0));  // B
    EXPECT_TRUE(pps->weighted_pred_flag && pps->weighted_bipred_flag);
    EXPECT_GT(own_sets, 0);  // reference sets written in the slices
  }
  if (name == "no_wpp") {
    EXPECT_FALSE(pps->entropy_coding_sync_enabled_flag);
    EXPECT_EQ(entry_points, 0);
  }
  if (name == "scaling_list") {
    EXPECT_FALSE(sps->sample_adaptive_offset_enabled_flag);
    EXPECT_TRUE(sps->scaling_list_enabled_flag);
  }
  if (name == "open_gop") {
    EXPECT_TRUE(types.count(21));  // CRA
  }
  if (name == "lossless") {
    EXPECT_TRUE(pps->transquant_bypass_enabled_flag);
  }
  if (name == "hrd_sar") {
    EXPECT_EQ(sps->vui.aspect_ratio_idc, 14);
    EXPECT_EQ(pw, 4);
    EXPECT_EQ(ph, 3);
    EXPECT_NE(Field(st, "nal_hrd_parameters_present_flag"), 0);
  }
  if (name == "main10") {
    EXPECT_EQ(sps->bit_depth_luma_minus8, 2);
  }
  if (name == "rext422_tskip") {
    EXPECT_EQ(sps->chroma_format_idc, 2);
    EXPECT_TRUE(pps->transform_skip_enabled_flag);
  }
  if (name == "rext444_tskip") {
    EXPECT_EQ(sps->chroma_format_idc, 3);
    EXPECT_TRUE(pps->transform_skip_enabled_flag);
  }
}

INSTANTIATE_TEST_SUITE_P(
    X265, HevcSyntaxFixtures,
    ::testing::Values(Fixture{"defaults", "yuv420p", "", 4},
                      Fixture{"slices_b_weighted", "yuv420p", "slices=4:bframes=3:ref=4:weightp=1:weightb=1", 8},
                      Fixture{"no_wpp", "yuv420p", "wpp=0", 3},
                      Fixture{"scaling_list", "yuv420p", "sao=0:scaling-list=default", 3},
                      Fixture{"open_gop", "yuv420p", "open-gop=1:keyint=10", 12},
                      Fixture{"lossless", "yuv420p", "lossless=1", 3},
                      Fixture{"hrd_sar", "yuv420p", "hrd=1:vbv-bufsize=500:vbv-maxrate=500:bitrate=500:sar=4\\:3", 3},
                      Fixture{"main10", "yuv420p10le", "", 3},
                      Fixture{"rext422_tskip", "yuv422p10le", "tskip=1", 3},
                      Fixture{"rext444_tskip", "yuv444p", "tskip=1", 3}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

}  // namespace

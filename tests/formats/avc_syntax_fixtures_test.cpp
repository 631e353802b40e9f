// The H.264 syntax parser against libx264 streams of every kind the
// encoder writes, with ffmpeg's trace_headers reading of the same bytes as
// the oracle: parameter set fields, each slice header's exact size, the
// recovery point SEI and the coded size ffprobe reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/avc_syntax_parser.h"
#include "formats/media_fixtures.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Annex B units, split here independently of the reader under test.
std::vector<Bytes> SplitUnits(const Bytes& stream) {
  std::vector<Bytes> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;
        units.emplace_back(stream.begin() + start, stream.begin() + end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) units.emplace_back(stream.begin() + start, stream.end());
  return units;
}

int64_t Field(const std::vector<test::TraceEntry>& header, const std::string& name, int64_t absent = 0) {
  int64_t value = absent;
  for (const auto& entry : header) {
    if (entry.name == name) value = entry.value;
  }
  return value;
}

// The scaling lists a trace's delta_scale values make, for the present
// flags of a PPS (nullptr entries: list absent).
std::vector<std::vector<int32_t>> ListsFromTrace(const std::vector<test::TraceEntry>& header, const char* flag_name) {
  std::vector<std::vector<int32_t>> lists;
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string flag = std::string(flag_name) + "[" + std::to_string(i) + "]";
    bool present = false, seen = false;
    for (; at < header.size(); ++at) {
      if (header[at].name == flag) {
        present = header[at].value != 0;
        seen = true;
        ++at;
        break;
      }
    }
    if (!seen) break;
    std::vector<int32_t> list;
    if (present) {
      const int n = i < 6 ? 16 : 64;
      int32_t last = 8, next = 8;
      for (int j = 0; j < n; ++j) {
        if (next != 0) {
          while (at < header.size() && header[at].name.rfind("delta_scale", 0) != 0) ++at;
          next = (last + static_cast<int32_t>(header[at++].value) + 256) % 256;
        }
        list.push_back(next == 0 ? last : next);
        last = list.back();
      }
    }
    lists.push_back(list);
  }
  return lists;
}

struct Fixture {
  std::string name;
  std::string arguments;
  int frames;
};

class AvcSyntaxFixtures : public ::testing::TestWithParam<Fixture> {};

TEST_P(AvcSyntaxFixtures, MatchTheTrace) {
  test::MainLog log(kLogInfo);
  const Fixture& fixture = GetParam();
  test::TempDir dir;
  const Bytes stream = test::MakeFixtureWithFfmpeg(
      dir,
      "-f lavfi -i testsrc=size=200x120:rate=25 -frames:v " + std::to_string(fixture.frames) + " -c:v libx264 " +
          fixture.arguments,
      "clip.h264");
  const std::string path = dir.File("clip.h264");
  const auto sps_trace = test::TraceHeaderEntries(path, "Sequence Parameter Set");
  const auto pps_trace = test::TraceHeaderEntries(path, "Picture Parameter Set");
  const auto slice_trace = test::TraceHeaderEntries(path, "Slice Header");
  const auto recovery_trace = test::TraceHeaderEntries(path, "Recovery Point");
  ASSERT_FALSE(sps_trace.empty());
  ASSERT_FALSE(pps_trace.empty());

  AvcSyntaxParser parser;
  size_t slices = 0;
  std::vector<int32_t> recovery_counts;
  for (const Bytes& unit : SplitUnits(stream)) {
    NalUnit nalu;
    ASSERT_TRUE(nalu.Parse(NalUnitCodec::H264, unit.data(), unit.size()));
    int32_t id = -1;
    if (nalu.type() == 7) {
      ASSERT_EQ(parser.ReadSeqParameterSet(nalu, &id), SyntaxParseStatus::Ok);
    } else if (nalu.type() == 8) {
      ASSERT_EQ(parser.ReadPicParameterSet(nalu, &id), SyntaxParseStatus::Ok);
    } else if (nalu.type() == 6) {
      AvcSeiMessage message;
      ASSERT_EQ(parser.ReadSeiMessage(nalu, &message), SyntaxParseStatus::Ok);
      if (message.payload_type == 6) recovery_counts.push_back(message.recovery_frame_cnt);
    } else if (nalu.is_coded_slice()) {
      ASSERT_LT(slices, slice_trace.size());
      const auto& traced = slice_trace[slices++];
      AvcSliceHeader header;
      ASSERT_EQ(parser.ReadSliceHeader(nalu, &header), SyntaxParseStatus::Ok) << "slice " << slices;
      EXPECT_EQ(header.header_bit_size, static_cast<uint64_t>(test::TracedSliceHeaderBits(unit, traced)))
          << "slice " << slices;
      EXPECT_EQ(header.slice_type, Field(traced, "slice_type"));
      EXPECT_EQ(header.frame_num, Field(traced, "frame_num"));
    }
  }
  EXPECT_EQ(slices, slice_trace.size());
  EXPECT_GE(slices, static_cast<size_t>(fixture.frames));

  const auto& st = sps_trace.back();
  const AvcSeqParamSet* sps = parser.GetSps(static_cast<int32_t>(Field(st, "seq_parameter_set_id")));
  ASSERT_NE(sps, nullptr);
  EXPECT_EQ(sps->profile_idc, Field(st, "profile_idc"));
  EXPECT_EQ(sps->chroma_format_idc, Field(st, "chroma_format_idc", 1));
  EXPECT_EQ(sps->bit_depth_luma_minus8, Field(st, "bit_depth_luma_minus8"));
  EXPECT_EQ(sps->log2_max_frame_num_minus4, Field(st, "log2_max_frame_num_minus4"));
  EXPECT_EQ(sps->pic_order_cnt_type, Field(st, "pic_order_cnt_type"));
  EXPECT_EQ(sps->log2_max_pic_order_cnt_lsb_minus4, Field(st, "log2_max_pic_order_cnt_lsb_minus4"));
  EXPECT_EQ(sps->pic_width_in_mbs_minus1, Field(st, "pic_width_in_mbs_minus1"));
  EXPECT_EQ(sps->pic_height_in_map_units_minus1, Field(st, "pic_height_in_map_units_minus1"));
  EXPECT_EQ(sps->frame_mbs_only_flag, Field(st, "frame_mbs_only_flag") != 0);
  EXPECT_EQ(sps->mb_adaptive_frame_field_flag, Field(st, "mb_adaptive_frame_field_flag") != 0);
  EXPECT_EQ(sps->frame_crop_right_offset, Field(st, "frame_crop_right_offset"));
  EXPECT_EQ(sps->frame_crop_bottom_offset, Field(st, "frame_crop_bottom_offset"));
  EXPECT_EQ(sps->transfer_characteristics, Field(st, "transfer_characteristics"));
  EXPECT_EQ(sps->max_num_reorder_frames, Field(st, "max_num_reorder_frames"));
  EXPECT_EQ(sps->max_dec_frame_buffering, Field(st, "max_dec_frame_buffering"));
  if (Field(st, "aspect_ratio_idc") == 255) {
    EXPECT_EQ(sps->sar_width, Field(st, "sar_width"));
    EXPECT_EQ(sps->sar_height, Field(st, "sar_height"));
  }

  const auto& pt = pps_trace.back();
  const AvcPicParamSet* pps = parser.GetPps(static_cast<int32_t>(Field(pt, "pic_parameter_set_id")));
  ASSERT_NE(pps, nullptr);
  EXPECT_EQ(pps->entropy_coding_mode_flag, Field(pt, "entropy_coding_mode_flag") != 0);
  EXPECT_EQ(pps->weighted_pred_flag, Field(pt, "weighted_pred_flag") != 0);
  EXPECT_EQ(pps->weighted_bipred_idc, Field(pt, "weighted_bipred_idc"));
  EXPECT_EQ(pps->transform_8x8_mode_flag, Field(pt, "transform_8x8_mode_flag") != 0);
  EXPECT_EQ(pps->num_ref_idx_l0_default_active_minus1, Field(pt, "num_ref_idx_l0_default_active_minus1"));
  EXPECT_EQ(pps->pic_init_qp_minus26, Field(pt, "pic_init_qp_minus26"));
  EXPECT_EQ(pps->second_chroma_qp_index_offset,
            Field(pt, "second_chroma_qp_index_offset", Field(pt, "chroma_qp_index_offset")));
  EXPECT_EQ(pps->pic_scaling_matrix_present_flag, Field(pt, "pic_scaling_matrix_present_flag") != 0);
  if (pps->pic_scaling_matrix_present_flag) {
    const auto lists = ListsFromTrace(pt, "pic_scaling_list_present_flag");
    for (size_t i = 0; i < lists.size(); ++i) {
      if (lists[i].empty()) continue;  // fall-back rules: the crafted tests
      const int32_t* ours = i < 6 ? pps->scaling_list4x4[i] : pps->scaling_list8x8[i - 6];
      EXPECT_EQ(std::vector<int32_t>(ours, ours + lists[i].size()), lists[i]) << "list " << i;
    }
    if (lists[0].empty()) {
      EXPECT_EQ(pps->scaling_list4x4[0][15], 42);  // Default_4x4_Intra
    }
  }

  std::vector<int32_t> traced_counts;
  for (const auto& r : recovery_trace) traced_counts.push_back(static_cast<int32_t>(Field(r, "recovery_frame_cnt")));
  EXPECT_EQ(recovery_counts, traced_counts);

  int32_t w = 0, h = 0, pw = 0, ph = 0;
  ASSERT_TRUE(GetAvcCodedSize(*sps, &w, &h, &pw, &ph));
  const auto probed = test::Shell("ffprobe -v error -show_entries stream=width,height,sample_aspect_ratio -of csv=p=0 " +
                                  test::Quote(path));
  std::string expected = std::to_string(w) + "," + std::to_string(h) + ",";
  EXPECT_EQ(probed.output.substr(0, expected.size()), expected) << probed.output;
  if (fixture.name == "hrd") {
    EXPECT_EQ(pw, 4);
    EXPECT_EQ(ph, 3);
    EXPECT_EQ(sps->transfer_characteristics, 1);
    EXPECT_NE(Field(st, "nal_hrd_parameters_present_flag"), 0);
  }
  if (fixture.name == "open_gop") {
    EXPECT_FALSE(recovery_counts.empty());
  }
  if (fixture.name == "custom_matrix") {
    ASSERT_FALSE(ListsFromTrace(pt, "pic_scaling_list_present_flag").empty());
    EXPECT_FALSE(ListsFromTrace(pt, "pic_scaling_list_present_flag")[0].empty());
    EXPECT_EQ(pps->scaling_list4x4[0][1], 12);
  }
  if (fixture.name == "weighted") {
    EXPECT_TRUE(pps->weighted_pred_flag);
  }
  if (fixture.name == "mbaff") {
    EXPECT_FALSE(sps->frame_mbs_only_flag);
  }
  if (fixture.name == "yuv444") {
    EXPECT_EQ(sps->profile_idc, 244);
  }
  if (fixture.name == "high10") {
    EXPECT_EQ(sps->bit_depth_luma_minus8, 2);
  }
}

std::string CustomMatrix() {
  // A 4x4 intra luma matrix with uneven steps: delta_scale values of both
  // signs.
  return "cqm4iy=6,12,18,24,9,15,21,27,40,33,26,19,60,1,255,7";
}

INSTANTIATE_TEST_SUITE_P(
    X264, AvcSyntaxFixtures,
    ::testing::Values(
        Fixture{"baseline", "-pix_fmt yuv420p -profile:v baseline", 3},
        Fixture{"main", "-pix_fmt yuv420p -profile:v main", 3},
        Fixture{"jvt", "-pix_fmt yuv420p -profile:v high -x264-params cqm=jvt", 3},
        Fixture{"custom_matrix", "-pix_fmt yuv420p -profile:v high -x264-params " + CustomMatrix(), 3},
        Fixture{"weighted", "-pix_fmt yuv420p -x264-params slices=4:weightp=2:bframes=3", 8},
        Fixture{"mbaff", "-pix_fmt yuv420p -x264-params interlaced=1", 4},
        Fixture{"open_gop", "-pix_fmt yuv420p -x264-params open-gop=1:keyint=10", 24},
        Fixture{"yuv444", "-pix_fmt yuv444p", 3},
        Fixture{"high10", "-pix_fmt yuv420p10le", 3},
        Fixture{"hrd",
                "-pix_fmt yuv420p -vf setsar=4/3 -x264-params nal-hrd=cbr:vbv-bufsize=500:vbv-maxrate=500:"
                "bitrate=500:sar=4/3:colorprim=bt709:transfer=bt709:colormatrix=bt709",
                3}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

}  // namespace

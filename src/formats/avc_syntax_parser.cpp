#include "formats/avc_syntax_parser.h"

#include <cstddef>
#include <cstring>

#include "formats/rbsp_bit_reader.h"

namespace {

// ---- Messages ----
// Texts are built only when debug lines are written: a hostile stream makes
// every unit fail.

SyntaxParseStatus EosError(const char* target) {
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "Error in stream: unexpected EOS while trying to read &" << target;
  }
  return SyntaxParseStatus::Malformed;
}

SyntaxParseStatus ReadError(const char* target) {
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "Error in stream: invalid value while trying to read &" << target;
  }
  return SyntaxParseStatus::Malformed;
}

SyntaxParseStatus ExpectError(const char* condition) {
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "Error in stream: invalid value, expected " << condition;
  }
  return SyntaxParseStatus::Malformed;
}

SyntaxParseStatus RangeError(const char* expr, int64_t min, int64_t max, int64_t value) {
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "Error in stream: invalid value, expected " << expr << " to be"
                                               << " in range [" << min << ":" << max << "]"
                                               << " found " << value << " instead";
  }
  return SyntaxParseStatus::Malformed;
}

SyntaxParseStatus NotSupported(std::atomic<bool>& reported, const char* text) {
  if (FirstReport(reported)) ParserLogMessage(ParserLogMessage::kError) << text;
  return SyntaxParseStatus::Unsupported;
}

void DebugText(const char* text) {
  if (ParserDebugEnabled()) ParserLogMessage(ParserLogMessage::kDebug) << text;
}

// One flag per place that reports something as not supported.
std::atomic<bool> g_slice_groups_reported{false};
std::atomic<bool> g_colour_planes_reported{false};
std::atomic<bool> g_field_pictures_reported{false};
std::atomic<bool> g_marking_reported{false};

// Read helpers: they return from the calling function on failure.
#define AVC_READ_BITS(n, dst, target)                   \
  do {                                                  \
    int32_t value_;                                     \
    if (!br.ReadBits((n), &value_)) return EosError(target); \
    (dst) = value_;                                     \
  } while (0)
#define AVC_READ_FLAG(dst, target)                      \
  do {                                                  \
    int32_t value_;                                     \
    if (!br.ReadBits(1, &value_)) return EosError(target); \
    (dst) = value_ != 0;                                \
  } while (0)
#define AVC_READ_UE(dst, target)                        \
  do {                                                  \
    int32_t value_;                                     \
    if (!br.ReadUE(&value_)) return ReadError(target);  \
    (dst) = value_;                                     \
  } while (0)
#define AVC_READ_SE(dst, target)                        \
  do {                                                  \
    int32_t value_;                                     \
    if (!br.ReadSE(&value_)) return ReadError(target);  \
    (dst) = value_;                                     \
  } while (0)
#define AVC_EXPECT(condition, text) \
  do {                              \
    if (!(condition)) return ExpectError(text); \
  } while (0)
#define AVC_EXPECT_RANGE(value, min, max, expr)                              \
  do {                                                                       \
    if ((value) < (min) || (value) > (max)) return RangeError(expr, (min), (max), (value)); \
  } while (0)
#define AVC_TRY(call)                                   \
  do {                                                  \
    const SyntaxParseStatus status_ = (call);           \
    if (status_ != SyntaxParseStatus::Ok) return status_; \
  } while (0)

// ---- Constant tables ----

constexpr int32_t kDefault4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr int32_t kDefault4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
constexpr int32_t kDefault8x8Intra[64] = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr int32_t kDefault8x8Inter[64] = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// Sample aspect ratios by aspect_ratio_idc 0 to 16 (0: unspecified).
constexpr int32_t kAspectRatios[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                          {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                          {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// ---- Scaling lists ----

template <int N>
SyntaxParseStatus ReadScalingList(RbspBitReader& br, int32_t (&list)[N], bool* use_default) {
  int32_t last = 8, next = 8;
  *use_default = false;
  for (int j = 0; j < N; ++j) {
    if (next != 0) {
      int32_t delta_scale;
      AVC_READ_SE(delta_scale, "delta_scale");
      AVC_EXPECT_RANGE(delta_scale, -128, 127, "delta_scale");
      next = (last + delta_scale + 256) % 256;
      if (j == 0 && next == 0) {
        *use_default = true;
        return SyntaxParseStatus::Ok;
      }
    }
    list[j] = next == 0 ? last : next;
    last = list[j];
  }
  return SyntaxParseStatus::Ok;
}

// Scaling lists of an SPS or a PPS. fallback4x4 / fallback8x8 give the
// lists an absent list 0 and 3 (4x4) or 0 and 1 (8x8) fall back to: the
// defaults (rule A) or the SPS's lists (rule B).
SyntaxParseStatus ReadScalingLists(RbspBitReader& br, const char* flag_target, int count8x8,
                                   const int32_t (*fallback4x4[2])[16], const int32_t (*fallback8x8[2])[64],
                                   int32_t (&lists4x4)[6][16], int32_t (&lists8x8)[6][64]) {
  for (int i = 0; i < 6; ++i) {
    bool present;
    AVC_READ_FLAG(present, flag_target);
    bool use_default = false;
    if (present) AVC_TRY(ReadScalingList(br, lists4x4[i], &use_default));
    if (use_default) {
      std::memcpy(lists4x4[i], i < 3 ? kDefault4x4Intra : kDefault4x4Inter, sizeof(lists4x4[i]));
    } else if (!present) {
      if (i == 0 || i == 3) {
        std::memcpy(lists4x4[i], *fallback4x4[i == 0 ? 0 : 1], sizeof(lists4x4[i]));
      } else {
        std::memcpy(lists4x4[i], lists4x4[i - 1], sizeof(lists4x4[i]));
      }
    }
  }
  for (int i = 0; i < count8x8; ++i) {
    bool present;
    AVC_READ_FLAG(present, flag_target);
    bool use_default = false;
    if (present) AVC_TRY(ReadScalingList(br, lists8x8[i], &use_default));
    if (use_default) {
      std::memcpy(lists8x8[i], i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter, sizeof(lists8x8[i]));
    } else if (!present) {
      if (i < 2) {
        std::memcpy(lists8x8[i], *fallback8x8[i], sizeof(lists8x8[i]));
      } else {
        std::memcpy(lists8x8[i], lists8x8[i - 2], sizeof(lists8x8[i]));
      }
    }
  }
  return SyntaxParseStatus::Ok;
}

void FillFlat(int32_t (&lists4x4)[6][16], int32_t (&lists8x8)[6][64]) {
  for (auto& list : lists4x4) {
    for (auto& entry : list) entry = 16;
  }
  for (auto& list : lists8x8) {
    for (auto& entry : list) entry = 16;
  }
}

// ---- VUI and HRD ----

SyntaxParseStatus ReadHrd(RbspBitReader& br, bool* present) {
  int32_t scratch;
  AVC_READ_FLAG(*present, "data");
  if (!*present) return SyntaxParseStatus::Ok;
  int32_t cpb_cnt_minus1;
  AVC_READ_UE(cpb_cnt_minus1, "cpb_cnt_minus1");
  AVC_EXPECT_RANGE(cpb_cnt_minus1, 0, 31, "cpb_cnt_minus1");
  AVC_READ_BITS(8, scratch, "data");  // bit_rate_scale, cpb_size_scale
  for (int32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    AVC_READ_UE(scratch, "data");  // bit_rate_value_minus1
    AVC_READ_UE(scratch, "data");  // cpb_size_value_minus1
    AVC_READ_BITS(1, scratch, "data");  // cbr_flag
  }
  // initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
  // dpb_output_delay_length_minus1, time_offset_length.
  AVC_READ_BITS(20, scratch, "data");
  (void)scratch;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadVui(RbspBitReader& br, AvcSeqParamSet& sps) {
  int32_t scratch;
  bool flag;
  AVC_READ_FLAG(flag, "aspect_ratio_info_present_flag");
  if (flag) {
    int32_t idc;
    AVC_READ_BITS(8, idc, "aspect_ratio_idc");
    if (idc == 255) {
      AVC_READ_BITS(16, sps.sar_width, "sps->sar_width");
      AVC_READ_BITS(16, sps.sar_height, "sps->sar_height");
    } else {
      AVC_EXPECT_RANGE(idc, 0, 16, "aspect_ratio_idc");
      sps.sar_width = kAspectRatios[idc][0];
      sps.sar_height = kAspectRatios[idc][1];
    }
  }
  AVC_READ_FLAG(flag, "data");  // overscan_info_present_flag
  if (flag) AVC_READ_BITS(1, scratch, "data");  // overscan_appropriate_flag
  AVC_READ_FLAG(flag, "data");  // video_signal_type_present_flag
  if (flag) {
    AVC_READ_BITS(4, scratch, "data");  // video_format, video_full_range_flag
    AVC_READ_FLAG(flag, "data");        // colour_description_present_flag
    if (flag) {
      AVC_READ_BITS(8, scratch, "data");  // colour_primaries
      AVC_READ_BITS(8, sps.transfer_characteristics, "sps->transfer_characteristics");
      AVC_READ_BITS(8, scratch, "data");  // matrix_coefficients
    }
  }
  AVC_READ_FLAG(flag, "data");  // chroma_loc_info_present_flag
  if (flag) {
    AVC_READ_UE(scratch, "data");
    AVC_READ_UE(scratch, "data");
  }
  AVC_READ_FLAG(flag, "data");  // timing_info_present_flag
  if (flag) {
    for (int i = 0; i < 4; ++i) AVC_READ_BITS(16, scratch, "data");  // num_units_in_tick, time_scale
    AVC_READ_BITS(1, scratch, "data");  // fixed_frame_rate_flag
  }
  bool nal_hrd = false, vcl_hrd = false;
  AVC_TRY(ReadHrd(br, &nal_hrd));
  AVC_TRY(ReadHrd(br, &vcl_hrd));
  if (nal_hrd || vcl_hrd) AVC_READ_BITS(1, scratch, "data");  // low_delay_hrd_flag
  AVC_READ_BITS(1, scratch, "data");  // pic_struct_present_flag
  AVC_READ_FLAG(sps.bitstream_restriction_flag, "sps->bitstream_restriction_flag");
  if (!sps.bitstream_restriction_flag) return SyntaxParseStatus::Ok;
  AVC_READ_BITS(1, scratch, "data");  // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; ++i) AVC_READ_UE(scratch, "data");
  AVC_READ_UE(sps.max_num_reorder_frames, "sps->max_num_reorder_frames");
  AVC_READ_UE(sps.max_dec_frame_buffering, "sps->max_dec_frame_buffering");
  (void)scratch;
  AVC_EXPECT(sps.max_dec_frame_buffering >= sps.max_num_ref_frames,
             "sps->max_dec_frame_buffering >= sps->max_num_ref_frames");
  AVC_EXPECT_RANGE(sps.max_num_reorder_frames, 0, sps.max_dec_frame_buffering, "sps->max_num_reorder_frames");
  return SyntaxParseStatus::Ok;
}

bool IsHighProfile(int32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
      return true;
    default:
      return false;
  }
}

SyntaxParseStatus ReadSps(RbspBitReader& br, AvcSeqParamSet& sps) {
  int32_t scratch;
  AVC_READ_BITS(8, sps.profile_idc, "sps->profile_idc");
  AVC_READ_FLAG(sps.constraint_set0_flag, "sps->constraint_set0_flag");
  AVC_READ_FLAG(sps.constraint_set1_flag, "sps->constraint_set1_flag");
  AVC_READ_FLAG(sps.constraint_set2_flag, "sps->constraint_set2_flag");
  AVC_READ_FLAG(sps.constraint_set3_flag, "sps->constraint_set3_flag");
  AVC_READ_FLAG(sps.constraint_set4_flag, "sps->constraint_set4_flag");
  AVC_READ_FLAG(sps.constraint_set5_flag, "sps->constraint_set5_flag");
  AVC_READ_BITS(2, scratch, "data");  // reserved_zero_2bits
  (void)scratch;
  AVC_READ_BITS(8, sps.level_idc, "sps->level_idc");
  AVC_READ_UE(sps.seq_parameter_set_id, "sps->seq_parameter_set_id");
  AVC_EXPECT(sps.seq_parameter_set_id < 32, "sps->seq_parameter_set_id < 32");

  if (IsHighProfile(sps.profile_idc)) {
    AVC_READ_UE(sps.chroma_format_idc, "sps->chroma_format_idc");
    AVC_EXPECT(sps.chroma_format_idc < 4, "sps->chroma_format_idc < 4");
    if (sps.chroma_format_idc == 3) {
      AVC_READ_FLAG(sps.separate_colour_plane_flag, "sps->separate_colour_plane_flag");
    }
    AVC_READ_UE(sps.bit_depth_luma_minus8, "sps->bit_depth_luma_minus8");
    AVC_EXPECT(sps.bit_depth_luma_minus8 < 7, "sps->bit_depth_luma_minus8 < 7");
    AVC_READ_UE(sps.bit_depth_chroma_minus8, "sps->bit_depth_chroma_minus8");
    AVC_EXPECT(sps.bit_depth_chroma_minus8 < 7, "sps->bit_depth_chroma_minus8 < 7");
    AVC_READ_FLAG(sps.qpprime_y_zero_transform_bypass_flag, "sps->qpprime_y_zero_transform_bypass_flag");
    AVC_READ_FLAG(sps.seq_scaling_matrix_present_flag, "sps->seq_scaling_matrix_present_flag");
    if (sps.seq_scaling_matrix_present_flag) {
      DebugText("Scaling matrix present");
      const int32_t(*fallback4x4[2])[16] = {&kDefault4x4Intra, &kDefault4x4Inter};
      const int32_t(*fallback8x8[2])[64] = {&kDefault8x8Intra, &kDefault8x8Inter};
      AVC_TRY(ReadScalingLists(br, "seq_scaling_list_present_flag", sps.chroma_format_idc == 3 ? 6 : 2,
                               fallback4x4, fallback8x8, sps.scaling_list4x4, sps.scaling_list8x8));
    } else {
      FillFlat(sps.scaling_list4x4, sps.scaling_list8x8);
    }
  } else {
    sps.chroma_format_idc = 1;
    FillFlat(sps.scaling_list4x4, sps.scaling_list8x8);
  }
  sps.chroma_array_type = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;

  AVC_READ_UE(sps.log2_max_frame_num_minus4, "sps->log2_max_frame_num_minus4");
  AVC_EXPECT(sps.log2_max_frame_num_minus4 < 13, "sps->log2_max_frame_num_minus4 < 13");
  AVC_READ_UE(sps.pic_order_cnt_type, "sps->pic_order_cnt_type");
  AVC_EXPECT(sps.pic_order_cnt_type < 3, "sps->pic_order_cnt_type < 3");
  if (sps.pic_order_cnt_type == 0) {
    AVC_READ_UE(sps.log2_max_pic_order_cnt_lsb_minus4, "sps->log2_max_pic_order_cnt_lsb_minus4");
    AVC_EXPECT(sps.log2_max_pic_order_cnt_lsb_minus4 < 13, "sps->log2_max_pic_order_cnt_lsb_minus4 < 13");
  } else if (sps.pic_order_cnt_type == 1) {
    AVC_READ_FLAG(sps.delta_pic_order_always_zero_flag, "sps->delta_pic_order_always_zero_flag");
    AVC_READ_SE(sps.offset_for_non_ref_pic, "sps->offset_for_non_ref_pic");
    AVC_READ_SE(sps.offset_for_top_to_bottom_field, "sps->offset_for_top_to_bottom_field");
    AVC_READ_UE(sps.num_ref_frames_in_pic_order_cnt_cycle, "sps->num_ref_frames_in_pic_order_cnt_cycle");
    AVC_EXPECT(sps.num_ref_frames_in_pic_order_cnt_cycle < 255, "sps->num_ref_frames_in_pic_order_cnt_cycle < 255");
    // Up to 254 values of about 2^30 each: summed wide, then bounded.
    int64_t sum = 0;
    for (int32_t i = 0; i < sps.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      AVC_READ_SE(sps.offset_for_ref_frame[i], "sps->offset_for_ref_frame[i]");
      sum += sps.offset_for_ref_frame[i];
    }
    AVC_EXPECT_RANGE(sum, int64_t{INT32_MIN}, int64_t{INT32_MAX}, "sps->expected_delta_per_pic_order_cnt_cycle");
    sps.expected_delta_per_pic_order_cnt_cycle = static_cast<int32_t>(sum);
  }
  AVC_READ_UE(sps.max_num_ref_frames, "sps->max_num_ref_frames");
  AVC_READ_FLAG(sps.gaps_in_frame_num_value_allowed_flag, "sps->gaps_in_frame_num_value_allowed_flag");
  AVC_READ_UE(sps.pic_width_in_mbs_minus1, "sps->pic_width_in_mbs_minus1");
  AVC_READ_UE(sps.pic_height_in_map_units_minus1, "sps->pic_height_in_map_units_minus1");
  AVC_READ_FLAG(sps.frame_mbs_only_flag, "sps->frame_mbs_only_flag");
  if (!sps.frame_mbs_only_flag) {
    AVC_READ_FLAG(sps.mb_adaptive_frame_field_flag, "sps->mb_adaptive_frame_field_flag");
  }
  AVC_READ_FLAG(sps.direct_8x8_inference_flag, "sps->direct_8x8_inference_flag");
  AVC_READ_FLAG(sps.frame_cropping_flag, "sps->frame_cropping_flag");
  if (sps.frame_cropping_flag) {
    AVC_READ_UE(sps.frame_crop_left_offset, "sps->frame_crop_left_offset");
    AVC_READ_UE(sps.frame_crop_right_offset, "sps->frame_crop_right_offset");
    AVC_READ_UE(sps.frame_crop_top_offset, "sps->frame_crop_top_offset");
    AVC_READ_UE(sps.frame_crop_bottom_offset, "sps->frame_crop_bottom_offset");
  }
  AVC_READ_FLAG(sps.vui_parameters_present_flag, "sps->vui_parameters_present_flag");
  if (sps.vui_parameters_present_flag) {
    DebugText("VUI parameters present");
    AVC_TRY(ReadVui(br, sps));
  }
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadPps(RbspBitReader& br, const AvcSyntaxParser& parser, AvcPicParamSet& pps) {
  AVC_READ_UE(pps.pic_parameter_set_id, "pps->pic_parameter_set_id");
  AVC_READ_UE(pps.seq_parameter_set_id, "pps->seq_parameter_set_id");
  AVC_EXPECT(pps.seq_parameter_set_id < 32, "pps->seq_parameter_set_id < 32");
  const AvcSeqParamSet* sps = parser.GetSps(pps.seq_parameter_set_id);
  AVC_EXPECT(sps != nullptr, "sps");
  AVC_READ_FLAG(pps.entropy_coding_mode_flag, "pps->entropy_coding_mode_flag");
  AVC_READ_FLAG(pps.bottom_field_pic_order_in_frame_present_flag,
                "pps->bottom_field_pic_order_in_frame_present_flag");
  AVC_READ_UE(pps.num_slice_groups_minus1, "pps->num_slice_groups_minus1");
  if (pps.num_slice_groups_minus1 > 0) return NotSupported(g_slice_groups_reported, "Slice groups not supported");
  AVC_READ_UE(pps.num_ref_idx_l0_default_active_minus1, "pps->num_ref_idx_l0_default_active_minus1");
  AVC_EXPECT(pps.num_ref_idx_l0_default_active_minus1 < 32, "pps->num_ref_idx_l0_default_active_minus1 < 32");
  AVC_READ_UE(pps.num_ref_idx_l1_default_active_minus1, "pps->num_ref_idx_l1_default_active_minus1");
  AVC_EXPECT(pps.num_ref_idx_l1_default_active_minus1 < 32, "pps->num_ref_idx_l1_default_active_minus1 < 32");
  AVC_READ_FLAG(pps.weighted_pred_flag, "pps->weighted_pred_flag");
  AVC_READ_BITS(2, pps.weighted_bipred_idc, "pps->weighted_bipred_idc");
  AVC_EXPECT(pps.weighted_bipred_idc < 3, "pps->weighted_bipred_idc < 3");
  AVC_READ_SE(pps.pic_init_qp_minus26, "pps->pic_init_qp_minus26");
  AVC_EXPECT_RANGE(pps.pic_init_qp_minus26, -26, 25, "pps->pic_init_qp_minus26");
  AVC_READ_SE(pps.pic_init_qs_minus26, "pps->pic_init_qs_minus26");
  AVC_EXPECT_RANGE(pps.pic_init_qs_minus26, -26, 25, "pps->pic_init_qs_minus26");
  AVC_READ_SE(pps.chroma_qp_index_offset, "pps->chroma_qp_index_offset");
  AVC_EXPECT_RANGE(pps.chroma_qp_index_offset, -12, 12, "pps->chroma_qp_index_offset");
  pps.second_chroma_qp_index_offset = pps.chroma_qp_index_offset;
  AVC_READ_FLAG(pps.deblocking_filter_control_present_flag, "pps->deblocking_filter_control_present_flag");
  AVC_READ_FLAG(pps.constrained_intra_pred_flag, "pps->constrained_intra_pred_flag");
  AVC_READ_FLAG(pps.redundant_pic_cnt_present_flag, "pps->redundant_pic_cnt_present_flag");
  if (br.MoreRbspData()) {
    AVC_READ_FLAG(pps.transform_8x8_mode_flag, "pps->transform_8x8_mode_flag");
    AVC_READ_FLAG(pps.pic_scaling_matrix_present_flag, "pps->pic_scaling_matrix_present_flag");
    if (pps.pic_scaling_matrix_present_flag) {
      DebugText("Picture scaling matrix present");
      const bool rule_b = sps->seq_scaling_matrix_present_flag;
      const int32_t(*fallback4x4[2])[16] = {&kDefault4x4Intra, &kDefault4x4Inter};
      const int32_t(*fallback8x8[2])[64] = {&kDefault8x8Intra, &kDefault8x8Inter};
      if (rule_b) {
        fallback4x4[0] = &sps->scaling_list4x4[0];
        fallback4x4[1] = &sps->scaling_list4x4[3];
        fallback8x8[0] = &sps->scaling_list8x8[0];
        fallback8x8[1] = &sps->scaling_list8x8[1];
      }
      const int count8x8 = pps.transform_8x8_mode_flag ? (sps->chroma_format_idc == 3 ? 6 : 2) : 0;
      AVC_TRY(ReadScalingLists(br, "pic_scaling_list_present_flag", count8x8, fallback4x4, fallback8x8,
                               pps.scaling_list4x4, pps.scaling_list8x8));
    }
    AVC_READ_SE(pps.second_chroma_qp_index_offset, "pps->second_chroma_qp_index_offset");
  }
  return SyntaxParseStatus::Ok;
}

// ---- Slice header parts ----

SyntaxParseStatus ReadModificationList(RbspBitReader& br, AvcPicNumModification (&ops)[AvcSliceHeader::kMaxListOps]) {
  std::memset(static_cast<void*>(ops), 0, sizeof(ops));
  for (int i = 0; i < AvcSliceHeader::kMaxListOps; ++i) {
    AvcPicNumModification& op = ops[i];
    AVC_READ_UE(op.modification_of_pic_nums_idc, "pic_num_mod->modification_of_pic_nums_idc");
    AVC_EXPECT(op.modification_of_pic_nums_idc < 4, "pic_num_mod->modification_of_pic_nums_idc < 4");
    if (op.modification_of_pic_nums_idc < 2) {
      AVC_READ_UE(op.value, "pic_num_mod->abs_diff_pic_num_minus1");
    } else if (op.modification_of_pic_nums_idc == 2) {
      AVC_READ_UE(op.value, "pic_num_mod->long_term_pic_num");
    } else {
      // An empty list is not allowed.
      return i == 0 ? SyntaxParseStatus::Malformed : SyntaxParseStatus::Ok;
    }
  }
  int32_t idc;
  AVC_READ_UE(idc, "modification_of_pic_nums_idc");
  AVC_EXPECT(idc == 3, "modification_of_pic_nums_idc == 3");
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadWeights(RbspBitReader& br, int32_t count, int32_t chroma_array_type, int32_t luma_denom,
                              int32_t chroma_denom, AvcWeightFactors& w) {
  std::memset(static_cast<void*>(&w), 0, sizeof(w));
  for (int32_t i = 0; i < count; ++i) {
    AVC_READ_FLAG(w.luma_weight_flag[i], "w_facts->luma_weight_flag[i]");
    if (w.luma_weight_flag[i]) {
      AVC_READ_SE(w.luma_weight[i], "w_facts->luma_weight[i]");
      AVC_EXPECT_RANGE(w.luma_weight[i], -128, 127, "w_facts->luma_weight[i]");
      AVC_READ_SE(w.luma_offset[i], "w_facts->luma_offset[i]");
      AVC_EXPECT_RANGE(w.luma_offset[i], -128, 127, "w_facts->luma_offset[i]");
    } else {
      w.luma_weight[i] = 1 << luma_denom;
      w.luma_offset[i] = 0;
    }
    if (chroma_array_type == 0) continue;
    AVC_READ_FLAG(w.chroma_weight_flag[i], "w_facts->chroma_weight_flag[i]");
    for (int j = 0; j < 2; ++j) {
      if (w.chroma_weight_flag[i]) {
        AVC_READ_SE(w.chroma_weight[i][j], "w_facts->chroma_weight[i][j]");
        AVC_EXPECT_RANGE(w.chroma_weight[i][j], -128, 127, "w_facts->chroma_weight[i][j]");
        AVC_READ_SE(w.chroma_offset[i][j], "w_facts->chroma_offset[i][j]");
        AVC_EXPECT_RANGE(w.chroma_offset[i][j], -128, 127, "w_facts->chroma_offset[i][j]");
      } else {
        w.chroma_weight[i][j] = 1 << chroma_denom;
        w.chroma_offset[i][j] = 0;
      }
    }
  }
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadPredWeightTable(RbspBitReader& br, const AvcSeqParamSet& sps, AvcSliceHeader& s) {
  AVC_READ_UE(s.luma_log2_weight_denom, "shdr->luma_log2_weight_denom");
  AVC_EXPECT(s.luma_log2_weight_denom < 8, "shdr->luma_log2_weight_denom < 8");
  if (sps.chroma_array_type != 0) AVC_READ_UE(s.chroma_log2_weight_denom, "shdr->chroma_log2_weight_denom");
  AVC_EXPECT(s.chroma_log2_weight_denom < 8, "shdr->chroma_log2_weight_denom < 8");
  AVC_TRY(ReadWeights(br, s.num_ref_idx_l0_active_minus1 + 1, sps.chroma_array_type, s.luma_log2_weight_denom,
                      s.chroma_log2_weight_denom, s.pred_weight_table_l0));
  if (s.IsBSlice()) {
    AVC_TRY(ReadWeights(br, s.num_ref_idx_l1_active_minus1 + 1, sps.chroma_array_type, s.luma_log2_weight_denom,
                        s.chroma_log2_weight_denom, s.pred_weight_table_l1));
  }
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadDecRefPicMarking(RbspBitReader& br, AvcSliceHeader& s) {
  if (s.idr_pic_flag) {
    AVC_READ_FLAG(s.no_output_of_prior_pics_flag, "shdr->no_output_of_prior_pics_flag");
    AVC_READ_FLAG(s.long_term_reference_flag, "shdr->long_term_reference_flag");
    return SyntaxParseStatus::Ok;
  }
  AVC_READ_FLAG(s.adaptive_ref_pic_marking_mode_flag, "shdr->adaptive_ref_pic_marking_mode_flag");
  if (!s.adaptive_ref_pic_marking_mode_flag) return SyntaxParseStatus::Ok;
  std::memset(static_cast<void*>(s.dec_ref_pic_marking), 0, sizeof(s.dec_ref_pic_marking));
  for (int i = 0; i < AvcSliceHeader::kMaxListOps; ++i) {
    AvcRefPicMarkingOp& op = s.dec_ref_pic_marking[i];
    AVC_READ_UE(op.memory_mgmnt_control_operation, "marking->memory_mgmnt_control_operation");
    const int32_t mmco = op.memory_mgmnt_control_operation;
    if (mmco == 0) return SyntaxParseStatus::Ok;
    if (mmco >= 7) return SyntaxParseStatus::Malformed;
    if (mmco == 1 || mmco == 3) {
      AVC_READ_UE(op.difference_of_pic_nums_minus1, "marking->difference_of_pic_nums_minus1");
    }
    if (mmco == 2) AVC_READ_UE(op.long_term_pic_num, "marking->long_term_pic_num");
    if (mmco == 3 || mmco == 6) AVC_READ_UE(op.long_term_frame_idx, "marking->long_term_frame_idx");
    if (mmco == 4) AVC_READ_UE(op.max_long_term_frame_idx_plus1, "marking->max_long_term_frame_idx_plus1");
  }
  return NotSupported(g_marking_reported, "Ran out of dec ref pic marking fields");
}

}  // namespace

// ---- AvcSyntaxParser ----

AvcSyntaxParser::AvcSyntaxParser() = default;
AvcSyntaxParser::~AvcSyntaxParser() = default;

SyntaxParseStatus AvcSyntaxParser::ReadSeqParameterSet(const NalUnit& nalu, int32_t* id) {
  *id = -1;
  RbspBitReader br;
  br.Initialize(nalu.payload(), static_cast<int64_t>(nalu.payload_size()));
  auto sps = std::make_unique<AvcSeqParamSet>();
  AVC_TRY(ReadSps(br, *sps));
  *id = sps->seq_parameter_set_id;
  sps_[*id] = std::move(sps);
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus AvcSyntaxParser::ReadPicParameterSet(const NalUnit& nalu, int32_t* id) {
  *id = -1;
  RbspBitReader br;
  br.Initialize(nalu.payload(), static_cast<int64_t>(nalu.payload_size()));
  auto pps = std::make_unique<AvcPicParamSet>();
  AVC_TRY(ReadPps(br, *this, *pps));
  *id = pps->pic_parameter_set_id;
  pps_[*id] = std::move(pps);
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus AvcSyntaxParser::ReadSliceHeader(const NalUnit& nalu, AvcSliceHeader* header) const {
  AvcSliceHeader& s = *header;
  std::memset(static_cast<void*>(&s), 0, offsetof(AvcSliceHeader, ref_list_l0_modifications));
  s.idr_pic_flag = nalu.type() == 5;
  s.nal_ref_idc = nalu.ref_idc();
  s.nalu_data = nalu.data();
  s.nalu_size = nalu.header_size() + nalu.payload_size();
  RbspBitReader br;
  const int64_t payload_size = nalu.payload_size() > 0x0FFFFFFF ? 0x0FFFFFFF : static_cast<int64_t>(nalu.payload_size());
  br.Initialize(nalu.payload(), payload_size);

  AVC_READ_UE(s.first_mb_in_slice, "shdr->first_mb_in_slice");
  AVC_READ_UE(s.slice_type, "shdr->slice_type");
  AVC_EXPECT(s.slice_type < 10, "shdr->slice_type < 10");
  AVC_READ_UE(s.pic_parameter_set_id, "shdr->pic_parameter_set_id");
  const AvcPicParamSet* pps = GetPps(s.pic_parameter_set_id);
  AVC_EXPECT(pps != nullptr, "pps");
  const AvcSeqParamSet* sps = GetSps(pps->seq_parameter_set_id);
  AVC_EXPECT(sps != nullptr, "sps");
  if (sps->separate_colour_plane_flag) {
    return NotSupported(g_colour_planes_reported, "Interlaced streams not supported");
  }
  AVC_READ_BITS(sps->log2_max_frame_num_minus4 + 4, s.frame_num, "shdr->frame_num");
  if (!sps->frame_mbs_only_flag) {
    AVC_READ_FLAG(s.field_pic_flag, "shdr->field_pic_flag");
    if (s.field_pic_flag) return NotSupported(g_field_pictures_reported, "Interlaced streams not supported");
  }
  if (s.idr_pic_flag) AVC_READ_UE(s.idr_pic_id, "shdr->idr_pic_id");
  if (sps->pic_order_cnt_type == 0) {
    AVC_READ_BITS(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, s.pic_order_cnt_lsb, "shdr->pic_order_cnt_lsb");
    if (pps->bottom_field_pic_order_in_frame_present_flag) {
      AVC_READ_SE(s.delta_pic_order_cnt_bottom, "shdr->delta_pic_order_cnt_bottom");
    }
  }
  if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    AVC_READ_SE(s.delta_pic_order_cnt[0], "shdr->delta_pic_order_cnt[0]");
    if (pps->bottom_field_pic_order_in_frame_present_flag) {
      AVC_READ_SE(s.delta_pic_order_cnt[1], "shdr->delta_pic_order_cnt[1]");
    }
  }
  if (pps->redundant_pic_cnt_present_flag) {
    AVC_READ_UE(s.redundant_pic_cnt, "shdr->redundant_pic_cnt");
    AVC_EXPECT(s.redundant_pic_cnt < 128, "shdr->redundant_pic_cnt < 128");
  }
  if (s.IsBSlice()) AVC_READ_FLAG(s.direct_spatial_mv_pred_flag, "shdr->direct_spatial_mv_pred_flag");
  if (s.IsPSlice() || s.IsSPSlice() || s.IsBSlice()) {
    AVC_READ_FLAG(s.num_ref_idx_active_override_flag, "shdr->num_ref_idx_active_override_flag");
    if (s.num_ref_idx_active_override_flag) {
      AVC_READ_UE(s.num_ref_idx_l0_active_minus1, "shdr->num_ref_idx_l0_active_minus1");
      if (s.IsBSlice()) AVC_READ_UE(s.num_ref_idx_l1_active_minus1, "shdr->num_ref_idx_l1_active_minus1");
    } else {
      s.num_ref_idx_l0_active_minus1 = pps->num_ref_idx_l0_default_active_minus1;
      if (s.IsBSlice()) s.num_ref_idx_l1_active_minus1 = pps->num_ref_idx_l1_default_active_minus1;
    }
  }
  AVC_EXPECT(s.num_ref_idx_l0_active_minus1 < 16, "shdr->num_ref_idx_l0_active_minus1 < 16");
  AVC_EXPECT(s.num_ref_idx_l1_active_minus1 < 16, "shdr->num_ref_idx_l1_active_minus1 < 16");
  if (nalu.type() == 20) return SyntaxParseStatus::Unsupported;

  if (!s.IsISlice() && !s.IsSISlice()) {
    AVC_READ_FLAG(s.ref_pic_list_modification_flag_l0, "shdr->ref_pic_list_modification_flag_l0");
    if (s.ref_pic_list_modification_flag_l0) AVC_TRY(ReadModificationList(br, s.ref_list_l0_modifications));
  }
  if (s.IsBSlice()) {
    AVC_READ_FLAG(s.ref_pic_list_modification_flag_l1, "shdr->ref_pic_list_modification_flag_l1");
    if (s.ref_pic_list_modification_flag_l1) AVC_TRY(ReadModificationList(br, s.ref_list_l1_modifications));
  }
  if ((pps->weighted_pred_flag && (s.IsPSlice() || s.IsSPSlice())) ||
      (pps->weighted_bipred_idc == 1 && s.IsBSlice())) {
    AVC_TRY(ReadPredWeightTable(br, *sps, s));
  }
  if (s.nal_ref_idc != 0) AVC_TRY(ReadDecRefPicMarking(br, s));
  if (pps->entropy_coding_mode_flag && !s.IsISlice() && !s.IsSISlice()) {
    AVC_READ_UE(s.cabac_init_idc, "shdr->cabac_init_idc");
    AVC_EXPECT(s.cabac_init_idc < 3, "shdr->cabac_init_idc < 3");
  }
  AVC_READ_SE(s.slice_qp_delta, "shdr->slice_qp_delta");
  if (s.IsSPSlice() || s.IsSISlice()) {
    if (s.IsSPSlice()) AVC_READ_FLAG(s.sp_for_switch_flag, "shdr->sp_for_switch_flag");
    AVC_READ_SE(s.slice_qs_delta, "shdr->slice_qs_delta");
  }
  if (pps->deblocking_filter_control_present_flag) {
    AVC_READ_UE(s.disable_deblocking_filter_idc, "shdr->disable_deblocking_filter_idc");
    AVC_EXPECT(s.disable_deblocking_filter_idc < 3, "shdr->disable_deblocking_filter_idc < 3");
    if (s.disable_deblocking_filter_idc != 1) {
      AVC_READ_SE(s.slice_alpha_c0_offset_div2, "shdr->slice_alpha_c0_offset_div2");
      AVC_EXPECT_RANGE(s.slice_alpha_c0_offset_div2, -6, 6, "shdr->slice_alpha_c0_offset_div2");
      AVC_READ_SE(s.slice_beta_offset_div2, "shdr->slice_beta_offset_div2");
      AVC_EXPECT_RANGE(s.slice_beta_offset_div2, -6, 6, "shdr->slice_beta_offset_div2");
    }
  }
  s.header_bit_size = static_cast<uint64_t>(payload_size * 8 - br.NumBitsLeft());
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus AvcSyntaxParser::ReadSeiMessage(const NalUnit& nalu, AvcSeiMessage* message) const {
  AvcSeiMessage& m = *message;
  m = AvcSeiMessage();
  RbspBitReader br;
  br.Initialize(nalu.payload(), static_cast<int64_t>(nalu.payload_size()));
  // Each of the two values: 255 for every FF byte, then the first other
  // byte. A unit holds far fewer FF bytes than would overflow.
  int32_t* values[2] = {&m.payload_type, &m.payload_size};
  for (int32_t* value : values) {
    int32_t byte;
    for (;;) {
      AVC_READ_BITS(8, byte, "byte");
      if (byte != 0xFF) break;
      if (*value > INT32_MAX - 255 * 2) return ExpectError("byte");
      *value += 255;
    }
    *value += byte;
  }
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "Found SEI message type: " << m.payload_type
                                               << " payload size: " << m.payload_size;
  }
  if (m.payload_type == 6) {
    AVC_READ_UE(m.recovery_frame_cnt, "sei_msg->recovery_point.recovery_frame_cnt");
    AVC_READ_FLAG(m.exact_match_flag, "sei_msg->recovery_point.exact_match_flag");
    AVC_READ_FLAG(m.broken_link_flag, "sei_msg->recovery_point.broken_link_flag");
    AVC_READ_BITS(2, m.changing_slice_group_idc, "sei_msg->recovery_point.changing_slice_group_idc");
  } else {
    DebugText("Unsupported SEI message");
  }
  return SyntaxParseStatus::Ok;
}

// ---- Coded size ----

bool GetAvcCodedSize(const AvcSeqParamSet& sps, int32_t* coded_width, int32_t* coded_height, int32_t* pixel_width,
                     int32_t* pixel_height) {
  int64_t crop_unit_x = 0, crop_unit_y = 0;
  if (sps.frame_cropping_flag) {
    switch (sps.chroma_format_idc) {
      case 0: crop_unit_x = 1, crop_unit_y = 1; break;
      case 1: crop_unit_x = 2, crop_unit_y = 2; break;
      case 2: crop_unit_x = 2, crop_unit_y = 1; break;
      case 3: crop_unit_x = 1, crop_unit_y = 1; break;
      default:
        ParserLogMessage(ParserLogMessage::kError) << "Unexpected chroma_format_idc " << sps.chroma_format_idc;
        return false;
    }
    crop_unit_y *= 2 - (sps.frame_mbs_only_flag ? 1 : 0);
  }
  // Every field is at most 2^31 - 2: 64-bit products cannot overflow, and
  // the results are bounded as the configuration helpers bound them.
  const int64_t field_factor = 2 - (sps.frame_mbs_only_flag ? 1 : 0);
  const int64_t full_width = (static_cast<int64_t>(sps.pic_width_in_mbs_minus1) + 1) * 16;
  const int64_t full_height = field_factor * (static_cast<int64_t>(sps.pic_height_in_map_units_minus1) + 1) * 16;
  const int64_t width = full_width - (static_cast<int64_t>(sps.frame_crop_left_offset) + sps.frame_crop_right_offset) *
                                         crop_unit_x;
  const int64_t height = full_height - (static_cast<int64_t>(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset) *
                                           crop_unit_y;
  if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
    if (ParserDebugEnabled()) {
      ParserLogMessage(ParserLogMessage::kDebug) << "Error in stream: invalid value, expected coded size in range [1:65535]"
                                                 << " found " << width << "x" << height << " instead";
    }
    return false;
  }
  *coded_width = static_cast<int32_t>(width);
  *coded_height = static_cast<int32_t>(height);
  *pixel_width = sps.sar_width == 0 ? 1 : sps.sar_width;
  *pixel_height = sps.sar_height == 0 ? 1 : sps.sar_height;
  if (ParserDebugEnabled()) {
    ParserLogMessage(ParserLogMessage::kDebug) << "Found coded_width: " << *coded_width
                                               << " coded_height: " << *coded_height
                                               << " pixel_width: " << *pixel_width
                                               << " pixel_height: " << *pixel_height;
  }
  return true;
}

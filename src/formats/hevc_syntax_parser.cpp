#include "formats/hevc_syntax_parser.h"

#include "formats/picture_size.h"
#include "formats/rbsp_bit_reader.h"

namespace {

// ---- Messages ----
// Texts are built only when debug lines are written: a hostile stream makes
// every unit fail.

SyntaxParseStatus Fail(const char* text) {
  if (ParserDebugEnabled()) ParserLogMessage(ParserLogMessage::kDebug) << "Failure while processing " << text;
  return SyntaxParseStatus::Malformed;
}

// Read helpers: they return from the calling function on failure. text is
// the read as the failure line names it.
#define HEVC_READ_BITS(n, dst, text)                     \
  do {                                                   \
    int32_t value_;                                      \
    if (!br.ReadBits((n), &value_)) return Fail(text);   \
    (dst) = value_;                                      \
  } while (0)
#define HEVC_READ_BOOL(dst, text)                        \
  do {                                                   \
    bool value_;                                         \
    if (!br.ReadBool(&value_)) return Fail(text);        \
    (dst) = value_;                                      \
  } while (0)
#define HEVC_READ_UE(dst, text)                          \
  do {                                                   \
    int32_t value_;                                      \
    if (!br.ReadUE(&value_)) return Fail(text);          \
    (dst) = value_;                                      \
  } while (0)
#define HEVC_READ_SE(dst, text)                          \
  do {                                                   \
    int32_t value_;                                      \
    if (!br.ReadSE(&value_)) return Fail(text);          \
    (dst) = value_;                                      \
  } while (0)
#define HEVC_SKIP(n, text)                               \
  do {                                                   \
    if (!br.SkipBits(n)) return Fail(text);              \
  } while (0)
#define HEVC_CHECK(condition, text)                      \
  do {                                                   \
    if (!(condition)) return Fail(text);                 \
  } while (0)
#define HEVC_TRY(call)                                   \
  do {                                                   \
    const SyntaxParseStatus status_ = (call);            \
    if (status_ != SyntaxParseStatus::Ok) return status_; \
  } while (0)

// ceil(log2(n)) on integers; 0 for n of 0 or 1.
inline int CeilLog2(uint32_t n) { return n <= 1 ? 0 : 32 - __builtin_clz(n - 1); }

// Sample aspect ratios by aspect_ratio_idc 0 to 16 (0: unspecified, 1:1).
constexpr int32_t kAspectRatios[17][2] = {{1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                          {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                          {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// Largest values of the elements H.265 7.4.8 bounds to 2^15 - 1: beyond
// them the running sums of a set could overflow.
constexpr int32_t kMaxDeltaPocMinus1 = 32767;
constexpr int32_t kMaxLog2MaxPocLsbMinus4 = 12;
constexpr int32_t kMaxPictureSide = 65535;

// ---- Parameter set parts ----

SyntaxParseStatus ReadProfileTierLevel(RbspBitReader& br, HevcSeqParamSet& sps) {
  for (int i = 0; i < 11; ++i) {
    HEVC_READ_BITS(8, sps.general_profile_tier_level_data[i], "br->ReadBits(8, &sps->general_profile_tier_level_data[i])");
  }
  HEVC_READ_BITS(8, sps.general_profile_tier_level_data[11],
                 "br->ReadBits(8, &sps->general_profile_tier_level_data[11])");
  const int32_t sub_layers = sps.max_sub_layers_minus1;  // 3 bits
  bool profile[8] = {}, level[8] = {};
  for (int32_t i = 0; i < sub_layers; ++i) {
    HEVC_READ_BOOL(profile[i], "br->ReadBool(&profile)");
    HEVC_READ_BOOL(level[i], "br->ReadBool(&level)");
  }
  if (sub_layers > 0) {
    for (int32_t i = sub_layers; i < 8; ++i) HEVC_SKIP(2, "br->SkipBits(2)");
  }
  for (int32_t i = 0; i < sub_layers; ++i) {
    if (profile[i]) HEVC_SKIP(88, "br->SkipBits(2 + 1 + 5 + 32 + 4 + 43 + 1)");
    if (level[i]) HEVC_SKIP(8, "br->SkipBits(8)");
  }
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus SkipScalingListData(RbspBitReader& br) {
  int32_t ignored;
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      bool pred_mode;
      HEVC_READ_BOOL(pred_mode, "br->ReadBool(&scaling_list_pred_mode)");
      if (!pred_mode) {
        HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
        continue;
      }
      const int coef_num = size_id == 0 ? 16 : 64;  // min(64, 1 << (4 + 2 x sizeId))
      if (size_id > 1) HEVC_READ_SE(ignored, "br->ReadSE(&ignored)");
      for (int i = 0; i < coef_num; ++i) HEVC_READ_SE(ignored, "br->ReadSE(&ignored)");
    }
  }
  (void)ignored;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus SkipSubLayerHrd(RbspBitReader& br, int32_t cpb_cnt_minus1, bool sub_pic) {
  int32_t ignored;
  // Each round reads at least three bits: a large count ends with the data.
  for (int64_t k = 0; k <= cpb_cnt_minus1; ++k) {
    HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    if (sub_pic) {
      HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
      HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    }
    HEVC_SKIP(1, "br->SkipBits(1)");
  }
  (void)ignored;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus SkipHrd(RbspBitReader& br, int32_t max_sub_layers_minus1) {
  bool nal = false, vcl = false, sub_pic = false;
  HEVC_READ_BOOL(nal, "br->ReadBool(&nal_hdr_parameters_present_flag)");
  HEVC_READ_BOOL(vcl, "br->ReadBool(&vcl_hdr_parameters_present_flag)");
  if (nal || vcl) {
    HEVC_READ_BOOL(sub_pic, "br->ReadBool(&sub_pic_hdr_params_present_flag)");
    if (sub_pic) HEVC_SKIP(19, "br->SkipBits(8 + 5 + 1 + 5)");
    HEVC_SKIP(8, "br->SkipBits(4 + 4)");
    if (sub_pic) HEVC_SKIP(4, "br->SkipBits(4)");
    HEVC_SKIP(15, "br->SkipBits(5 + 5 + 5)");
  }
  int32_t ignored;
  for (int32_t i = 0; i <= max_sub_layers_minus1; ++i) {
    bool fixed_general = false, fixed_within_cvs = true, low_delay = false;
    int32_t cpb_cnt_minus1 = 0;
    HEVC_READ_BOOL(fixed_general, "br->ReadBool(&fixed_pic_rate_general_flag)");
    if (!fixed_general) HEVC_READ_BOOL(fixed_within_cvs, "br->ReadBool(&fixed_pic_rate_within_cvs_flag)");
    if (fixed_within_cvs) {
      HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    } else {
      HEVC_READ_BOOL(low_delay, "br->ReadBool(&low_delay_hdr_flag)");
    }
    if (!low_delay) HEVC_READ_UE(cpb_cnt_minus1, "br->ReadUE(&cpb_cnt_minus1)");
    if (nal) HEVC_TRY(SkipSubLayerHrd(br, cpb_cnt_minus1, sub_pic));
    if (vcl) HEVC_TRY(SkipSubLayerHrd(br, cpb_cnt_minus1, sub_pic));
  }
  (void)ignored;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadVui(RbspBitReader& br, HevcSeqParamSet& sps) {
  HevcVuiParameters& vui = sps.vui;
  int32_t ignored;
  bool flag;
  HEVC_READ_BOOL(vui.aspect_ratio_info_present_flag, "br->ReadBool(&vui->aspect_ratio_info_present_flag)");
  if (vui.aspect_ratio_info_present_flag) {
    HEVC_READ_BITS(8, vui.aspect_ratio_idc, "br->ReadBits(8, &vui->aspect_ratio_idc)");
    if (vui.aspect_ratio_idc == 255) {
      HEVC_READ_BITS(16, vui.sar_width, "br->ReadBits(16, &vui->sar_width)");
      HEVC_READ_BITS(16, vui.sar_height, "br->ReadBits(16, &vui->sar_height)");
    }
  }
  HEVC_READ_BOOL(flag, "br->ReadBool(&overscan_info_present_flag)");
  if (flag) HEVC_SKIP(1, "br->SkipBits(1)");
  HEVC_READ_BOOL(flag, "br->ReadBool(&video_signal_type_present_flag)");
  if (flag) {
    HEVC_SKIP(3, "br->SkipBits(3)");
    HEVC_SKIP(1, "br->SkipBits(1)");
    HEVC_READ_BOOL(flag, "br->ReadBool(&colour_description_present_flag)");
    if (flag) {
      HEVC_SKIP(8, "br->SkipBits(8)");
      HEVC_READ_BITS(8, vui.transfer_characteristics, "br->ReadBits(8, &vui->transfer_characteristics)");
      HEVC_SKIP(8, "br->SkipBits(8)");
    }
  }
  HEVC_READ_BOOL(flag, "br->ReadBool(&chroma_loc_info_present_flag)");
  if (flag) {
    HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
  }
  HEVC_SKIP(3, "br->SkipBits(3)");
  HEVC_READ_BOOL(flag, "br->ReadBool(&default_display_window_flag)");
  if (flag) {
    for (int i = 0; i < 4; ++i) HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
  }
  HEVC_READ_BOOL(flag, "br->ReadBool(&vui_timing_info_present_flag)");
  if (flag) {
    HEVC_SKIP(64, "br->SkipBits(32 + 32)");
    HEVC_READ_BOOL(flag, "br->ReadBool(&vui_poc_proportional_to_timing_flag)");
    if (flag) HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    HEVC_READ_BOOL(flag, "br->ReadBool(&vui_hdr_parameters_present_flag)");
    if (flag) HEVC_TRY(SkipHrd(br, sps.max_sub_layers_minus1));
  }
  HEVC_READ_BOOL(vui.bitstream_restriction_flag, "br->ReadBool(&vui->bitstream_restriction_flag)");
  if (vui.bitstream_restriction_flag) {
    HEVC_SKIP(3, "br->SkipBits(3)");
    HEVC_READ_UE(vui.min_spatial_segmentation_idc, "br->ReadUE(&vui->min_spatial_segmentation_idc)");
    for (int i = 0; i < 4; ++i) HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
  }
  (void)ignored;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadSps(RbspBitReader& br, HevcSeqParamSet& sps) {
  HEVC_READ_BITS(4, sps.video_parameter_set_id, "br->ReadBits(4, &sps->video_parameter_set_id)");
  HEVC_READ_BITS(3, sps.max_sub_layers_minus1, "br->ReadBits(3, &sps->max_sub_layers_minus1)");
  HEVC_READ_BOOL(sps.temporal_id_nesting_flag, "br->ReadBool(&sps->temporal_id_nesting_flag)");
  HEVC_TRY(ReadProfileTierLevel(br, sps));
  HEVC_READ_UE(sps.seq_parameter_set_id, "br->ReadUE(&sps->seq_parameter_set_id)");
  HEVC_READ_UE(sps.chroma_format_idc, "br->ReadUE(&sps->chroma_format_idc)");
  if (sps.chroma_format_idc == 3) {
    HEVC_READ_BOOL(sps.separate_colour_plane_flag, "br->ReadBool(&sps->separate_colour_plane_flag)");
  }
  // Sides of 0 or beyond 16 bits would make the picture size in coding
  // tree blocks overflow or divide by nothing.
  HEVC_READ_UE(sps.pic_width_in_luma_samples, "br->ReadUE(&sps->pic_width_in_luma_samples)");
  HEVC_CHECK(sps.pic_width_in_luma_samples > 0 && sps.pic_width_in_luma_samples <= kMaxPictureSide,
             "sps->pic_width_in_luma_samples > 0 && sps->pic_width_in_luma_samples <= 65535");
  HEVC_READ_UE(sps.pic_height_in_luma_samples, "br->ReadUE(&sps->pic_height_in_luma_samples)");
  HEVC_CHECK(sps.pic_height_in_luma_samples > 0 && sps.pic_height_in_luma_samples <= kMaxPictureSide,
             "sps->pic_height_in_luma_samples > 0 && sps->pic_height_in_luma_samples <= 65535");
  HEVC_READ_BOOL(sps.conformance_window_flag, "br->ReadBool(&sps->conformance_window_flag)");
  if (sps.conformance_window_flag) {
    HEVC_READ_UE(sps.conf_win_left_offset, "br->ReadUE(&sps->conf_win_left_offset)");
    HEVC_READ_UE(sps.conf_win_right_offset, "br->ReadUE(&sps->conf_win_right_offset)");
    HEVC_READ_UE(sps.conf_win_top_offset, "br->ReadUE(&sps->conf_win_top_offset)");
    HEVC_READ_UE(sps.conf_win_bottom_offset, "br->ReadUE(&sps->conf_win_bottom_offset)");
  }
  HEVC_READ_UE(sps.bit_depth_luma_minus8, "br->ReadUE(&sps->bit_depth_luma_minus8)");
  HEVC_READ_UE(sps.bit_depth_chroma_minus8, "br->ReadUE(&sps->bit_depth_chroma_minus8)");
  // The lsb width is a bit count of later reads (4 to 16 bits).
  HEVC_READ_UE(sps.log2_max_pic_order_cnt_lsb_minus4, "br->ReadUE(&sps->log2_max_pic_order_cnt_lsb_minus4)");
  HEVC_CHECK(sps.log2_max_pic_order_cnt_lsb_minus4 <= kMaxLog2MaxPocLsbMinus4,
             "sps->log2_max_pic_order_cnt_lsb_minus4 <= 12");
  HEVC_READ_BOOL(sps.sub_layer_ordering_info_present_flag, "br->ReadBool(&sps->sub_layer_ordering_info_present_flag)");
  for (int32_t i = sps.sub_layer_ordering_info_present_flag ? 0 : sps.max_sub_layers_minus1;
       i <= sps.max_sub_layers_minus1; ++i) {
    HEVC_READ_UE(sps.max_dec_pic_buffering_minus1[i], "br->ReadUE(&sps->max_dec_pic_buffering_minus1[i])");
    HEVC_READ_UE(sps.max_num_reorder_pics[i], "br->ReadUE(&sps->max_num_reorder_pics[i])");
    HEVC_READ_UE(sps.max_latency_increase_plus1[i], "br->ReadUE(&sps->max_latency_increase_plus1[i])");
  }
  HEVC_READ_UE(sps.log2_min_luma_coding_block_size_minus3, "br->ReadUE(&sps->log2_min_luma_coding_block_size_minus3)");
  HEVC_READ_UE(sps.log2_diff_max_min_luma_coding_block_size,
               "br->ReadUE(&sps->log2_diff_max_min_luma_coding_block_size)");
  // CtbLog2SizeY is a shift: H.265 allows 4 to 6 (16x16 to 64x64).
  const int64_t ctb_log2 = static_cast<int64_t>(sps.log2_min_luma_coding_block_size_minus3) + 3 +
                           sps.log2_diff_max_min_luma_coding_block_size;
  HEVC_CHECK(ctb_log2 >= 4 && ctb_log2 <= 6, "CtbLog2SizeY >= 4 && CtbLog2SizeY <= 6");
  HEVC_READ_UE(sps.log2_min_luma_transform_block_size_minus2,
               "br->ReadUE(&sps->log2_min_luma_transform_block_size_minus2)");
  HEVC_READ_UE(sps.log2_diff_max_min_luma_transform_block_size,
               "br->ReadUE(&sps->log2_diff_max_min_luma_transform_block_size)");
  HEVC_READ_UE(sps.max_transform_hierarchy_depth_inter, "br->ReadUE(&sps->max_transform_hierarchy_depth_inter)");
  HEVC_READ_UE(sps.max_transform_hierarchy_depth_intra, "br->ReadUE(&sps->max_transform_hierarchy_depth_intra)");
  HEVC_READ_BOOL(sps.scaling_list_enabled_flag, "br->ReadBool(&sps->scaling_list_enabled_flag)");
  if (sps.scaling_list_enabled_flag) {
    HEVC_READ_BOOL(sps.scaling_list_data_present_flag, "br->ReadBool(&sps->scaling_list_data_present_flag)");
    if (sps.scaling_list_data_present_flag) HEVC_TRY(SkipScalingListData(br));
  }
  HEVC_READ_BOOL(sps.amp_enabled_flag, "br->ReadBool(&sps->amp_enabled_flag)");
  HEVC_READ_BOOL(sps.sample_adaptive_offset_enabled_flag, "br->ReadBool(&sps->sample_adaptive_offset_enabled_flag)");
  HEVC_READ_BOOL(sps.pcm_enabled_flag, "br->ReadBool(&sps->pcm_enabled_flag)");
  if (sps.pcm_enabled_flag) {
    HEVC_READ_BITS(4, sps.pcm_sample_bit_depth_luma_minus1, "br->ReadBits(4, &sps->pcm_sample_bit_depth_luma_minus1)");
    HEVC_READ_BITS(4, sps.pcm_sample_bit_depth_chroma_minus1,
                   "br->ReadBits(4, &sps->pcm_sample_bit_depth_chroma_minus1)");
    HEVC_READ_UE(sps.log2_min_pcm_luma_coding_block_size_minus3,
                 "br->ReadUE(&sps->log2_min_pcm_luma_coding_block_size_minus3)");
    HEVC_READ_UE(sps.log2_diff_max_min_pcm_luma_coding_block_size,
                 "br->ReadUE(&sps->log2_diff_max_min_pcm_luma_coding_block_size)");
    HEVC_READ_BOOL(sps.pcm_loop_filter_disabled_flag, "br->ReadBool(&sps->pcm_loop_filter_disabled_flag)");
  }
  // The list is sized before its sets are read: the count is bounded first.
  HEVC_READ_UE(sps.num_short_term_ref_pic_sets, "br->ReadUE(&sps->num_short_term_ref_pic_sets)");
  HEVC_CHECK(sps.num_short_term_ref_pic_sets <= HevcSeqParamSet::kMaxShortTermRefPicSets,
             "sps->num_short_term_ref_pic_sets <= 64");
  sps.st_ref_pic_sets.resize(static_cast<size_t>(sps.num_short_term_ref_pic_sets));
  for (int32_t i = 0; i < sps.num_short_term_ref_pic_sets; ++i) {
    HEVC_TRY(HevcSyntaxParser::ReadStRefPicSet(sps.num_short_term_ref_pic_sets, i, sps.st_ref_pic_sets, &br,
                                               &sps.st_ref_pic_sets[static_cast<size_t>(i)]));
  }
  HEVC_READ_BOOL(sps.long_term_ref_pic_present_flag, "br->ReadBool(&sps->long_term_ref_pic_present_flag)");
  if (sps.long_term_ref_pic_present_flag) {
    HEVC_READ_UE(sps.num_long_term_ref_pics, "br->ReadUE(&sps->num_long_term_ref_pics)");
    HEVC_CHECK(sps.num_long_term_ref_pics <= HevcSeqParamSet::kMaxLongTermRefPicsSps,
               "sps->num_long_term_ref_pics <= 32");
    const size_t count = static_cast<size_t>(sps.num_long_term_ref_pics);
    sps.lt_ref_pic_poc_lsb.assign(count, 0);
    sps.used_by_curr_pic_lt_flags.assign(count, false);
    for (size_t i = 0; i < count; ++i) {
      HEVC_READ_BITS(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, sps.lt_ref_pic_poc_lsb[i],
                     "br->ReadBits(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &sps->lt_ref_pic_poc_lsb[i])");
      bool temp;
      HEVC_READ_BOOL(temp, "br->ReadBool(&temp)");
      sps.used_by_curr_pic_lt_flags[i] = temp;
    }
  }
  HEVC_READ_BOOL(sps.temporal_mvp_enabled_flag, "br->ReadBool(&sps->temporal_mvp_enabled_flag)");
  HEVC_READ_BOOL(sps.strong_intra_smoothing_enabled_flag, "br->ReadBool(&sps->strong_intra_smoothing_enabled_flag)");
  HEVC_READ_BOOL(sps.vui_parameters_present, "br->ReadBool(&sps->vui_parameters_present)");
  if (sps.vui_parameters_present) HEVC_TRY(ReadVui(br, sps));
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadPps(RbspBitReader& br, HevcPicParamSet& pps) {
  HEVC_READ_UE(pps.pic_parameter_set_id, "br->ReadUE(&pps->pic_parameter_set_id)");
  HEVC_READ_UE(pps.seq_parameter_set_id, "br->ReadUE(&pps->seq_parameter_set_id)");
  HEVC_READ_BOOL(pps.dependent_slice_segments_enabled_flag, "br->ReadBool(&pps->dependent_slice_segments_enabled_flag)");
  HEVC_READ_BOOL(pps.output_flag_present_flag, "br->ReadBool(&pps->output_flag_present_flag)");
  HEVC_READ_BITS(3, pps.num_extra_slice_header_bits, "br->ReadBits(3, &pps->num_extra_slice_header_bits)");
  HEVC_READ_BOOL(pps.sign_data_hiding_enabled_flag, "br->ReadBool(&pps->sign_data_hiding_enabled_flag)");
  HEVC_READ_BOOL(pps.cabac_init_present_flag, "br->ReadBool(&pps->cabac_init_present_flag)");
  // The slice headers' weight tables loop over these.
  HEVC_READ_UE(pps.num_ref_idx_l0_default_active_minus1, "br->ReadUE(&pps->num_ref_idx_l0_default_active_minus1)");
  HEVC_CHECK(pps.num_ref_idx_l0_default_active_minus1 <= HevcPicParamSet::kMaxRefIdxActiveMinus1,
             "pps->num_ref_idx_l0_default_active_minus1 <= 14");
  HEVC_READ_UE(pps.num_ref_idx_l1_default_active_minus1, "br->ReadUE(&pps->num_ref_idx_l1_default_active_minus1)");
  HEVC_CHECK(pps.num_ref_idx_l1_default_active_minus1 <= HevcPicParamSet::kMaxRefIdxActiveMinus1,
             "pps->num_ref_idx_l1_default_active_minus1 <= 14");
  HEVC_READ_SE(pps.init_qp_minus26, "br->ReadSE(&pps->init_qp_minus26)");
  HEVC_READ_BOOL(pps.constrained_intra_pred_flag, "br->ReadBool(&pps->constrained_intra_pred_flag)");
  HEVC_READ_BOOL(pps.transform_skip_enabled_flag, "br->ReadBool(&pps->transform_skip_enabled_flag)");
  HEVC_READ_BOOL(pps.cu_qp_delta_enabled_flag, "br->ReadBool(&pps->cu_qp_delta_enabled_flag)");
  if (pps.cu_qp_delta_enabled_flag) HEVC_READ_UE(pps.diff_cu_qp_delta_depth, "br->ReadUE(&pps->diff_cu_qp_delta_depth)");
  HEVC_READ_SE(pps.cb_qp_offset, "br->ReadSE(&pps->cb_qp_offset)");
  HEVC_READ_SE(pps.cr_qp_offset, "br->ReadSE(&pps->cr_qp_offset)");
  HEVC_READ_BOOL(pps.slice_chroma_qp_offsets_present_flag, "br->ReadBool(&pps->slice_chroma_qp_offsets_present_flag)");
  HEVC_READ_BOOL(pps.weighted_pred_flag, "br->ReadBool(&pps->weighted_pred_flag)");
  HEVC_READ_BOOL(pps.weighted_bipred_flag, "br->ReadBool(&pps->weighted_bipred_flag)");
  HEVC_READ_BOOL(pps.transquant_bypass_enabled_flag, "br->ReadBool(&pps->transquant_bypass_enabled_flag)");
  HEVC_READ_BOOL(pps.tiles_enabled_flag, "br->ReadBool(&pps->tiles_enabled_flag)");
  HEVC_READ_BOOL(pps.entropy_coding_sync_enabled_flag, "br->ReadBool(&pps->entropy_coding_sync_enabled_flag)");
  if (pps.tiles_enabled_flag) {
    // The lists are sized before their entries are read: the counts are
    // bounded first.
    HEVC_READ_UE(pps.num_tile_columns_minus1, "br->ReadUE(&pps->num_tile_columns_minus1)");
    HEVC_CHECK(pps.num_tile_columns_minus1 < HevcPicParamSet::kMaxTileColumns, "pps->num_tile_columns_minus1 <= 19");
    HEVC_READ_UE(pps.num_tile_rows_minus1, "br->ReadUE(&pps->num_tile_rows_minus1)");
    HEVC_CHECK(pps.num_tile_rows_minus1 < HevcPicParamSet::kMaxTileRows, "pps->num_tile_rows_minus1 <= 21");
    HEVC_READ_BOOL(pps.uniform_spacing_flag, "br->ReadBool(&pps->uniform_spacing_flag)");
    if (!pps.uniform_spacing_flag) {
      pps.column_width_minus1.assign(static_cast<size_t>(pps.num_tile_columns_minus1), 0);
      for (auto& width : pps.column_width_minus1) HEVC_READ_UE(width, "br->ReadUE(&pps->column_width_minus1[i])");
      pps.row_height_minus1.assign(static_cast<size_t>(pps.num_tile_rows_minus1), 0);
      for (auto& height : pps.row_height_minus1) HEVC_READ_UE(height, "br->ReadUE(&pps->row_height_minus1[i])");
    }
    HEVC_READ_BOOL(pps.loop_filter_across_tiles_enabled_flag, "br->ReadBool(&pps->loop_filter_across_tiles_enabled_flag)");
  }
  HEVC_READ_BOOL(pps.loop_filter_across_slices_enabled_flag,
                 "br->ReadBool(&pps->loop_filter_across_slices_enabled_flag)");
  HEVC_READ_BOOL(pps.deblocking_filter_control_present_flag,
                 "br->ReadBool(&pps->deblocking_filter_control_present_flag)");
  if (pps.deblocking_filter_control_present_flag) {
    HEVC_READ_BOOL(pps.deblocking_filter_override_enabled_flag,
                   "br->ReadBool(&pps->deblocking_filter_override_enabled_flag)");
    HEVC_READ_BOOL(pps.deblocking_filter_disabled_flag, "br->ReadBool(&pps->deblocking_filter_disabled_flag)");
    if (!pps.deblocking_filter_disabled_flag) {
      HEVC_READ_SE(pps.beta_offset_div2, "br->ReadSE(&pps->beta_offset_div2)");
      HEVC_READ_SE(pps.tc_offset_div2, "br->ReadSE(&pps->tc_offset_div2)");
    }
  }
  HEVC_READ_BOOL(pps.scaling_list_data_present_flag, "br->ReadBool(&pps->scaling_list_data_present_flag)");
  if (pps.scaling_list_data_present_flag) HEVC_TRY(SkipScalingListData(br));
  HEVC_READ_BOOL(pps.lists_modification_present_flag, "br->ReadBool(&pps->lists_modification_present_flag)");
  HEVC_READ_UE(pps.log2_parallel_merge_level_minus2, "br->ReadUE(&pps->log2_parallel_merge_level_minus2)");
  HEVC_READ_BOOL(pps.slice_segment_header_extension_present_flag,
                 "br->ReadBool(&pps->slice_segment_header_extension_present_flag)");
  bool extension_present = false, range_extension = false;
  HEVC_READ_BOOL(extension_present, "br->ReadBool(&pps_extension_present_flag)");
  if (extension_present) {
    HEVC_READ_BOOL(range_extension, "br->ReadBool(&pps_range_extension_flag)");
    HEVC_SKIP(7, "br->SkipBits(1 + 1 + 5)");
  }
  if (range_extension) {
    int32_t ignored;
    if (pps.transform_skip_enabled_flag) HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
    (void)ignored;
    HEVC_SKIP(1, "br->SkipBits(1)");
    HEVC_READ_BOOL(pps.chroma_qp_offset_list_enabled_flag, "br->ReadBool(&pps->chroma_qp_offset_list_enabled_flag)");
  }
  return SyntaxParseStatus::Ok;
}

// ---- Slice segment header parts ----

SyntaxParseStatus SkipRefPicListsModification(RbspBitReader& br, const HevcSliceSegmentHeader& s,
                                              int32_t num_pic_total_curr) {
  const int bits = CeilLog2(static_cast<uint32_t>(num_pic_total_curr));
  bool flag;
  HEVC_READ_BOOL(flag, "br->ReadBool(&ref_pic_list_modification_flag_l0)");
  if (flag) {
    for (int32_t i = 0; i <= s.num_ref_idx_l0_active_minus1; ++i) {
      HEVC_SKIP(bits, "br->SkipBits(ceil(log2(num_pic_total_curr)))");
    }
  }
  if (!s.IsBSlice()) return SyntaxParseStatus::Ok;
  HEVC_READ_BOOL(flag, "br->ReadBool(&ref_pic_list_modification_flag_l1)");
  if (flag) {
    for (int32_t i = 0; i <= s.num_ref_idx_l1_active_minus1; ++i) {
      HEVC_SKIP(bits, "br->SkipBits(ceil(log2(num_pic_total_curr)))");
    }
  }
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus SkipWeightList(RbspBitReader& br, int32_t n, bool chroma) {
  // n is at most 14 (bounded where the counts are read).
  bool luma_flags[HevcPicParamSet::kMaxRefIdxActiveMinus1 + 1] = {};
  bool chroma_flags[HevcPicParamSet::kMaxRefIdxActiveMinus1 + 1] = {};
  for (int32_t i = 0; i <= n; ++i) HEVC_READ_BOOL(luma_flags[i], "br->ReadBool(&temp)");
  if (chroma) {
    for (int32_t i = 0; i <= n; ++i) HEVC_READ_BOOL(chroma_flags[i], "br->ReadBool(&temp)");
  }
  int32_t ignored;
  for (int32_t i = 0; i <= n; ++i) {
    if (luma_flags[i]) {
      HEVC_READ_SE(ignored, "br->ReadSE(&ignored)");
      HEVC_READ_SE(ignored, "br->ReadSE(&ignored)");
    }
    if (chroma_flags[i]) {
      for (int j = 0; j < 4; ++j) HEVC_READ_SE(ignored, "br->ReadSE(&ignored)");
    }
  }
  (void)ignored;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus SkipPredWeightTable(RbspBitReader& br, const HevcSeqParamSet& sps, const HevcSliceSegmentHeader& s) {
  const bool chroma = sps.GetChromaArrayType() != 0;
  int32_t ignored;
  HEVC_READ_UE(ignored, "br->ReadUE(&ignored)");
  if (chroma) HEVC_READ_SE(ignored, "br->ReadSE(&ignored)");
  (void)ignored;
  HEVC_TRY(SkipWeightList(br, s.num_ref_idx_l0_active_minus1, chroma));
  if (s.IsBSlice()) HEVC_TRY(SkipWeightList(br, s.num_ref_idx_l1_active_minus1, chroma));
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus ReadLongTermPics(RbspBitReader& br, const HevcSeqParamSet& sps, HevcSliceSegmentHeader& s) {
  if (sps.num_long_term_ref_pics > 0) {
    HEVC_READ_UE(s.num_long_term_sps, "br->ReadUE(&slice_header->num_long_term_sps)");
  }
  HEVC_READ_UE(s.num_long_term_pics, "br->ReadUE(&slice_header->num_long_term_pics)");
  // The entries go to fixed storage: their total is bounded first.
  HEVC_CHECK(static_cast<int64_t>(s.num_long_term_sps) + s.num_long_term_pics <=
                 HevcSliceSegmentHeader::kMaxLongTermPics,
             "slice_header->num_long_term_sps + slice_header->num_long_term_pics <= 32");
  const int32_t total = s.num_long_term_sps + s.num_long_term_pics;
  const int lt_idx_bits = CeilLog2(static_cast<uint32_t>(sps.num_long_term_ref_pics));
  for (int32_t i = 0; i < total; ++i) {
    if (i < s.num_long_term_sps) {
      int32_t lt_idx_sps = 0;
      if (sps.num_long_term_ref_pics > 1) {
        HEVC_READ_BITS(lt_idx_bits, lt_idx_sps, "br->ReadBits( ceil(log2(sps->num_long_term_ref_pics)), &lt_idx_sps)");
      }
      // The syntax allows indexes up to the next power of two; the SPS's
      // list holds num_long_term_ref_pics flags.
      HEVC_CHECK(lt_idx_sps < sps.num_long_term_ref_pics, "lt_idx_sps < sps->num_long_term_ref_pics");
      if (sps.used_by_curr_pic_lt_flags[static_cast<size_t>(lt_idx_sps)]) ++s.used_by_curr_pic_lt_count;
    } else {
      HEVC_SKIP(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, "br->SkipBits(sps->log2_max_pic_order_cnt_lsb_minus4 + 4)");
      bool used;
      HEVC_READ_BOOL(used, "br->ReadBool(&used_by_curr_pic_lt_flag)");
      if (used) ++s.used_by_curr_pic_lt_count;
    }
    HevcLongTermPicInfo& info = s.long_term_pics_info[i];
    info.delta_poc_msb_cycle_lt = 0;
    HEVC_READ_BOOL(info.delta_poc_msb_present_flag,
                   "br->ReadBool(&slice_header->long_term_pics_info[i] .delta_poc_msb_present_flag)");
    if (info.delta_poc_msb_present_flag) {
      HEVC_READ_UE(info.delta_poc_msb_cycle_lt,
                   "br->ReadUE( &slice_header->long_term_pics_info[i].delta_poc_msb_cycle_lt)");
    }
  }
  return SyntaxParseStatus::Ok;
}

// Everything of a slice segment that is not a dependent one, up to the
// entry points.
SyntaxParseStatus ReadIndependentPart(RbspBitReader& br, const NalUnit& nalu, const HevcSeqParamSet& sps,
                                      const HevcPicParamSet& pps, HevcSliceSegmentHeader& s) {
  HEVC_SKIP(pps.num_extra_slice_header_bits, "br->SkipBits(pps->num_extra_slice_header_bits)");
  HEVC_READ_UE(s.slice_type, "br->ReadUE(&slice_header->slice_type)");
  if (pps.output_flag_present_flag) HEVC_READ_BOOL(s.pic_output_flag, "br->ReadBool(&slice_header->pic_output_flag)");
  if (sps.separate_colour_plane_flag) HEVC_READ_BITS(2, s.colour_plane_id, "br->ReadBits(2, &slice_header->colour_plane_id)");
  const int32_t type = nalu.type();
  if (type != 19 && type != 20) {
    HEVC_READ_BITS(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, s.slice_pic_order_cnt_lsb,
                   "br->ReadBits(sps->log2_max_pic_order_cnt_lsb_minus4 + 4, &slice_header->slice_pic_order_cnt_lsb)");
    HEVC_READ_BOOL(s.short_term_ref_pic_set_sps_flag, "br->ReadBool(&slice_header->short_term_ref_pic_set_sps_flag)");
    if (!s.short_term_ref_pic_set_sps_flag) {
      HEVC_TRY(HevcSyntaxParser::ReadStRefPicSet(sps.num_short_term_ref_pic_sets, sps.num_short_term_ref_pic_sets,
                                                 sps.st_ref_pic_sets, &br, &s.st_ref_pic_set));
    } else {
      if (sps.num_short_term_ref_pic_sets > 1) {
        HEVC_READ_BITS(CeilLog2(static_cast<uint32_t>(sps.num_short_term_ref_pic_sets)), s.short_term_ref_pic_set_idx,
                       "br->ReadBits(ceil(log2(sps->num_short_term_ref_pic_sets)), "
                       "&slice_header->short_term_ref_pic_set_idx)");
      }
      HEVC_CHECK(s.short_term_ref_pic_set_idx < sps.num_short_term_ref_pic_sets,
                 "slice_header->short_term_ref_pic_set_idx < sps->num_short_term_ref_pic_sets");
    }
    if (sps.long_term_ref_pic_present_flag) HEVC_TRY(ReadLongTermPics(br, sps, s));
    if (sps.temporal_mvp_enabled_flag) {
      HEVC_READ_BOOL(s.slice_temporal_mvp_enabled_flag, "br->ReadBool(&slice_header->slice_temporal_mvp_enabled_flag)");
    }
  }
  if (nalu.layer_id() > 0) {
    ParserLogMessage(ParserLogMessage::kError) << "NOT IMPLEMENTED" << "Multi-layer streams are not supported.";
    return SyntaxParseStatus::Unsupported;
  }
  if (sps.sample_adaptive_offset_enabled_flag) {
    HEVC_READ_BOOL(s.slice_sao_luma_flag, "br->ReadBool(&slice_header->slice_sao_luma_flag)");
    if (sps.GetChromaArrayType() != 0) {
      HEVC_READ_BOOL(s.slice_sao_chroma_flag, "br->ReadBool(&slice_header->slice_sao_chroma_flag)");
    }
  }
  s.num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
  s.num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
  if (s.IsPSlice() || s.IsBSlice()) {
    HEVC_READ_BOOL(s.num_ref_idx_active_override_flag, "br->ReadBool(&slice_header->num_ref_idx_active_override_flag)");
    if (s.num_ref_idx_active_override_flag) {
      // The weight table and list modification loops run over these.
      HEVC_READ_UE(s.num_ref_idx_l0_active_minus1, "br->ReadUE(&slice_header->num_ref_idx_l0_active_minus1)");
      HEVC_CHECK(s.num_ref_idx_l0_active_minus1 <= HevcPicParamSet::kMaxRefIdxActiveMinus1,
                 "slice_header->num_ref_idx_l0_active_minus1 <= 14");
      if (s.IsBSlice()) {
        HEVC_READ_UE(s.num_ref_idx_l1_active_minus1, "br->ReadUE(&slice_header->num_ref_idx_l1_active_minus1)");
        HEVC_CHECK(s.num_ref_idx_l1_active_minus1 <= HevcPicParamSet::kMaxRefIdxActiveMinus1,
                   "slice_header->num_ref_idx_l1_active_minus1 <= 14");
      }
    }
    if (pps.lists_modification_present_flag) {
      const int32_t num_pic_total_curr = s.GetNumPicTotalCurr(sps);
      if (num_pic_total_curr > 1) HEVC_TRY(SkipRefPicListsModification(br, s, num_pic_total_curr));
    }
    if (s.IsBSlice()) HEVC_READ_BOOL(s.mvd_l1_zero_flag, "br->ReadBool(&slice_header->mvd_l1_zero_flag)");
    if (pps.cabac_init_present_flag) HEVC_READ_BOOL(s.cabac_init_flag, "br->ReadBool(&slice_header->cabac_init_flag)");
    if (s.slice_temporal_mvp_enabled_flag) {
      if (s.IsBSlice()) HEVC_READ_BOOL(s.collocated_from_l0, "br->ReadBool(&slice_header->collocated_from_l0)");
      if ((s.collocated_from_l0 && s.num_ref_idx_l0_active_minus1 > 0) ||
          (!s.collocated_from_l0 && s.num_ref_idx_l1_active_minus1 > 0)) {
        HEVC_READ_UE(s.collocated_ref_idx, "br->ReadUE(&slice_header->collocated_ref_idx)");
      }
    }
    if ((pps.weighted_pred_flag && s.IsPSlice()) || (pps.weighted_bipred_flag && s.IsBSlice())) {
      HEVC_TRY(SkipPredWeightTable(br, sps, s));
    }
    HEVC_READ_UE(s.five_minus_max_num_merge_cand, "br->ReadUE(&slice_header->five_minus_max_num_merge_cand)");
  }
  HEVC_READ_SE(s.slice_qp_delta, "br->ReadSE(&slice_header->slice_qp_delta)");
  if (pps.slice_chroma_qp_offsets_present_flag) {
    HEVC_READ_SE(s.slice_cb_qp_offset, "br->ReadSE(&slice_header->slice_cb_qp_offset)");
    HEVC_READ_SE(s.slice_cr_qp_offset, "br->ReadSE(&slice_header->slice_cr_qp_offset)");
  }
  if (pps.chroma_qp_offset_list_enabled_flag) {
    HEVC_READ_BOOL(s.cu_chroma_qp_offset_enabled_flag, "br->ReadBool(&slice_header->cu_chroma_qp_offset_enabled_flag)");
  }
  if (pps.deblocking_filter_override_enabled_flag) {
    HEVC_READ_BOOL(s.deblocking_filter_override_flag, "br->ReadBool(&slice_header->deblocking_filter_override_flag)");
  }
  if (s.deblocking_filter_override_flag) {
    HEVC_READ_BOOL(s.slice_deblocking_filter_disabled_flag,
                   "br->ReadBool(&slice_header->slice_deblocking_filter_disabled_flag)");
    if (!s.slice_deblocking_filter_disabled_flag) {
      HEVC_READ_SE(s.slice_beta_offset_div2, "br->ReadSE(&slice_header->slice_beta_offset_div2)");
      HEVC_READ_SE(s.slice_tc_offset_div2, "br->ReadSE(&slice_header->slice_tc_offset_div2)");
    }
  } else {
    s.slice_deblocking_filter_disabled_flag = pps.deblocking_filter_disabled_flag;
  }
  if (pps.loop_filter_across_slices_enabled_flag &&
      (s.slice_sao_luma_flag || s.slice_sao_chroma_flag || !s.slice_deblocking_filter_disabled_flag)) {
    HEVC_READ_BOOL(s.slice_loop_filter_across_slices_enabled_flag,
                   "br->ReadBool( &slice_header->slice_loop_filter_across_slices_enabled_flag)");
  }
  return SyntaxParseStatus::Ok;
}

}  // namespace

// ---- Records ----

uint32_t HevcSeqParamSet::GetPicSizeInCtbsY() const {
  const int64_t ctb_log2 = static_cast<int64_t>(log2_min_luma_coding_block_size_minus3) + 3 +
                           log2_diff_max_min_luma_coding_block_size;
  if (ctb_log2 < 0 || ctb_log2 > 31 || pic_width_in_luma_samples < 1 || pic_height_in_luma_samples < 1) return 0;
  const int64_t ctb_size = int64_t{1} << ctb_log2;
  const int64_t size = ((pic_width_in_luma_samples - 1) / ctb_size + 1) * ((pic_height_in_luma_samples - 1) / ctb_size + 1);
  return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

void HevcSeqParamSet::GetSampleAspectRatio(int32_t* sar_width, int32_t* sar_height) const {
  const int32_t idc = vui.aspect_ratio_idc;
  if (idc == 255) {
    *sar_width = vui.sar_width;
    *sar_height = vui.sar_height;
    return;
  }
  if (idc < 0 || idc > 16) {
    if (ParserDebugEnabled()) ParserLogMessage(ParserLogMessage::kDebug) << "Unknown aspect_ratio_idc " << idc;
    *sar_width = 1;
    *sar_height = 1;
    return;
  }
  *sar_width = kAspectRatios[idc][0];
  *sar_height = kAspectRatios[idc][1];
}

int32_t HevcSliceSegmentHeader::GetNumPicTotalCurr(const HevcSeqParamSet& sps) const {
  const HevcStRefPicSet* set = &st_ref_pic_set;
  if (short_term_ref_pic_set_sps_flag) {
    if (short_term_ref_pic_set_idx < 0 ||
        static_cast<size_t>(short_term_ref_pic_set_idx) >= sps.st_ref_pic_sets.size()) {
      return used_by_curr_pic_lt_count;
    }
    set = &sps.st_ref_pic_sets[static_cast<size_t>(short_term_ref_pic_set_idx)];
  }
  int32_t total = used_by_curr_pic_lt_count;
  const int32_t negative = set->num_negative_pics < HevcStRefPicSet::kMaxRefPicSetCount
                               ? set->num_negative_pics
                               : HevcStRefPicSet::kMaxRefPicSetCount;
  const int32_t positive = set->num_positive_pics < HevcStRefPicSet::kMaxRefPicSetCount
                               ? set->num_positive_pics
                               : HevcStRefPicSet::kMaxRefPicSetCount;
  for (int32_t i = 0; i < negative; ++i) total += set->used_by_curr_pic_s0[i] ? 1 : 0;
  for (int32_t i = 0; i < positive; ++i) total += set->used_by_curr_pic_s1[i] ? 1 : 0;
  return total;
}

void HevcSliceSegmentHeader::Reset() {
  // Field by field: the lists' entries past their counts are left as they
  // are, which saves clearing some 600 bytes per slice.
  used_by_curr_pic_lt_count = 0;
  header_bit_size = 0;
  first_slice_segment_in_pic_flag = false;
  no_output_of_prior_pics_flag = false;
  pic_parameter_set_id = 0;
  dependent_slice_segment_flag = false;
  segment_address = 0;
  slice_type = 0;
  pic_output_flag = true;
  colour_plane_id = 0;
  slice_pic_order_cnt_lsb = 0;
  short_term_ref_pic_set_sps_flag = false;
  short_term_ref_pic_set_idx = 0;
  num_long_term_sps = 0;
  num_long_term_pics = 0;
  slice_temporal_mvp_enabled_flag = false;
  slice_sao_luma_flag = false;
  slice_sao_chroma_flag = false;
  num_ref_idx_active_override_flag = false;
  num_ref_idx_l0_active_minus1 = 0;
  num_ref_idx_l1_active_minus1 = 0;
  mvd_l1_zero_flag = false;
  cabac_init_flag = false;
  collocated_from_l0 = true;
  collocated_ref_idx = 0;
  five_minus_max_num_merge_cand = 0;
  slice_qp_delta = 0;
  slice_cb_qp_offset = 0;
  slice_cr_qp_offset = 0;
  cu_chroma_qp_offset_enabled_flag = false;
  deblocking_filter_override_flag = false;
  slice_deblocking_filter_disabled_flag = false;
  slice_beta_offset_div2 = 0;
  slice_tc_offset_div2 = 0;
  slice_loop_filter_across_slices_enabled_flag = false;
  num_entry_point_offsets = 0;
  offset_len_minus1 = 0;
  st_ref_pic_set.num_negative_pics = 0;
  st_ref_pic_set.num_positive_pics = 0;
  st_ref_pic_set.num_delta_pocs = 0;
}

// ---- HevcSyntaxParser ----

HevcSyntaxParser::HevcSyntaxParser() = default;
HevcSyntaxParser::~HevcSyntaxParser() = default;

SyntaxParseStatus HevcSyntaxParser::ReadStRefPicSet(int32_t num_short_term_ref_pic_sets, int32_t st_rps_idx,
                                                    const std::vector<HevcStRefPicSet>& sets, RbspBitReader* reader,
                                                    HevcStRefPicSet* out_ref_pic_set) {
  constexpr int32_t kMaxRefPicSetCount = HevcStRefPicSet::kMaxRefPicSetCount;
  RbspBitReader& br = *reader;
  HevcStRefPicSet& set = *out_ref_pic_set;
  bool inter_ref_pic_set_prediction = false;
  if (st_rps_idx != 0) HEVC_READ_BOOL(inter_ref_pic_set_prediction, "br->ReadBool(&inter_ref_pic_set_prediction)");

  if (!inter_ref_pic_set_prediction) {
    // Counts are checked before they are stored: a set never claims more
    // entries than its arrays hold.
    int32_t negative, positive;
    HEVC_READ_UE(negative, "br->ReadUE(&out_ref_pic_set->num_negative_pics)");
    HEVC_CHECK(negative <= kMaxRefPicSetCount, "out_ref_pic_set->num_negative_pics <= kMaxRefPicSetCount");
    set.num_negative_pics = negative;
    HEVC_READ_UE(positive, "br->ReadUE(&out_ref_pic_set->num_positive_pics)");
    HEVC_CHECK(positive <= kMaxRefPicSetCount, "out_ref_pic_set->num_positive_pics <= kMaxRefPicSetCount");
    set.num_positive_pics = positive;
    // Deltas are bounded as H.265 bounds them, so the running values of
    // sixteen of them stay far inside 32 bits.
    int32_t running = 0;
    for (int32_t i = 0; i < negative; ++i) {
      int32_t delta_poc_s0_minus1;
      HEVC_READ_UE(delta_poc_s0_minus1, "br->ReadUE(&delta_poc_s0_minus1)");
      HEVC_CHECK(delta_poc_s0_minus1 <= kMaxDeltaPocMinus1, "delta_poc_s0_minus1 <= 32767");
      running -= delta_poc_s0_minus1 + 1;
      set.delta_poc_s0[i] = running;
      HEVC_READ_BOOL(set.used_by_curr_pic_s0[i], "br->ReadBool(&out_ref_pic_set->used_by_curr_pic_s0[i])");
    }
    running = 0;
    for (int32_t i = 0; i < positive; ++i) {
      int32_t delta_poc_s1_minus1;
      HEVC_READ_UE(delta_poc_s1_minus1, "br->ReadUE(&delta_poc_s1_minus1)");
      HEVC_CHECK(delta_poc_s1_minus1 <= kMaxDeltaPocMinus1, "delta_poc_s1_minus1 <= 32767");
      running += delta_poc_s1_minus1 + 1;
      set.delta_poc_s1[i] = running;
      HEVC_READ_BOOL(set.used_by_curr_pic_s1[i], "br->ReadBool(&out_ref_pic_set->used_by_curr_pic_s1[i])");
    }
    set.num_delta_pocs = negative + positive;
    return SyntaxParseStatus::Ok;
  }

  int32_t delta_idx = 1;
  if (st_rps_idx == num_short_term_ref_pic_sets) {
    int32_t delta_idx_minus1;
    HEVC_READ_UE(delta_idx_minus1, "br->ReadUE(&delta_idx)");
    delta_idx = delta_idx_minus1 + 1;
    HEVC_CHECK(delta_idx <= st_rps_idx, "delta_idx <= st_rps_idx");
  }
  // The reference must be one of the sets handed in.
  const int64_t ref_rps_idx = static_cast<int64_t>(st_rps_idx) - delta_idx;
  HEVC_CHECK(ref_rps_idx >= 0 && ref_rps_idx < static_cast<int64_t>(sets.size()), "delta_idx <= st_rps_idx");
  const HevcStRefPicSet& ref = sets[static_cast<size_t>(ref_rps_idx)];
  const int32_t ref_neg = ref.num_negative_pics;
  const int32_t ref_pos = ref.num_positive_pics;
  const int32_t ref_total = ref_neg + ref_pos;  // at most 32

  bool delta_rps_sign;
  int32_t abs_delta_rps_minus1;
  HEVC_READ_BOOL(delta_rps_sign, "br->ReadBool(&delta_rps_sign)");
  HEVC_READ_UE(abs_delta_rps_minus1, "br->ReadUE(&abs_delta_rps_minus1)");
  HEVC_CHECK(abs_delta_rps_minus1 <= kMaxDeltaPocMinus1, "abs_delta_rps_minus1 <= 32767");
  const int32_t delta_rps = delta_rps_sign ? -(abs_delta_rps_minus1 + 1) : abs_delta_rps_minus1 + 1;

  bool used_by_curr_pic_flag[2 * kMaxRefPicSetCount + 1];
  bool use_delta_flag[2 * kMaxRefPicSetCount + 1];
  for (int32_t j = 0; j <= ref_total; ++j) {
    HEVC_READ_BOOL(used_by_curr_pic_flag[j], "br->ReadBool(&temp)");
    use_delta_flag[j] = true;
    if (!used_by_curr_pic_flag[j]) HEVC_READ_BOOL(use_delta_flag[j], "br->ReadBool(&temp)");
  }

  // H.265 (7-61) and (7-62). A reference set and deltaRps can derive more
  // entries than a list holds: the set is refused before the 17th is
  // written.
  int32_t i = 0;
  auto append_negative = [&](int32_t d_poc, bool used) {
    if (i >= kMaxRefPicSetCount) return false;
    set.delta_poc_s0[i] = d_poc;
    set.used_by_curr_pic_s0[i] = used;
    ++i;
    return true;
  };
  for (int32_t j = ref_pos - 1; j >= 0; --j) {
    const int32_t d_poc = ref.delta_poc_s1[j] + delta_rps;
    if (d_poc < 0 && use_delta_flag[ref_neg + j]) {
      HEVC_CHECK(append_negative(d_poc, used_by_curr_pic_flag[ref_neg + j]),
                 "out_ref_pic_set->num_negative_pics <= kMaxRefPicSetCount");
    }
  }
  if (delta_rps < 0 && use_delta_flag[ref_total]) {
    HEVC_CHECK(append_negative(delta_rps, used_by_curr_pic_flag[ref_total]),
               "out_ref_pic_set->num_negative_pics <= kMaxRefPicSetCount");
  }
  for (int32_t j = 0; j < ref_neg; ++j) {
    const int32_t d_poc = ref.delta_poc_s0[j] + delta_rps;
    if (d_poc < 0 && use_delta_flag[j]) {
      HEVC_CHECK(append_negative(d_poc, used_by_curr_pic_flag[j]),
                 "out_ref_pic_set->num_negative_pics <= kMaxRefPicSetCount");
    }
  }
  set.num_negative_pics = i;

  i = 0;
  auto append_positive = [&](int32_t d_poc, bool used) {
    if (i >= kMaxRefPicSetCount) return false;
    set.delta_poc_s1[i] = d_poc;
    set.used_by_curr_pic_s1[i] = used;
    ++i;
    return true;
  };
  for (int32_t j = ref_neg - 1; j >= 0; --j) {
    const int32_t d_poc = ref.delta_poc_s0[j] + delta_rps;
    if (d_poc > 0 && use_delta_flag[j]) {
      HEVC_CHECK(append_positive(d_poc, used_by_curr_pic_flag[j]),
                 "out_ref_pic_set->num_positive_pics <= kMaxRefPicSetCount");
    }
  }
  if (delta_rps > 0 && use_delta_flag[ref_total]) {
    HEVC_CHECK(append_positive(delta_rps, used_by_curr_pic_flag[ref_total]),
               "out_ref_pic_set->num_positive_pics <= kMaxRefPicSetCount");
  }
  for (int32_t j = 0; j < ref_pos; ++j) {
    const int32_t d_poc = ref.delta_poc_s1[j] + delta_rps;
    if (d_poc > 0 && use_delta_flag[ref_neg + j]) {
      HEVC_CHECK(append_positive(d_poc, used_by_curr_pic_flag[ref_neg + j]),
                 "out_ref_pic_set->num_positive_pics <= kMaxRefPicSetCount");
    }
  }
  set.num_positive_pics = i;
  set.num_delta_pocs = set.num_negative_pics + set.num_positive_pics;
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus HevcSyntaxParser::ReadSeqParameterSet(const NalUnit& nalu, int32_t* id) {
  *id = -1;
  RbspBitReader br;
  br.Initialize(nalu.payload(), static_cast<int64_t>(nalu.payload_size()));
  auto sps = std::make_unique<HevcSeqParamSet>();
  HEVC_TRY(ReadSps(br, *sps));
  *id = sps->seq_parameter_set_id;
  sps_[*id] = std::move(sps);
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus HevcSyntaxParser::ReadPicParameterSet(const NalUnit& nalu, int32_t* id) {
  *id = -1;
  RbspBitReader br;
  br.Initialize(nalu.payload(), static_cast<int64_t>(nalu.payload_size()));
  auto pps = std::make_unique<HevcPicParamSet>();
  HEVC_TRY(ReadPps(br, *pps));
  *id = pps->pic_parameter_set_id;
  pps_[*id] = std::move(pps);
  return SyntaxParseStatus::Ok;
}

SyntaxParseStatus HevcSyntaxParser::ReadSliceSegmentHeader(const NalUnit& nalu, HevcSliceSegmentHeader* header) const {
  HevcSliceSegmentHeader& s = *header;
  s.Reset();
  RbspBitReader br;
  const int64_t payload_size =
      nalu.payload_size() > 0x0FFFFFFF ? 0x0FFFFFFF : static_cast<int64_t>(nalu.payload_size());
  br.Initialize(nalu.payload(), payload_size);

  HEVC_READ_BOOL(s.first_slice_segment_in_pic_flag, "br->ReadBool(&slice_header->first_slice_segment_in_pic_flag)");
  if (nalu.type() >= 16 && nalu.type() <= 23) {
    HEVC_READ_BOOL(s.no_output_of_prior_pics_flag, "br->ReadBool(&slice_header->no_output_of_prior_pics_flag)");
  }
  HEVC_READ_UE(s.pic_parameter_set_id, "br->ReadUE(&slice_header->pic_parameter_set_id)");
  const HevcPicParamSet* pps = GetPps(s.pic_parameter_set_id);
  HEVC_CHECK(pps != nullptr, "pps");
  const HevcSeqParamSet* sps = GetSps(pps->seq_parameter_set_id);
  HEVC_CHECK(sps != nullptr, "sps");

  if (!s.first_slice_segment_in_pic_flag) {
    if (pps->dependent_slice_segments_enabled_flag) {
      HEVC_READ_BOOL(s.dependent_slice_segment_flag, "br->ReadBool(&slice_header->dependent_slice_segment_flag)");
    }
    const int bit_length = CeilLog2(sps->GetPicSizeInCtbsY());
    if (bit_length > 0) {
      HEVC_READ_BITS(bit_length, s.segment_address, "br->ReadBits(bit_length, &slice_header->segment_address)");
    }
  }
  if (!s.dependent_slice_segment_flag) HEVC_TRY(ReadIndependentPart(br, nalu, *sps, *pps, s));

  if (pps->tiles_enabled_flag || pps->entropy_coding_sync_enabled_flag) {
    HEVC_READ_UE(s.num_entry_point_offsets, "br->ReadUE(&slice_header->num_entry_point_offsets)");
    if (s.num_entry_point_offsets > 0) {
      HEVC_READ_UE(s.offset_len_minus1, "br->ReadUE(&slice_header->offset_len_minus1)");
      HEVC_CHECK(s.offset_len_minus1 <= 31, "slice_header->offset_len_minus1 <= 31");
      // Nothing reads the offsets, so they are stepped over in one go; a
      // count whose offsets cannot be in the unit is refused first.
      const int64_t offset_bits = static_cast<int64_t>(s.num_entry_point_offsets) * (s.offset_len_minus1 + 1);
      HEVC_CHECK(offset_bits <= br.NumBitsLeft(),
                 "slice_header->num_entry_point_offsets * (slice_header->offset_len_minus1 + 1) <= "
                 "br->NumBitsLeft()");
      HEVC_SKIP(offset_bits,
                "br->ReadBits(slice_header->offset_len_minus1 + 1, &slice_header->entry_point_offset_minus1[i])");
    }
  }
  if (pps->slice_segment_header_extension_present_flag) {
    int32_t extension_length;
    HEVC_READ_UE(extension_length, "br->ReadUE(&extension_length)");
    HEVC_SKIP(static_cast<int64_t>(extension_length) * 8, "br->SkipBits(extension_length * 8)");
  }
  HEVC_SKIP(1, "br->SkipBits(1)");
  HEVC_SKIP(br.NumBitsLeft() % 8, "br->SkipBits(br->NumBitsLeft() % 8)");
  s.header_bit_size = payload_size * 8 - br.NumBitsLeft();
  return SyntaxParseStatus::Ok;
}

// ---- Coded size ----

bool GetHevcCodedSize(const HevcSeqParamSet& sps, int32_t* coded_width, int32_t* coded_height, int32_t* pixel_width,
                      int32_t* pixel_height) {
  int64_t sub_width = 0, sub_height = 0;
  if (sps.conformance_window_flag) {
    switch (sps.chroma_format_idc) {
      case 0: sub_width = 1, sub_height = 1; break;
      case 1: sub_width = 2, sub_height = 2; break;
      case 2: sub_width = 2, sub_height = 1; break;
      case 3: sub_width = 1, sub_height = 1; break;
      default:
        ParserLogMessage(ParserLogMessage::kError) << "Unexpected chroma_format_idc " << sps.chroma_format_idc;
        return false;
    }
  }
  // Offsets are unbounded Exp-Golomb values: 64-bit products, and a window
  // that reaches the picture's side leaves no picture.
  const int64_t crop_x = (static_cast<int64_t>(sps.conf_win_left_offset) + sps.conf_win_right_offset) * sub_width;
  const int64_t crop_y = (static_cast<int64_t>(sps.conf_win_top_offset) + sps.conf_win_bottom_offset) * sub_height;
  uint32_t width = 0, height = 0;
  if (sps.pic_width_in_luma_samples < 1 || sps.pic_height_in_luma_samples < 1 || crop_x < 0 || crop_y < 0 ||
      !CroppedPictureSize(static_cast<uint64_t>(sps.pic_width_in_luma_samples), static_cast<uint64_t>(crop_x), width) ||
      !CroppedPictureSize(static_cast<uint64_t>(sps.pic_height_in_luma_samples), static_cast<uint64_t>(crop_y),
                          height)) {
    return false;
  }
  int32_t sar_width = 1, sar_height = 1;
  sps.GetSampleAspectRatio(&sar_width, &sar_height);
  *coded_width = static_cast<int32_t>(width);
  *coded_height = static_cast<int32_t>(height);
  *pixel_width = sar_width;
  *pixel_height = sar_height;
  return true;
}

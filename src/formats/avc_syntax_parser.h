#pragma once
// The H.264 syntax parser: sequence and picture parameter sets (with VUI,
// HRD and scaling lists) kept by id, slice headers read against them, and
// the first message of an SEI unit. What leaves the formats layer is the
// size of a slice header: protected slices keep their headers clear.
//
// Failures: one debug line "Error in stream: ..." (error level, once per
// process and place, for what is not supported) and an immediate return;
// a failed read leaves the tables as they were. No lock: one thread uses a
// parser at a time, and reading slice headers does not change it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "formats/nal_unit.h"

struct AvcSeqParamSet {
  int32_t profile_idc = 0;
  bool constraint_set0_flag = false;
  bool constraint_set1_flag = false;
  bool constraint_set2_flag = false;
  bool constraint_set3_flag = false;
  bool constraint_set4_flag = false;
  bool constraint_set5_flag = false;
  int32_t level_idc = 0;
  int32_t seq_parameter_set_id = 0;

  int32_t chroma_format_idc = 0;
  bool separate_colour_plane_flag = false;
  int32_t bit_depth_luma_minus8 = 0;
  int32_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;
  // In coded (scan) order.
  int32_t scaling_list4x4[6][16] = {};
  int32_t scaling_list8x8[6][64] = {};

  int32_t log2_max_frame_num_minus4 = 0;
  int32_t pic_order_cnt_type = 0;
  int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  bool delta_pic_order_always_zero_flag = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  int32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  int32_t expected_delta_per_pic_order_cnt_cycle = 0;
  int32_t offset_for_ref_frame[255] = {};

  int32_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  int32_t pic_width_in_mbs_minus1 = 0;
  int32_t pic_height_in_map_units_minus1 = 0;
  bool frame_mbs_only_flag = false;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;
  bool frame_cropping_flag = false;
  int32_t frame_crop_left_offset = 0;
  int32_t frame_crop_right_offset = 0;
  int32_t frame_crop_top_offset = 0;
  int32_t frame_crop_bottom_offset = 0;

  bool vui_parameters_present_flag = false;
  int32_t sar_width = 0;
  int32_t sar_height = 0;
  int32_t transfer_characteristics = 0;
  bool bitstream_restriction_flag = false;
  int32_t max_num_reorder_frames = 0;
  int32_t max_dec_frame_buffering = 0;

  // 0 with separate colour planes, else chroma_format_idc.
  int32_t chroma_array_type = 0;
};

struct AvcPicParamSet {
  int32_t pic_parameter_set_id = 0;
  int32_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  bool bottom_field_pic_order_in_frame_present_flag = false;
  int32_t num_slice_groups_minus1 = 0;
  int32_t num_ref_idx_l0_default_active_minus1 = 0;
  int32_t num_ref_idx_l1_default_active_minus1 = 0;
  bool weighted_pred_flag = false;
  int32_t weighted_bipred_idc = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t pic_init_qs_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  bool deblocking_filter_control_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool redundant_pic_cnt_present_flag = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  int32_t scaling_list4x4[6][16] = {};
  int32_t scaling_list8x8[6][64] = {};
  int32_t second_chroma_qp_index_offset = 0;
};

struct AvcPicNumModification {
  int32_t modification_of_pic_nums_idc;
  // abs_diff_pic_num_minus1 (idc 0 or 1) or long_term_pic_num (idc 2).
  int32_t value;
};

struct AvcWeightFactors {
  static constexpr int kMaxReferences = 32;
  bool luma_weight_flag[kMaxReferences];
  bool chroma_weight_flag[kMaxReferences];
  int32_t luma_weight[kMaxReferences];
  int32_t luma_offset[kMaxReferences];
  int32_t chroma_weight[kMaxReferences][2];
  int32_t chroma_offset[kMaxReferences][2];
};

struct AvcRefPicMarkingOp {
  int32_t memory_mgmnt_control_operation;
  int32_t difference_of_pic_nums_minus1;
  int32_t long_term_pic_num;
  int32_t long_term_frame_idx;
  int32_t max_long_term_frame_idx_plus1;
};

// Plain data on the caller's stack. A read zeroes the fields up to the
// tables at its start, and each table when its syntax structure is met
// (entries past the counts read stay zero); a table whose structure the
// slice does not carry is left as it was: zeroing all of them for every
// slice would cost more than reading a short header.
struct AvcSliceHeader {
  static constexpr int kMaxListOps = 32;

  bool idr_pic_flag;
  int32_t nal_ref_idc;
  const uint8_t* nalu_data;
  uint64_t nalu_size;
  // Bits of the escaped payload (after the NAL header) that the slice
  // header takes, emulation-prevention bytes passed counting 8 each.
  uint64_t header_bit_size;

  int32_t first_mb_in_slice;
  int32_t slice_type;
  int32_t pic_parameter_set_id;
  int32_t frame_num;
  bool field_pic_flag;
  int32_t idr_pic_id;
  int32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  int32_t redundant_pic_cnt;

  bool direct_spatial_mv_pred_flag;
  bool num_ref_idx_active_override_flag;
  int32_t num_ref_idx_l0_active_minus1;
  int32_t num_ref_idx_l1_active_minus1;

  bool ref_pic_list_modification_flag_l0;
  bool ref_pic_list_modification_flag_l1;
  int32_t luma_log2_weight_denom;
  int32_t chroma_log2_weight_denom;
  bool no_output_of_prior_pics_flag;
  bool long_term_reference_flag;
  bool adaptive_ref_pic_marking_mode_flag;

  int32_t cabac_init_idc;
  int32_t slice_qp_delta;
  bool sp_for_switch_flag;
  int32_t slice_qs_delta;
  int32_t disable_deblocking_filter_idc;
  int32_t slice_alpha_c0_offset_div2;
  int32_t slice_beta_offset_div2;

  // The tables (see above).
  AvcPicNumModification ref_list_l0_modifications[kMaxListOps];
  AvcPicNumModification ref_list_l1_modifications[kMaxListOps];
  AvcWeightFactors pred_weight_table_l0;
  AvcWeightFactors pred_weight_table_l1;
  AvcRefPicMarkingOp dec_ref_pic_marking[kMaxListOps];

  bool IsPSlice() const { return slice_type % 5 == 0; }
  bool IsBSlice() const { return slice_type % 5 == 1; }
  bool IsISlice() const { return slice_type % 5 == 2; }
  bool IsSPSlice() const { return slice_type % 5 == 3; }
  bool IsSISlice() const { return slice_type % 5 == 4; }
};

struct AvcSeiMessage {
  int32_t payload_type = 0;
  int32_t payload_size = 0;
  // Recovery point (type 6).
  int32_t recovery_frame_cnt = 0;
  bool exact_match_flag = false;
  bool broken_link_flag = false;
  int32_t changing_slice_group_idc = 0;
};

class AvcSyntaxParser {
 public:
  AvcSyntaxParser();
  ~AvcSyntaxParser();
  AvcSyntaxParser(const AvcSyntaxParser&) = delete;
  AvcSyntaxParser& operator=(const AvcSyntaxParser&) = delete;

  // The unit's type is not tested: the caller hands SPS (PPS) units only.
  // id is -1 unless the set was stored (replacing one of the same id).
  SyntaxParseStatus ReadSeqParameterSet(const NalUnit& nalu, int32_t* id);
  SyntaxParseStatus ReadPicParameterSet(const NalUnit& nalu, int32_t* id);
  // A coded slice unit (type 1 or 5). On anything but Ok the record is
  // partly filled and not to be used.
  SyntaxParseStatus ReadSliceHeader(const NalUnit& nalu, AvcSliceHeader* header) const;
  // The first message of an SEI unit; only the recovery point is understood.
  SyntaxParseStatus ReadSeiMessage(const NalUnit& nalu, AvcSeiMessage* message) const;

  const AvcSeqParamSet* GetSps(int32_t id) const {
    return id >= 0 && id < kMaxSpsCount ? sps_[id].get() : nullptr;
  }
  const AvcPicParamSet* GetPps(int32_t id) const {
    const auto found = pps_.find(id);
    return found == pps_.end() ? nullptr : found->second.get();
  }

 private:
  static constexpr int32_t kMaxSpsCount = 32;
  std::array<std::unique_ptr<AvcSeqParamSet>, kMaxSpsCount> sps_;
  std::map<int32_t, std::unique_ptr<AvcPicParamSet>> pps_;
};

// The picture size after cropping and the pixel aspect (1:1 when no SAR was
// sent) of an SPS. False for an unknown chroma format, a crop that empties
// the picture, or a side beyond 65535.
bool GetAvcCodedSize(const AvcSeqParamSet& sps, int32_t* coded_width, int32_t* coded_height, int32_t* pixel_width,
                     int32_t* pixel_height);

#pragma once
// The H.265 syntax parser: sequence and picture parameter sets (with
// profile_tier_level, VUI and HRD; scaling lists stepped over) kept by id,
// short-term reference picture sets, and slice segment headers read against
// them. What leaves the formats layer is the size of a slice segment
// header: protected slices keep their headers clear.
//
// Failures: one debug line "Failure while processing <read>" (built only
// when debug lines are written) and an immediate return; a failed read
// leaves the tables as they were. Counts that size lists or loops are
// bounded by the H.265 limits before anything is sized, so a hostile unit
// cannot ask for an absurd allocation. No lock: one thread uses a parser at
// a time, and reading slice headers does not change it.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "formats/nal_unit.h"

class RbspBitReader;

// One derived short-term reference picture set (H.265 7.3.7, 7.4.8). Only
// the first num_negative_pics (num_positive_pics) entries are meaningful.
struct HevcStRefPicSet {
  static constexpr int32_t kMaxRefPicSetCount = 16;

  int32_t delta_poc_s0[kMaxRefPicSetCount];
  int32_t delta_poc_s1[kMaxRefPicSetCount];
  bool used_by_curr_pic_s0[kMaxRefPicSetCount];
  bool used_by_curr_pic_s1[kMaxRefPicSetCount];
  int32_t num_negative_pics = 0;
  int32_t num_positive_pics = 0;
  int32_t num_delta_pocs = 0;
};

struct HevcVuiParameters {
  bool aspect_ratio_info_present_flag = false;
  int32_t aspect_ratio_idc = 0;
  int32_t sar_width = 0;
  int32_t sar_height = 0;
  int32_t transfer_characteristics = 0;
  bool bitstream_restriction_flag = false;
  int32_t min_spatial_segmentation_idc = 0;
};

struct HevcSeqParamSet {
  int32_t video_parameter_set_id = 0;
  int32_t max_sub_layers_minus1 = 0;
  bool temporal_id_nesting_flag = false;
  // The 88 general profile bits byte by byte, then general_level_idc.
  int32_t general_profile_tier_level_data[12] = {};

  int32_t seq_parameter_set_id = 0;
  int32_t chroma_format_idc = 0;
  bool separate_colour_plane_flag = false;
  int32_t pic_width_in_luma_samples = 0;
  int32_t pic_height_in_luma_samples = 0;
  bool conformance_window_flag = false;
  int32_t conf_win_left_offset = 0;
  int32_t conf_win_right_offset = 0;
  int32_t conf_win_top_offset = 0;
  int32_t conf_win_bottom_offset = 0;

  int32_t bit_depth_luma_minus8 = 0;
  int32_t bit_depth_chroma_minus8 = 0;
  int32_t log2_max_pic_order_cnt_lsb_minus4 = 0;

  bool sub_layer_ordering_info_present_flag = false;
  int32_t max_dec_pic_buffering_minus1[8] = {};
  int32_t max_num_reorder_pics[8] = {};
  int32_t max_latency_increase_plus1[8] = {};

  int32_t log2_min_luma_coding_block_size_minus3 = 0;
  int32_t log2_diff_max_min_luma_coding_block_size = 0;
  int32_t log2_min_luma_transform_block_size_minus2 = 0;
  int32_t log2_diff_max_min_luma_transform_block_size = 0;
  int32_t max_transform_hierarchy_depth_inter = 0;
  int32_t max_transform_hierarchy_depth_intra = 0;

  bool scaling_list_enabled_flag = false;
  bool scaling_list_data_present_flag = false;
  bool amp_enabled_flag = false;
  bool sample_adaptive_offset_enabled_flag = false;
  bool pcm_enabled_flag = false;
  int32_t pcm_sample_bit_depth_luma_minus1 = 0;
  int32_t pcm_sample_bit_depth_chroma_minus1 = 0;
  int32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  int32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  bool pcm_loop_filter_disabled_flag = false;

  int32_t num_short_term_ref_pic_sets = 0;
  std::vector<HevcStRefPicSet> st_ref_pic_sets;

  bool long_term_ref_pic_present_flag = false;
  int32_t num_long_term_ref_pics = 0;
  std::vector<int32_t> lt_ref_pic_poc_lsb;
  std::vector<bool> used_by_curr_pic_lt_flags;

  bool temporal_mvp_enabled_flag = false;
  bool strong_intra_smoothing_enabled_flag = false;
  bool vui_parameters_present = false;
  HevcVuiParameters vui;

  // The bounds the reader enforces (H.265 7.4.3.2.1).
  static constexpr int32_t kMaxShortTermRefPicSets = 64;
  static constexpr int32_t kMaxLongTermRefPicsSps = 32;

  // Coding tree blocks per picture. The reader keeps CtbLog2SizeY within 4
  // to 6 and each side within 1 to 65535, so this fits 32 bits; a record
  // filled by hand outside those bounds gives 0.
  uint32_t GetPicSizeInCtbsY() const;
  // 0 with separate colour planes, else chroma_format_idc.
  int32_t GetChromaArrayType() const { return separate_colour_plane_flag ? 0 : chroma_format_idc; }
  // By aspect_ratio_idc (H.265 Table E.1): 0 and unknown values give 1:1
  // (unknown ones logged), 255 the sar_width:sar_height read.
  void GetSampleAspectRatio(int32_t* sar_width, int32_t* sar_height) const;
};

struct HevcPicParamSet {
  int32_t pic_parameter_set_id = 0;
  int32_t seq_parameter_set_id = 0;
  bool dependent_slice_segments_enabled_flag = false;
  bool output_flag_present_flag = false;
  int32_t num_extra_slice_header_bits = 0;
  bool sign_data_hiding_enabled_flag = false;
  bool cabac_init_present_flag = false;
  int32_t num_ref_idx_l0_default_active_minus1 = 0;
  int32_t num_ref_idx_l1_default_active_minus1 = 0;
  int32_t init_qp_minus26 = 0;
  bool constrained_intra_pred_flag = false;
  bool transform_skip_enabled_flag = false;
  bool cu_qp_delta_enabled_flag = false;
  int32_t diff_cu_qp_delta_depth = 0;
  int32_t cb_qp_offset = 0;
  int32_t cr_qp_offset = 0;
  bool slice_chroma_qp_offsets_present_flag = false;
  bool weighted_pred_flag = false;
  bool weighted_bipred_flag = false;
  bool transquant_bypass_enabled_flag = false;
  bool tiles_enabled_flag = false;
  bool entropy_coding_sync_enabled_flag = false;
  int32_t num_tile_columns_minus1 = 0;
  int32_t num_tile_rows_minus1 = 0;
  bool uniform_spacing_flag = true;
  std::vector<int32_t> column_width_minus1;
  std::vector<int32_t> row_height_minus1;
  bool loop_filter_across_tiles_enabled_flag = true;
  bool loop_filter_across_slices_enabled_flag = false;
  bool deblocking_filter_control_present_flag = false;
  bool deblocking_filter_override_enabled_flag = false;
  bool deblocking_filter_disabled_flag = false;
  int32_t beta_offset_div2 = 0;
  int32_t tc_offset_div2 = 0;
  bool scaling_list_data_present_flag = false;
  bool lists_modification_present_flag = false;
  int32_t log2_parallel_merge_level_minus2 = 0;
  bool slice_segment_header_extension_present_flag = false;
  bool chroma_qp_offset_list_enabled_flag = false;

  // The largest tile grid of H.265 Table A.8. A PPS may arrive before its
  // SPS, so the bounds are fixed numbers, not derived from the picture.
  static constexpr int32_t kMaxTileColumns = 20;
  static constexpr int32_t kMaxTileRows = 22;
  // num_ref_idx_l0/l1 (default) active minus 1: 0 to 14 (H.265 7.4.3.3.1).
  static constexpr int32_t kMaxRefIdxActiveMinus1 = 14;
};

struct HevcLongTermPicInfo {
  bool delta_poc_msb_present_flag;
  int32_t delta_poc_msb_cycle_lt;
};

// Plain data on the caller's stack, filled without heap allocation: a read
// resets the scalar fields and the counts; list entries past their counts
// are not meaningful. Entry point offsets are stepped over (nothing reads
// them): only their count and width are kept.
struct HevcSliceSegmentHeader {
  // num_long_term_sps + num_long_term_pics, at most (H.265 7.4.7.1 with
  // the SPS and picture buffer bounds).
  static constexpr int32_t kMaxLongTermPics = 32;

  int32_t used_by_curr_pic_lt_count;
  // Bits of the stored payload (after the two NAL header bytes) up to and
  // including byte_alignment(), emulation-prevention bytes counting 8 each.
  int64_t header_bit_size;

  bool first_slice_segment_in_pic_flag;
  bool no_output_of_prior_pics_flag;
  int32_t pic_parameter_set_id;
  bool dependent_slice_segment_flag;
  int32_t segment_address;
  int32_t slice_type;  // 0 B, 1 P, 2 I
  bool pic_output_flag;
  int32_t colour_plane_id;
  int32_t slice_pic_order_cnt_lsb;
  bool short_term_ref_pic_set_sps_flag;
  int32_t short_term_ref_pic_set_idx;
  int32_t num_long_term_sps;
  int32_t num_long_term_pics;
  bool slice_temporal_mvp_enabled_flag;
  bool slice_sao_luma_flag;
  bool slice_sao_chroma_flag;
  bool num_ref_idx_active_override_flag;
  int32_t num_ref_idx_l0_active_minus1;
  int32_t num_ref_idx_l1_active_minus1;
  bool mvd_l1_zero_flag;
  bool cabac_init_flag;
  bool collocated_from_l0;
  int32_t collocated_ref_idx;
  int32_t five_minus_max_num_merge_cand;
  int32_t slice_qp_delta;
  int32_t slice_cb_qp_offset;
  int32_t slice_cr_qp_offset;
  bool cu_chroma_qp_offset_enabled_flag;
  bool deblocking_filter_override_flag;
  bool slice_deblocking_filter_disabled_flag;
  int32_t slice_beta_offset_div2;
  int32_t slice_tc_offset_div2;
  bool slice_loop_filter_across_slices_enabled_flag;
  int32_t num_entry_point_offsets;
  int32_t offset_len_minus1;

  // The lists (see above).
  HevcStRefPicSet st_ref_pic_set;
  HevcLongTermPicInfo long_term_pics_info[kMaxLongTermPics];

  bool IsBSlice() const { return slice_type == 0; }
  bool IsPSlice() const { return slice_type == 1; }
  bool IsISlice() const { return slice_type == 2; }

  // NumPicTotalCurr against the slice's active SPS.
  int32_t GetNumPicTotalCurr(const HevcSeqParamSet& sps) const;
  // A new header: zero / false / empty, except pic_output_flag and
  // collocated_from_l0 (true, as H.265 infers them when absent).
  void Reset();
};

class HevcSyntaxParser {
 public:
  HevcSyntaxParser();
  ~HevcSyntaxParser();
  HevcSyntaxParser(const HevcSyntaxParser&) = delete;
  HevcSyntaxParser& operator=(const HevcSyntaxParser&) = delete;

  // The unit's type is not tested: the caller hands SPS (PPS) units only.
  // id is -1 unless the set was stored (replacing one of the same id). A
  // PPS is stored even when its SPS is not (yet).
  SyntaxParseStatus ReadSeqParameterSet(const NalUnit& nalu, int32_t* id);
  SyntaxParseStatus ReadPicParameterSet(const NalUnit& nalu, int32_t* id);
  // A VCL unit (type below 32). On anything but Ok the record is partly
  // filled and not to be used; header_bit_size is then 0.
  SyntaxParseStatus ReadSliceSegmentHeader(const NalUnit& nalu, HevcSliceSegmentHeader* header) const;

  // One st_ref_pic_set(st_rps_idx): sets are the SPS's sets read so far
  // (those a predicted set may refer to). The slice header's own set has
  // st_rps_idx equal to num_short_term_ref_pic_sets.
  static SyntaxParseStatus ReadStRefPicSet(int32_t num_short_term_ref_pic_sets, int32_t st_rps_idx,
                                           const std::vector<HevcStRefPicSet>& sets, RbspBitReader* br,
                                           HevcStRefPicSet* out_ref_pic_set);

  const HevcSeqParamSet* GetSps(int32_t id) const {
    const auto found = sps_.find(id);
    return found == sps_.end() ? nullptr : found->second.get();
  }
  const HevcPicParamSet* GetPps(int32_t id) const {
    const auto found = pps_.find(id);
    return found == pps_.end() ? nullptr : found->second.get();
  }

 private:
  std::map<int32_t, std::unique_ptr<HevcSeqParamSet>> sps_;
  std::map<int32_t, std::unique_ptr<HevcPicParamSet>> pps_;
};

// The picture size after the conformance window and the pixel aspect of an
// SPS. False, with nothing written, for an unknown chroma_format_idc when a
// window is present (logged), or when the window reaches the picture size.
bool GetHevcCodedSize(const HevcSeqParamSet& sps, int32_t* coded_width, int32_t* coded_height, int32_t* pixel_width,
                      int32_t* pixel_height);

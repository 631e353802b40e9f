#pragma once
// Crafted H.265 parameter sets and slice segments for the syntax parser
// tests, written with the independent bit writer of codec_bits.h. Every
// field the parser reads can be set; the defaults make a 1920x1080 4:2:0
// stream with 64x64 coding tree blocks and nothing optional.
#include <cstdint>
#include <functional>
#include <vector>

#include "formats/codec_bits.h"

namespace test {

// The two NAL unit header bytes.
inline Bits& PutHevcNalHeader(Bits& b, int type, int layer_id = 0, int temporal_id = 0) {
  return b.Put(0, 1).Put(type, 6).Put(layer_id, 6).Put(temporal_id + 1, 3);
}

// One st_ref_pic_set as written: explicit (negative / positive entries of
// delta minus 1 and used flag) or predicted.
struct HevcStRpsDraft {
  struct Entry {
    uint64_t delta_minus1;
    bool used;
  };
  std::vector<Entry> negative;
  std::vector<Entry> positive;
  bool predict = false;
  uint64_t delta_idx_minus1 = 0;  // written for a slice's own set only
  bool sign = false;
  uint64_t abs_delta_rps_minus1 = 0;
  struct Flags {
    bool used;
    bool use_delta;  // written when used is 0
  };
  std::vector<Flags> flags;  // refTotal + 1 rounds
};

// st_ref_pic_set(idx) of an SPS with count sets (idx == count: a slice's).
inline void PutHevcStRps(Bits& b, const HevcStRpsDraft& s, int idx, int count) {
  if (idx != 0) b.Flag(s.predict);
  if (s.predict) {
    if (idx == count) b.UE(s.delta_idx_minus1);
    b.Flag(s.sign).UE(s.abs_delta_rps_minus1);
    for (const auto& f : s.flags) {
      b.Flag(f.used);
      if (!f.used) b.Flag(f.use_delta);
    }
    return;
  }
  b.UE(s.negative.size()).UE(s.positive.size());
  for (const auto& e : s.negative) b.UE(e.delta_minus1).Flag(e.used);
  for (const auto& e : s.positive) b.UE(e.delta_minus1).Flag(e.used);
}

struct HevcSpsDraft {
  int id = 0;
  int max_sub_layers_minus1 = 0;
  // Per sub-layer below the highest: (profile present, level present).
  std::vector<std::pair<bool, bool>> sub_layer_flags;
  int chroma_format_idc = 1;
  bool separate_colour_planes = false;
  uint64_t width = 1920;
  uint64_t height = 1080;
  bool window = false;
  uint64_t window_offsets[4] = {0, 0, 0, 0};  // left, right, top, bottom
  int bit_depth_luma_minus8 = 0;
  int bit_depth_chroma_minus8 = 0;
  uint64_t log2_max_poc_lsb_minus4 = 4;
  bool ordering_info = true;
  uint64_t log2_min_cb_minus3 = 0;
  uint64_t log2_diff_max_min_cb = 3;
  // Writes scaling_list_data() after both scaling flags (1) when set.
  std::function<void(Bits&)> scaling_list_data;
  bool sao = false;
  bool pcm = false;
  uint64_t num_short_term_sets = 0;  // written as is; sets from st_sets
  std::vector<HevcStRpsDraft> st_sets;
  bool long_term = false;
  uint64_t num_long_term = 0;  // written as is; entries from lt_entries
  std::vector<std::pair<uint32_t, bool>> lt_entries;  // (poc lsb, used)
  bool temporal_mvp = false;
  // Writes the VUI after vui_parameters_present_flag 1 when set.
  std::function<void(Bits&)> vui;
  bool trailing = true;
};

// The NAL unit (type 33), escaped.
inline std::vector<uint8_t> HevcSpsUnit(const HevcSpsDraft& s) {
  Bits b;
  PutHevcNalHeader(b, 33);
  b.Put(0, 4).Put(s.max_sub_layers_minus1, 3).Flag(true);
  // profile_tier_level: Main, level 4.1.
  b.Put(0, 2).Flag(false).Put(1, 5).Put(0x60000000, 32).Put(0x90, 8).Put(0, 40).Put(123, 8);
  for (int i = 0; i < s.max_sub_layers_minus1; ++i) {
    const auto f = i < static_cast<int>(s.sub_layer_flags.size()) ? s.sub_layer_flags[i] : std::make_pair(false, false);
    b.Flag(f.first).Flag(f.second);
  }
  if (s.max_sub_layers_minus1 > 0) b.Put(0, 2 * (8 - s.max_sub_layers_minus1));
  for (int i = 0; i < s.max_sub_layers_minus1; ++i) {
    const auto f = i < static_cast<int>(s.sub_layer_flags.size()) ? s.sub_layer_flags[i] : std::make_pair(false, false);
    if (f.first) b.Put(1, 8).Put(0x60000000, 32).Put(0x90, 8).Put(0, 40);
    if (f.second) b.Put(90, 8);
  }
  b.UE(s.id).UE(s.chroma_format_idc);
  if (s.chroma_format_idc == 3) b.Flag(s.separate_colour_planes);
  b.UE(s.width).UE(s.height).Flag(s.window);
  if (s.window) {
    for (uint64_t v : s.window_offsets) b.UE(v);
  }
  b.UE(s.bit_depth_luma_minus8).UE(s.bit_depth_chroma_minus8).UE(s.log2_max_poc_lsb_minus4).Flag(s.ordering_info);
  for (int i = s.ordering_info ? 0 : s.max_sub_layers_minus1; i <= s.max_sub_layers_minus1; ++i) {
    b.UE(4 + i).UE(2 + i).UE(i);
  }
  b.UE(s.log2_min_cb_minus3).UE(s.log2_diff_max_min_cb).UE(0).UE(3).UE(1).UE(2);
  b.Flag(static_cast<bool>(s.scaling_list_data));
  if (s.scaling_list_data) {
    b.Flag(true);
    s.scaling_list_data(b);
  }
  b.Flag(false).Flag(s.sao).Flag(s.pcm);
  if (s.pcm) b.Put(7, 4).Put(7, 4).UE(0).UE(1).Flag(true);
  b.UE(s.num_short_term_sets);
  for (size_t i = 0; i < s.st_sets.size(); ++i) {
    PutHevcStRps(b, s.st_sets[i], static_cast<int>(i), static_cast<int>(s.num_short_term_sets));
  }
  b.Flag(s.long_term);
  if (s.long_term) {
    b.UE(s.num_long_term);
    for (const auto& [lsb, used] : s.lt_entries) b.Put(lsb, static_cast<int>(s.log2_max_poc_lsb_minus4 + 4)).Flag(used);
  }
  b.Flag(s.temporal_mvp).Flag(true);  // strong_intra_smoothing_enabled_flag
  b.Flag(static_cast<bool>(s.vui));
  if (s.vui) s.vui(b);
  if (s.trailing) b.Flag(false).Trailing();  // sps_extension_present_flag
  return Escape(b.Data(), 2);
}

struct HevcPpsDraft {
  int id = 0;
  int sps_id = 0;
  bool dependent_slices = false;
  bool output_flag_present = false;
  int extra_slice_header_bits = 0;
  bool cabac_init_present = false;
  uint64_t l0_default_minus1 = 0;
  uint64_t l1_default_minus1 = 0;
  int64_t init_qp_minus26 = 0;
  bool transform_skip = false;
  bool cu_qp_delta = false;
  uint64_t cu_qp_delta_depth = 0;
  bool slice_chroma_qp_offsets = false;
  bool weighted_pred = false;
  bool weighted_bipred = false;
  bool tiles = false;
  bool entropy_sync = false;
  uint64_t tile_columns_minus1 = 0;
  uint64_t tile_rows_minus1 = 0;
  bool uniform = true;
  std::vector<uint64_t> column_widths_minus1;  // written when not uniform
  std::vector<uint64_t> row_heights_minus1;
  bool loop_filter_across_slices = false;
  bool deblocking_control = false;
  bool deblocking_override_enabled = false;
  bool deblocking_disabled = false;
  // Writes scaling_list_data() after pps_scaling_list_data_present_flag 1.
  std::function<void(Bits&)> scaling_list_data;
  bool lists_modification = false;
  bool header_extension = false;
  bool extension = false;
  bool range_extension = false;
  bool chroma_qp_offset_list = false;
  // After the range extension's last flag read: raw bits, then no trailing
  // bits when set (the reader must stop before them).
  std::function<void(Bits&)> tail;
  bool trailing = true;
};

// The NAL unit (type 34), escaped.
inline std::vector<uint8_t> HevcPpsUnit(const HevcPpsDraft& s, size_t* bits_before_extension = nullptr) {
  Bits b;
  PutHevcNalHeader(b, 34);
  b.UE(s.id).UE(s.sps_id).Flag(s.dependent_slices).Flag(s.output_flag_present).Put(s.extra_slice_header_bits, 3);
  b.Flag(true).Flag(s.cabac_init_present).UE(s.l0_default_minus1).UE(s.l1_default_minus1).SE(s.init_qp_minus26);
  b.Flag(false).Flag(s.transform_skip).Flag(s.cu_qp_delta);
  if (s.cu_qp_delta) b.UE(s.cu_qp_delta_depth);
  b.SE(-1).SE(1).Flag(s.slice_chroma_qp_offsets).Flag(s.weighted_pred).Flag(s.weighted_bipred).Flag(false);
  b.Flag(s.tiles).Flag(s.entropy_sync);
  if (s.tiles) {
    b.UE(s.tile_columns_minus1).UE(s.tile_rows_minus1).Flag(s.uniform);
    if (!s.uniform) {
      for (uint64_t v : s.column_widths_minus1) b.UE(v);
      for (uint64_t v : s.row_heights_minus1) b.UE(v);
    }
    b.Flag(true);
  }
  b.Flag(s.loop_filter_across_slices).Flag(s.deblocking_control);
  if (s.deblocking_control) {
    b.Flag(s.deblocking_override_enabled).Flag(s.deblocking_disabled);
    if (!s.deblocking_disabled) b.SE(-2).SE(3);
  }
  b.Flag(static_cast<bool>(s.scaling_list_data));
  if (s.scaling_list_data) s.scaling_list_data(b);
  b.Flag(s.lists_modification).UE(0).Flag(s.header_extension).Flag(s.extension);
  if (bits_before_extension != nullptr) *bits_before_extension = b.Count() - 16;
  if (s.extension) {
    b.Flag(s.range_extension).Put(0, 7);
    if (s.range_extension) {
      if (s.transform_skip) b.UE(1);
      b.Flag(false).Flag(s.chroma_qp_offset_list);
    }
  }
  if (s.tail) s.tail(b);
  if (s.trailing) b.Trailing();
  return Escape(b.Data(), 2);
}

// A slice segment NAL unit: the two header bytes, the slice segment header
// bits written by the caller, byte_alignment() (a 1, then zeros), then
// slice data bytes; escaped as a stream carries it. aligned_bits gets the
// header's size in unescaped payload bits, alignment included.
inline std::vector<uint8_t> HevcSliceUnit(int type, const Bits& header, size_t* aligned_bits = nullptr,
                                          int layer_id = 0, int temporal_id = 0,
                                          const std::vector<uint8_t>& data = {0x9A, 0xBC, 0xDE, 0x80}) {
  Bits b;
  PutHevcNalHeader(b, type, layer_id, temporal_id);
  std::vector<uint8_t> raw = b.Data();
  Bits body = header;
  body.Put(1, 1).AlignZero();
  if (aligned_bits != nullptr) *aligned_bits = body.Count();
  body.Bytes(data);
  const std::vector<uint8_t> bytes = body.Data();
  raw.insert(raw.end(), bytes.begin(), bytes.end());
  return Escape(raw, 2);
}

// scaling_list_data() with every list coded: prediction from the previous
// matrix for odd matrixIds, explicit coefficients otherwise.
inline void PutHevcScalingListData(Bits& b) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      const bool explicit_list = matrix_id % 2 == 0;
      b.Flag(explicit_list);
      if (!explicit_list) {
        b.UE(1);
        continue;
      }
      const int coef_num = size_id == 0 ? 16 : 64;
      if (size_id > 1) b.SE(8);
      for (int i = 0; i < coef_num; ++i) b.SE(i % 3 - 1);
    }
  }
}

}  // namespace test

#pragma once
// Crafted H.264 parameter sets and slices for the syntax parser tests,
// written with the independent bit writer of codec_bits.h. Every field the
// parser reads can be set; the defaults make a small 4:2:0 High stream.
#include <cstdint>
#include <functional>
#include <vector>

#include "formats/codec_bits.h"

namespace test {

struct AvcSpsDraft {
  int profile_idc = 100;
  int id = 0;
  int chroma_format_idc = 1;
  bool separate_colour_planes = false;
  // Writes seq_scaling_matrix_present_flag's lists when set.
  std::function<void(Bits&)> scaling_lists;
  int log2_max_frame_num_minus4 = 0;
  int poc_type = 0;
  int log2_max_poc_lsb_minus4 = 2;
  bool delta_always_zero = false;
  std::vector<int64_t> offsets_for_ref_frame;
  int max_num_ref_frames = 1;
  int width_mbs_minus1 = 3;
  int height_units_minus1 = 3;
  bool frame_mbs_only = true;
  bool crop = false;
  int crop_offsets[4] = {0, 0, 0, 0};  // left, right, top, bottom
  // Writes the VUI after vui_parameters_present_flag 1 when set.
  std::function<void(Bits&)> vui;
};

// The NAL unit (header 0x67), escaped.
inline std::vector<uint8_t> AvcSpsUnit(const AvcSpsDraft& s) {
  Bits b;
  b.Put(0x67, 8).Put(s.profile_idc, 8).Put(0, 8).Put(30, 8).UE(s.id);
  const int p = s.profile_idc;
  if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128) {
    b.UE(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) b.Flag(s.separate_colour_planes);
    b.UE(0).UE(0).Flag(false).Flag(static_cast<bool>(s.scaling_lists));
    if (s.scaling_lists) s.scaling_lists(b);
  }
  b.UE(s.log2_max_frame_num_minus4).UE(s.poc_type);
  if (s.poc_type == 0) b.UE(s.log2_max_poc_lsb_minus4);
  if (s.poc_type == 1) {
    b.Flag(s.delta_always_zero).SE(0).SE(0).UE(s.offsets_for_ref_frame.size());
    for (int64_t v : s.offsets_for_ref_frame) b.SE(v);
  }
  b.UE(s.max_num_ref_frames).Flag(false).UE(s.width_mbs_minus1).UE(s.height_units_minus1).Flag(s.frame_mbs_only);
  if (!s.frame_mbs_only) b.Flag(true);
  b.Flag(true).Flag(s.crop);
  if (s.crop) b.UE(s.crop_offsets[0]).UE(s.crop_offsets[1]).UE(s.crop_offsets[2]).UE(s.crop_offsets[3]);
  b.Flag(static_cast<bool>(s.vui));
  if (s.vui) s.vui(b);
  b.Trailing();
  return Escape(b.Data(), 1);
}

struct AvcPpsDraft {
  int id = 0;
  int sps_id = 0;
  bool cabac = false;
  bool bottom_field_poc = false;
  int slice_groups_minus1 = 0;
  int l0_default_minus1 = 0;
  int l1_default_minus1 = 0;
  bool weighted_pred = false;
  int weighted_bipred_idc = 0;
  int qp_minus26 = 0;
  int chroma_qp_offset = 0;
  bool deblocking_control = false;
  bool redundant_pic_cnt = false;
  // The optional tail (transform_8x8_mode_flag on).
  bool extended = false;
  bool transform_8x8 = false;
  std::function<void(Bits&)> scaling_lists;
  int second_chroma_qp_offset = 0;
};

inline std::vector<uint8_t> AvcPpsUnit(const AvcPpsDraft& s) {
  Bits b;
  b.Put(0x68, 8).UE(s.id).UE(s.sps_id).Flag(s.cabac).Flag(s.bottom_field_poc).UE(s.slice_groups_minus1);
  if (s.slice_groups_minus1 > 0) b.UE(0).UE(0).UE(0);  // slice_group_map_type 0, run lengths
  b.UE(s.l0_default_minus1).UE(s.l1_default_minus1).Flag(s.weighted_pred).Put(s.weighted_bipred_idc, 2);
  b.SE(s.qp_minus26).SE(0).SE(s.chroma_qp_offset);
  b.Flag(s.deblocking_control).Flag(false).Flag(s.redundant_pic_cnt);
  if (s.extended) {
    b.Flag(s.transform_8x8).Flag(static_cast<bool>(s.scaling_lists));
    if (s.scaling_lists) s.scaling_lists(b);
    b.SE(s.second_chroma_qp_offset);
  }
  b.Trailing();
  return Escape(b.Data(), 1);
}

// A slice NAL unit: header byte, the slice header bits written by the
// caller, then slice data bytes; escaped as a stream would carry it.
inline std::vector<uint8_t> AvcSliceUnit(uint8_t header, const Bits& slice_header,
                                         const std::vector<uint8_t>& data = {0x9A, 0xBC, 0xDE, 0x80}) {
  Bits b;
  b.Put(header, 8);
  std::vector<uint8_t> raw = b.Data();
  // Slice header bits, then the data aligned as CAVLC data would follow it.
  Bits body = slice_header;
  body.Bytes(data);
  const std::vector<uint8_t> bytes = body.Data();
  raw.insert(raw.end(), bytes.begin(), bytes.end());
  return Escape(raw, 1);
}

}  // namespace test

#include "formats/avc_config.h"

#include "core/base/logger.h"
#include "formats/annexb.h"
#include "formats/bit_access.h"
#include "formats/picture_size.h"

namespace {

// Limits of the counted loops; real streams stay far below.
constexpr uint32_t kMaxHrdCpbCount = 1024;
constexpr uint32_t kMaxPocCycle = 1024;

bool Skip(BitReader& r, uint32_t bits) { return r.SkipBits(bits); }

bool SkipUE(BitReader& r) {
  uint32_t unused;
  return r.ReadUE(unused);
}

bool SkipSE(BitReader& r) {
  int32_t unused;
  return r.ReadSE(unused);
}

bool ReadFlag(BitReader& r, bool& flag) { return r.ReadBool(flag); }

bool SkipScalingList(BitReader& r, uint32_t entries) {
  int64_t last = 8;
  for (uint32_t j = 0; j < entries; ++j) {
    int32_t delta;
    if (!r.ReadSE(delta)) return false;
    const int64_t next = ((last + delta + 256) % 256 + 256) % 256;
    if (next == 0) break;  // the rest of the list repeats the last scale
    last = next;
  }
  return true;
}

bool ParseHrd(BitReader& r, AvcSpsInfo& info) {
  uint32_t cpb_cnt_minus1;
  if (!r.ReadUE(cpb_cnt_minus1) || cpb_cnt_minus1 > kMaxHrdCpbCount) return false;
  if (!Skip(r, 8)) return false;  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    if (!SkipUE(r) || !SkipUE(r) || !Skip(r, 1)) return false;
  }
  if (!Skip(r, 5)) return false;  // initial_cpb_removal_delay_length_minus1
  uint8_t cpb_removal, dpb_output, time_offset;
  if (!r.ReadBits8(5, cpb_removal) || !r.ReadBits8(5, dpb_output) || !r.ReadBits8(5, time_offset)) return false;
  info.cpb_removal_delay_length = cpb_removal + 1u;
  info.dpb_output_delay_length = dpb_output + 1u;
  info.time_offset_length = time_offset;
  return true;
}

bool ParseVui(BitReader& r, AvcSpsInfo& info) {
  bool flag;
  if (!ReadFlag(r, flag)) return false;  // aspect_ratio_info_present_flag
  if (flag) {
    uint8_t idc;
    if (!r.ReadByte(idc)) return false;
    if (idc == 255 && !Skip(r, 32)) return false;  // sar_width, sar_height
  }
  if (!ReadFlag(r, flag)) return false;  // overscan_info_present_flag
  if (flag && !Skip(r, 1)) return false;
  if (!ReadFlag(r, flag)) return false;  // video_signal_type_present_flag
  if (flag) {
    bool colour;
    if (!Skip(r, 4) || !ReadFlag(r, colour)) return false;
    if (colour && !Skip(r, 24)) return false;
  }
  if (!ReadFlag(r, flag)) return false;  // chroma_loc_info_present_flag
  if (flag && (!SkipUE(r) || !SkipUE(r))) return false;
  if (!ReadFlag(r, flag)) return false;  // timing_info_present_flag
  if (flag) {
    uint32_t units, scale;
    if (!r.ReadU32(units) || !r.ReadU32(scale) || !ReadFlag(r, info.fixed_frame_rate_flag)) return false;
    if (units == 0 || scale == 0) units = scale = 0;
    info.num_units_in_tick = units;
    info.time_scale = scale;
  }
  bool nal_hrd, vcl_hrd;
  if (!ReadFlag(r, nal_hrd)) return false;
  if (nal_hrd && !ParseHrd(r, info)) return false;
  if (!ReadFlag(r, vcl_hrd)) return false;
  if (vcl_hrd && !ParseHrd(r, info)) return false;
  if ((nal_hrd || vcl_hrd) && !Skip(r, 1)) return false;  // low_delay_hrd_flag
  if (!ReadFlag(r, info.pic_struct_present_flag)) return false;
  if (!ReadFlag(r, flag)) return false;  // bitstream_restriction_flag
  if (!flag) return true;
  if (!Skip(r, 1)) return false;  // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; ++i) {
    if (!SkipUE(r)) return false;
  }
  uint32_t reorder;
  if (!r.ReadUE(reorder) || !SkipUE(r)) return false;  // max_num_reorder_frames, max_dec_frame_buffering
  info.max_num_reorder_frames = reorder > INT32_MAX ? INT32_MAX : static_cast<int32_t>(reorder);
  return true;
}

bool IsHighProfile(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 144:
      return true;
    default:
      return false;
  }
}

bool ParseSpsRbsp(BitReader& r, AvcSpsInfo& info) {
  uint8_t profile_idc;
  if (!r.ReadByte(profile_idc) || !Skip(r, 16) || !SkipUE(r)) return false;
  uint32_t chroma_format_idc = 1;
  if (IsHighProfile(profile_idc)) {
    if (!r.ReadUE(chroma_format_idc)) return false;
    if (chroma_format_idc == 3 && !Skip(r, 1)) return false;  // separate_colour_plane_flag
    if (!SkipUE(r) || !SkipUE(r) || !Skip(r, 1)) return false;  // bit depths, qpprime flag
    bool scaling_matrix;
    if (!ReadFlag(r, scaling_matrix)) return false;
    if (scaling_matrix) {
      const uint32_t lists = chroma_format_idc == 3 ? 12 : 8;
      for (uint32_t i = 0; i < lists; ++i) {
        bool present;
        if (!ReadFlag(r, present)) return false;
        if (present && !SkipScalingList(r, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  uint32_t poc_type;
  if (!SkipUE(r) || !r.ReadUE(poc_type)) return false;  // log2_max_frame_num_minus4
  if (poc_type == 0) {
    if (!SkipUE(r)) return false;
  } else if (poc_type == 1) {
    uint32_t cycle;
    if (!Skip(r, 1) || !SkipSE(r) || !SkipSE(r) || !r.ReadUE(cycle) || cycle > kMaxPocCycle) return false;
    for (uint32_t i = 0; i < cycle; ++i) {
      if (!SkipSE(r)) return false;
    }
  }
  uint32_t width_mbs_minus1, height_units_minus1;
  bool frame_mbs_only;
  if (!SkipUE(r) || !Skip(r, 1) || !r.ReadUE(width_mbs_minus1) || !r.ReadUE(height_units_minus1) ||
      !ReadFlag(r, frame_mbs_only)) {
    return false;
  }
  info.frame_mbs_only_flag = frame_mbs_only;
  if (!frame_mbs_only && !Skip(r, 1)) return false;  // mb_adaptive_frame_field_flag
  if (!Skip(r, 1)) return false;                     // direct_8x8_inference_flag
  bool cropping;
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (!ReadFlag(r, cropping)) return false;
  if (cropping) {
    for (uint32_t& offset : crop) {
      if (!r.ReadUE(offset)) return false;
    }
  }
  uint32_t crop_unit_x = 1, crop_unit_y = 1;
  if (chroma_format_idc == 1) {
    crop_unit_x = crop_unit_y = 2;
  } else if (chroma_format_idc == 2) {
    crop_unit_x = 2;
  }
  const uint64_t field_factor = frame_mbs_only ? 1 : 2;
  crop_unit_y *= static_cast<uint32_t>(field_factor);
  const uint64_t coded_width = (static_cast<uint64_t>(width_mbs_minus1) + 1) * 16;
  const uint64_t coded_height = field_factor * (static_cast<uint64_t>(height_units_minus1) + 1) * 16;
  if (!CroppedPictureSize(coded_width, (static_cast<uint64_t>(crop[0]) + crop[1]) * crop_unit_x, info.width) ||
      !CroppedPictureSize(coded_height, (static_cast<uint64_t>(crop[2]) + crop[3]) * crop_unit_y, info.height)) {
    return false;
  }
  bool vui;
  if (!ReadFlag(r, vui)) return false;
  return !vui || ParseVui(r, info);
}

}  // namespace

bool ParseAvcSps(const uint8_t* data, uint32_t size, AvcSpsInfo& info) {
  if (data == nullptr || size < 1 || (data[0] & 0x1F) != 7) return false;
  info = AvcSpsInfo();
  // An escaped payload is parsed from an unescaped copy.
  SocketBuffer scratch(size - 1, size - 1);
  RbspView rbsp;
  if (!UnescapeRbsp(data + 1, size - 1, scratch, rbsp)) return false;
  BitReader reader(rbsp.data, rbsp.size);
  return ParseSpsRbsp(reader, info);
}

bool ParseAvcDecoderConfig(const uint8_t* data, uint32_t size, uint32_t& max_width, uint32_t& max_height,
                           AvcSpsInfo* info) {
  if (data == nullptr || size < 6) {
    LogError("[VM] wrong message size %d", static_cast<int>(size));
    return false;
  }
  max_width = 0;
  max_height = 0;
  const uint32_t count = data[5] & 0x1F;
  // Offsets count from byte 5, as the record's SPS table does.
  const uint64_t n = size - 5;
  uint64_t cursor = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (cursor + 2 > n) {
      LogError("[VM] wrong message size %d", static_cast<int>(n));
      return false;
    }
    const uint32_t length = (static_cast<uint32_t>(data[5 + cursor]) << 8) | data[5 + cursor + 1];
    if (cursor + 2 + length > n) {
      LogError("[VM] wrong message size %d", static_cast<int>(n));
      return false;
    }
    AvcSpsInfo sps;
    if (ParseAvcSps(data + 5 + cursor + 2, length, sps)) {
      if (sps.width > max_width) max_width = sps.width;
      if (sps.height > max_height) max_height = sps.height;
      if (i == 0 && info != nullptr) *info = sps;
    }
    cursor += 2 + length;
  }
  return true;
}

std::string AvcCodecString(uint8_t profile_idc, uint8_t constraint_flags, uint8_t level_idc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "avc1.";
  for (uint8_t byte : {profile_idc, constraint_flags, level_idc}) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

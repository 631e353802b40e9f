#include "formats/hevc_config.h"

#include <cstdio>

#include "formats/annexb.h"
#include "formats/bit_access.h"
#include "formats/picture_size.h"

namespace {

constexpr uint8_t kVpsType = 32;
constexpr uint8_t kSpsType = 33;
constexpr uint8_t kPpsType = 34;
constexpr size_t kMaxRecordField = 0xFFFF;

bool SkipUE(BitReader& r) {
  uint32_t unused;
  return r.ReadUE(unused);
}

bool ParseProfileTierLevel(BitReader& r, uint32_t max_sub_layers_minus1, HevcSpsInfo& info) {
  if (!r.PeekBytes(info.general_profile_bytes.data(), 12)) return false;
  HevcGeneralProfile p;
  uint8_t flags, constraint_byte;
  uint32_t constraint_word;
  if (!r.ReadBits8(2, p.profile_space) || !r.ReadBits8(1, p.tier_flag) || !r.ReadBits8(5, p.profile_idc) ||
      !r.ReadU32(p.profile_compatibility_flags) || !r.ReadByte(flags) || !r.ReadByte(constraint_byte) ||
      !r.ReadU32(constraint_word) || !r.ReadByte(p.level_idc)) {
    return false;
  }
  p.progressive_source_flag = (flags >> 7) & 1;
  p.interlaced_source_flag = (flags >> 6) & 1;
  p.non_packed_constraint_flag = (flags >> 5) & 1;
  p.frame_only_constraint_flag = (flags >> 4) & 1;
  p.constraint_bits = (static_cast<uint64_t>(flags & 0x0F) << 40) | (static_cast<uint64_t>(constraint_byte) << 32) |
                      constraint_word;
  info.codec_string = MakeHevcCodecString(p);

  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (!r.ReadBool(profile_present[i]) || !r.ReadBool(level_present[i])) return false;
  }
  if (max_sub_layers_minus1 > 0 && !r.SkipBits((8 - max_sub_layers_minus1) * 2)) return false;
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i] && !r.SkipBits(88)) return false;
    if (level_present[i] && !r.SkipBits(8)) return false;
  }
  return true;
}

bool ParseSpsRbsp(BitReader& r, HevcSpsInfo& info) {
  uint8_t first;
  if (!r.ReadByte(first)) return false;
  const uint32_t max_sub_layers_minus1 = (first >> 1) & 7;
  info.temporal_id_nested = first & 1;
  if (max_sub_layers_minus1 + 1 > info.num_temporal_layers) {
    info.num_temporal_layers = static_cast<uint8_t>(max_sub_layers_minus1 + 1);
  }
  if (!ParseProfileTierLevel(r, max_sub_layers_minus1, info)) return false;

  if (!SkipUE(r) || !r.ReadUE(info.chroma_format_idc)) return false;
  if (info.chroma_format_idc == 3 && !r.SkipBits(1)) return false;  // separate_colour_plane_flag
  const uint64_t sub_width = (info.chroma_format_idc == 1 || info.chroma_format_idc == 2) ? 2 : 1;
  const uint64_t sub_height = info.chroma_format_idc == 1 ? 2 : 1;

  uint32_t width, height;
  bool window;
  uint32_t offsets[4] = {0, 0, 0, 0};  // left, right, top, bottom
  if (!r.ReadUE(width) || !r.ReadUE(height) || !r.ReadBool(window)) return false;
  if (window) {
    for (uint32_t& offset : offsets) {
      if (!r.ReadUE(offset)) return false;
    }
  }
  if (!CroppedPictureSize(width, (static_cast<uint64_t>(offsets[0]) + offsets[1]) * sub_width, info.width) ||
      !CroppedPictureSize(height, (static_cast<uint64_t>(offsets[2]) + offsets[3]) * sub_height, info.height)) {
    return false;
  }

  bool ordering_info;
  if (!r.ReadUE(info.bit_depth_luma_minus8) || !r.ReadUE(info.bit_depth_chroma_minus8) || !SkipUE(r) ||
      !r.ReadBool(ordering_info)) {
    return false;
  }
  for (uint32_t i = ordering_info ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    uint32_t reorder;
    if (!SkipUE(r) || !r.ReadUE(reorder) || !SkipUE(r)) return false;
    info.max_num_reorder_pics = reorder > INT32_MAX ? INT32_MAX : static_cast<int32_t>(reorder);
  }
  return true;
}

// The bytes of one array of the record; 0 when its count or a length does
// not fit 16 bits.
uint64_t ArrayBytes(const NalUnitList& units) {
  if (units.size() > kMaxRecordField) return 0;
  uint64_t bytes = 3;
  for (const NalUnitBuffer& unit : units) {
    if (unit.Size() > kMaxRecordField) return 0;
    bytes += 2 + unit.Size();
  }
  return bytes;
}

// Appends cannot fail: the room is reserved before.
void AppendArray(SocketBuffer& out, uint8_t nal_type, const NalUnitList& units) {
  out.AppendUInt8(nal_type);  // array_completeness 0
  out.AppendUInt16BE(static_cast<uint16_t>(units.size()));
  for (const NalUnitBuffer& unit : units) {
    out.AppendUInt16BE(static_cast<uint16_t>(unit.Size()));
    out.Append(unit.Data(), unit.Size());
  }
}

uint32_t ReadU16At(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

}  // namespace

std::string MakeHevcCodecString(const HevcGeneralProfile& p) {
  char text[96];
  int n = std::snprintf(text, sizeof(text), "hvc1.");
  if (p.profile_space >= 1 && p.profile_space <= 3) text[n++] = static_cast<char>('A' + p.profile_space - 1);
  n += std::snprintf(text + n, sizeof(text) - n, "%u.%X.%c%u.", static_cast<unsigned>(p.profile_idc),
                     ReverseBits32(p.profile_compatibility_flags), p.tier_flag ? 'H' : 'L',
                     static_cast<unsigned>(p.level_idc));
  const uint8_t first = static_cast<uint8_t>((p.progressive_source_flag ? 0x80 : 0) |
                                             (p.interlaced_source_flag ? 0x40 : 0) |
                                             (p.non_packed_constraint_flag ? 0x20 : 0) |
                                             (p.frame_only_constraint_flag ? 0x10 : 0) |
                                             ((p.constraint_bits >> 40) & 0x0F));
  n += std::snprintf(text + n, sizeof(text) - n, "%02X", first);
  // Bytes 39-32 down to 7-0; trailing zero bytes are left out.
  int last = -1;
  for (int i = 0; i < 5; ++i) {
    if (((p.constraint_bits >> (32 - 8 * i)) & 0xFF) != 0) last = i;
  }
  for (int i = 0; i <= last; ++i) {
    n += std::snprintf(text + n, sizeof(text) - n, ".%02X",
                       static_cast<unsigned>((p.constraint_bits >> (32 - 8 * i)) & 0xFF));
  }
  return std::string(text, n);
}

bool ParseHevcSps(const uint8_t* data, uint32_t size, HevcSpsInfo& info) {
  if (data == nullptr || size < 2) return false;
  if (((data[0] >> 1) & 0x3F) != kSpsType || (data[1] & 7) == 0) return false;
  // An escaped payload is parsed from an unescaped copy.
  SocketBuffer scratch(size - 2, size - 2);
  RbspView rbsp;
  if (!UnescapeRbsp(data + 2, size - 2, scratch, rbsp)) return false;
  BitReader reader(rbsp.data, rbsp.size);
  return ParseSpsRbsp(reader, info);
}

bool HevcSpsInfo::WriteHvcC(SocketBuffer& out, const NalUnitList& vps, const NalUnitList& sps,
                            const NalUnitList& pps) {
  constexpr uint64_t kFixedBytes = 23;
  const uint64_t vps_bytes = ArrayBytes(vps), sps_bytes = ArrayBytes(sps), pps_bytes = ArrayBytes(pps);
  if (vps_bytes == 0 || sps_bytes == 0 || pps_bytes == 0) return false;
  if (!out.Reserve(out.Size() + kFixedBytes + vps_bytes + sps_bytes + pps_bytes)) return false;
  if (min_spatial_segmentation_idc > 4095) min_spatial_segmentation_idc = 0;
  out.AppendUInt8(1);  // configurationVersion
  out.Append(general_profile_bytes.data(), general_profile_bytes.size());
  out.AppendUInt16BE(static_cast<uint16_t>(0xF000u | min_spatial_segmentation_idc));
  out.AppendUInt8(static_cast<uint8_t>(0xFC | parallelism_type));
  out.AppendUInt8(static_cast<uint8_t>(0xFC | chroma_format_idc));
  out.AppendUInt8(static_cast<uint8_t>(0xF8 | bit_depth_luma_minus8));
  out.AppendUInt8(static_cast<uint8_t>(0xF8 | bit_depth_chroma_minus8));
  out.AppendUInt16BE(0);  // avgFrameRate
  // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3.
  out.AppendUInt8(static_cast<uint8_t>((num_temporal_layers << 3) | (temporal_id_nested << 2) | 3));
  out.AppendUInt8(3);  // numOfArrays
  AppendArray(out, kVpsType, vps);
  AppendArray(out, kSpsType, sps);
  AppendArray(out, kPpsType, pps);
  return true;
}

bool ParseHvcC(const uint8_t* data, uint32_t size, std::vector<NalUnitView>& vps, std::vector<NalUnitView>& sps,
               std::vector<NalUnitView>& pps) {
  if (data == nullptr || size < 23) return false;
  uint64_t pos = 22;
  const uint32_t arrays = data[pos++];
  for (uint32_t a = 0; a < arrays; ++a) {
    if (pos + 3 > size) return false;
    const uint8_t type = data[pos] & 0x3F;
    const uint32_t count = ReadU16At(data + pos + 1);
    pos += 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (pos + 2 > size) return false;
      const uint32_t length = ReadU16At(data + pos);
      pos += 2;
      if (length == 0 || pos + length > size) return false;
      const NalUnitView view{data + pos, length};
      if (type == kVpsType) {
        vps.push_back(view);
      } else if (type == kSpsType) {
        sps.push_back(view);
      } else if (type == kPpsType) {
        pps.push_back(view);
      }
      pos += length;
    }
  }
  return true;
}

bool ParseHvcCParameterSets(const uint8_t* data, uint32_t size, NalUnitList& vps, NalUnitList& sps,
                            NalUnitList& pps) {
  std::vector<NalUnitView> vps_views, sps_views, pps_views;
  if (!ParseHvcC(data, size, vps_views, sps_views, pps_views)) return false;
  for (const NalUnitView& v : vps_views) vps.emplace_back(v.data, v.size);
  for (const NalUnitView& v : sps_views) sps.emplace_back(v.data, v.size);
  for (const NalUnitView& v : pps_views) pps.emplace_back(v.data, v.size);
  return true;
}

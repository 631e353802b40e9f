#include "formats/av1_config.h"

#include <algorithm>
#include <cstdio>

#include "formats/bit_access.h"

namespace {

constexpr uint8_t kSequenceHeaderObu = 1;
constexpr uint8_t kSelectScreenContentTools = 2;
// color_description defaults (CP_UNSPECIFIED, TC_UNSPECIFIED, MC_UNSPECIFIED).
constexpr uint8_t kUnspecified = 2;
constexpr uint8_t kPrimariesBt709 = 1;
constexpr uint8_t kTransferSrgb = 13;
constexpr uint8_t kMatrixIdentity = 0;

bool ReadFlag(BitReader& r, bool& flag) { return r.ReadBool(flag); }

bool ParseColorConfig(BitReader& r, Av1SequenceHeaderInfo& info) {
  bool high_bitdepth;
  if (!ReadFlag(r, high_bitdepth)) return false;
  info.high_bitdepth = high_bitdepth;
  uint32_t bit_depth = 8;
  if (info.seq_profile == 2 && high_bitdepth) {
    bool twelve_bit;
    if (!ReadFlag(r, twelve_bit)) return false;
    info.twelve_bit = twelve_bit;
    bit_depth = twelve_bit ? 12 : 10;
  } else if (info.seq_profile <= 2) {
    bit_depth = high_bitdepth ? 10 : 8;
  }
  bool mono = false;
  if (info.seq_profile != 1 && !ReadFlag(r, mono)) return false;
  info.mono_chrome = mono;
  bool description;
  if (!ReadFlag(r, description)) return false;
  uint8_t primaries = kUnspecified, transfer = kUnspecified, matrix = kUnspecified;
  if (description && (!r.ReadByte(primaries) || !r.ReadByte(transfer) || !r.ReadByte(matrix))) return false;
  if (mono) {
    info.subsampling_x = info.subsampling_y = 1;
    info.chroma_sample_position = 0;
    return true;
  }
  if (primaries == kPrimariesBt709 && transfer == kTransferSrgb && matrix == kMatrixIdentity) {
    info.subsampling_x = info.subsampling_y = 0;
    return true;
  }
  if (!r.SkipBits(1)) return false;  // color_range
  if (info.seq_profile == 0) {
    info.subsampling_x = info.subsampling_y = 1;
  } else if (info.seq_profile == 1) {
    info.subsampling_x = info.subsampling_y = 0;
  } else if (bit_depth == 12) {
    if (!r.ReadBits8(1, info.subsampling_x)) return false;
    info.subsampling_y = 0;
    if (info.subsampling_x && !r.ReadBits8(1, info.subsampling_y)) return false;
  } else {
    info.subsampling_x = 1;
    info.subsampling_y = 0;
  }
  if (info.subsampling_x && info.subsampling_y && !r.ReadBits8(2, info.chroma_sample_position)) return false;
  return true;
}

}  // namespace

bool ReadLeb128(BitReader& reader, uint64_t& value) {
  value = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t byte;
    if (!reader.ReadByte(byte)) return false;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  return true;
}

bool ParseAv1SequenceHeaderObu(BitReader& r, Av1SequenceHeaderInfo& info) {
  bool forbidden, extension, has_size;
  uint8_t obu_type;
  if (!ReadFlag(r, forbidden) || forbidden || !r.ReadBits8(4, obu_type) || !ReadFlag(r, extension) ||
      !ReadFlag(r, has_size) || !r.SkipBits(1)) {
    return false;
  }
  if (extension && !r.SkipBits(8)) return false;
  uint64_t obu_size;
  if (has_size && !ReadLeb128(r, obu_size)) return false;
  if (obu_type != kSequenceHeaderObu) return false;

  bool reduced;
  if (!r.ReadBits8(3, info.seq_profile) || !r.SkipBits(1) || !ReadFlag(r, reduced)) return false;
  if (reduced) {
    if (!r.ReadBits8(5, info.seq_level_idx)) return false;
  } else {
    bool timing, display_delay;
    uint8_t points_minus1;
    if (!ReadFlag(r, timing) || timing) return false;
    if (!ReadFlag(r, display_delay) || !r.ReadBits8(5, points_minus1)) return false;
    for (uint32_t i = 0; i <= points_minus1; ++i) {
      uint8_t level, tier = 0, delay = 0;
      if (!r.SkipBits(12) || !r.ReadBits8(5, level)) return false;  // operating_point_idc
      if (level > 7 && !r.ReadBits8(1, tier)) return false;
      if (display_delay) {
        bool present;
        if (!ReadFlag(r, present)) return false;
        if (present) {
          uint8_t minus1;
          if (!r.ReadBits8(4, minus1)) return false;
          delay = static_cast<uint8_t>(minus1 + 1);
        }
      }
      if (i == 0) {
        info.seq_level_idx = level;
        info.seq_tier = tier;
        info.initial_display_delay = delay;
      }
    }
  }
  uint8_t width_bits_minus1, height_bits_minus1;
  uint32_t width_minus1, height_minus1;
  if (!r.ReadBits8(4, width_bits_minus1) || !r.ReadBits8(4, height_bits_minus1) ||
      !r.ReadBits32(width_bits_minus1 + 1u, width_minus1) || !r.ReadBits32(height_bits_minus1 + 1u, height_minus1)) {
    return false;
  }
  info.max_frame_width = width_minus1 + 1;
  info.max_frame_height = height_minus1 + 1;
  if (!reduced) {
    bool frame_ids;
    if (!ReadFlag(r, frame_ids)) return false;
    if (frame_ids && !r.SkipBits(7)) return false;
  }
  if (!r.SkipBits(3)) return false;  // 128x128 superblock, filter intra, intra edge filter
  if (!reduced) {
    bool order_hint, choose_screen_content_tools;
    // interintra compound, masked compound, warped motion, dual filter
    if (!r.SkipBits(4) || !ReadFlag(r, order_hint)) return false;
    if (order_hint && !r.SkipBits(2)) return false;  // jnt_comp, ref_frame_mvs
    if (!ReadFlag(r, choose_screen_content_tools)) return false;
    uint8_t force_screen_content_tools = kSelectScreenContentTools;
    if (!choose_screen_content_tools && !r.ReadBits8(1, force_screen_content_tools)) return false;
    if (force_screen_content_tools > 0) {
      bool choose_integer_mv;
      if (!ReadFlag(r, choose_integer_mv)) return false;
      if (!choose_integer_mv && !r.SkipBits(1)) return false;  // seq_force_integer_mv
    }
    if (order_hint && !r.SkipBits(3)) return false;  // order_hint_bits_minus_1
  }
  if (!r.SkipBits(3)) return false;  // superres, CDEF, loop restoration
  return ParseColorConfig(r, info);
}

bool ParseAv1CodecConfigurationRecord(const uint8_t* data, uint32_t size, Av1SequenceHeaderInfo& info) {
  BitReader r(data, data == nullptr ? 0 : size);
  bool marker;
  if (!ReadFlag(r, marker) || !marker || !r.SkipBits(7)) return false;
  if (!r.ReadBits8(3, info.seq_profile) || !r.ReadBits8(5, info.seq_level_idx) || !r.ReadBits8(1, info.seq_tier) ||
      !r.ReadBits8(1, info.high_bitdepth) || !r.ReadBits8(1, info.twelve_bit)) {
    return false;
  }
  // monochrome, subsampling, sample position, reserved, presentation delay
  if (!r.SkipBits(13)) return false;
  Av1SequenceHeaderInfo header;
  if (!ParseAv1SequenceHeaderObu(r, header)) return false;
  info.max_frame_width = header.max_frame_width;
  info.max_frame_height = header.max_frame_height;
  return true;
}

bool WriteAv1CodecConfigurationRecord(std::vector<uint8_t>& out, const uint8_t* obu, uint32_t size) {
  Av1SequenceHeaderInfo info;
  BitReader r(obu, obu == nullptr ? 0 : size);
  if (!ParseAv1SequenceHeaderObu(r, info)) return false;
  out.assign(static_cast<size_t>(size) + 4, 0);
  BitWriter w(out.data(), 4);
  const bool delay_present = info.initial_display_delay != 0;
  const bool written =
      w.WriteBits(1, 1) && w.WriteBits(1, 7) && w.WriteBits(info.seq_profile, 3) &&
      w.WriteBits(info.seq_level_idx, 5) && w.WriteBits(info.seq_tier, 1) && w.WriteBits(info.high_bitdepth, 1) &&
      w.WriteBits(info.twelve_bit, 1) && w.WriteBits(info.mono_chrome, 1) && w.WriteBits(info.subsampling_x, 1) &&
      w.WriteBits(info.subsampling_y, 1) && w.WriteBits(info.chroma_sample_position, 2) && w.WriteBits(0, 3) &&
      w.WriteBits(delay_present ? 1 : 0, 1) && w.WriteBits(delay_present ? info.initial_display_delay - 1u : 0, 4);
  if (!written || w.GetBytePosition() != 4 || w.GetBitOffset() != 0) return false;
  std::copy(obu, obu + size, out.begin() + 4);
  return true;
}

std::string Av1CodecString(const Av1SequenceHeaderInfo& info) {
  const unsigned bit_depth = 8 + 2u * info.high_bitdepth + 2u * info.twelve_bit;
  char text[48];
  const int n = std::snprintf(text, sizeof(text), "av01.%01u.%02u%c.%02u", static_cast<unsigned>(info.seq_profile),
                              static_cast<unsigned>(info.seq_level_idx), info.seq_tier == 1 ? 'H' : 'M', bit_depth);
  return std::string(text, n);
}

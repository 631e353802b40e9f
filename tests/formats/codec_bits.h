#pragma once
// Builders of crafted codec bitstreams for the tests: a bit string writer
// independent of the code under test, and parameter sets, AV1 sequence
// headers and LATM elements made from a few fields.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace test {

// Most-significant-bit-first bit string.
class Bits {
 public:
  Bits& Put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) PutBit((value >> i) & 1);
    return *this;
  }
  Bits& Flag(bool value) { return Put(value ? 1 : 0, 1); }
  Bits& UE(uint64_t value) {
    const uint64_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    Put(0, length);
    return Put(coded, length + 1);
  }
  Bits& SE(int64_t value) { return UE(value <= 0 ? static_cast<uint64_t>(-2 * value) : 2 * value - 1); }
  Bits& Bytes(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) Put(b, 8);
    return *this;
  }
  // rbsp_trailing_bits.
  Bits& Trailing() {
    PutBit(1);
    while (count_ % 8 != 0) PutBit(0);
    return *this;
  }
  Bits& AlignZero() {
    while (count_ % 8 != 0) PutBit(0);
    return *this;
  }
  size_t Count() const { return count_; }
  // Whole bytes; a partly written last byte is padded with zero bits.
  std::vector<uint8_t> Data() const { return data_; }

 private:
  void PutBit(int bit) {
    if (count_ % 8 == 0) data_.push_back(0);
    if (bit) data_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> data_;
  size_t count_ = 0;
};

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Inserts emulation-prevention bytes (00 00 0x with x <= 3 becomes
// 00 00 03 0x) after the first skip bytes (the NAL header).
inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& raw, size_t skip) {
  std::vector<uint8_t> out(raw.begin(), raw.begin() + skip);
  int zeros = 0;
  for (size_t i = skip; i < raw.size(); ++i) {
    if (zeros >= 2 && raw[i] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(raw[i]);
    zeros = raw[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// ---------------------------------------------------------------------------
// H.264 SPS

struct AvcHrd {
  uint64_t cpb_cnt_minus1 = 0;
  uint32_t cpb_removal_delay_length_minus1 = 23;
  uint32_t dpb_output_delay_length_minus1 = 23;
  uint32_t time_offset_length = 24;
};

struct AvcSpsFields {
  uint32_t profile_idc = 66;
  uint64_t chroma_format_idc = 1;  // written only for the high profiles
  bool scaling_matrix = false;     // high profiles: every list present
  uint64_t poc_type = 0;
  uint64_t poc_cycle = 0;  // pic_order_cnt_type 1
  uint64_t width_mbs_minus1 = 119;
  uint64_t height_units_minus1 = 67;
  bool frame_mbs_only = true;
  bool cropping = false;
  uint64_t crop[4] = {0, 0, 0, 0};
  bool vui = false;
  bool aspect_ratio_255 = false;
  bool colour_description = false;
  bool timing = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate = false;
  std::optional<AvcHrd> nal_hrd;
  std::optional<AvcHrd> vcl_hrd;
  bool pic_struct = false;
  bool restriction = false;
  uint64_t max_num_reorder_frames = 0;
  bool trailing = true;
};

inline void PutAvcHrd(Bits& b, const AvcHrd& h) {
  b.UE(h.cpb_cnt_minus1).Put(0x34, 8);
  for (uint64_t i = 0; i <= h.cpb_cnt_minus1 && i < 2000; ++i) b.UE(1000).UE(2000).Flag(false);
  b.Put(23, 5).Put(h.cpb_removal_delay_length_minus1, 5).Put(h.dpb_output_delay_length_minus1, 5);
  b.Put(h.time_offset_length, 5);
}

// The NAL unit (header 0x67) with an unescaped payload.
inline std::vector<uint8_t> BuildAvcSps(const AvcSpsFields& f) {
  Bits b;
  b.Put(0x67, 8).Put(f.profile_idc, 8).Put(0, 8).Put(40, 8).UE(0);
  const bool high = f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 || f.profile_idc == 244;
  if (high) {
    b.UE(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) b.Flag(false);
    b.UE(0).UE(0).Flag(false).Flag(f.scaling_matrix);
    if (f.scaling_matrix) {
      const int lists = f.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        b.Flag(true);
        // A few deltas, then a delta to nextScale 0 that ends the list.
        b.SE(2).SE(-1).SE(-9);
      }
    }
  }
  b.UE(0).UE(f.poc_type);
  if (f.poc_type == 0) b.UE(2);
  if (f.poc_type == 1) {
    b.Flag(false).SE(-1).SE(3).UE(f.poc_cycle);
    for (uint64_t i = 0; i < f.poc_cycle && i < 2000; ++i) b.SE(static_cast<int64_t>(i % 5) - 2);
  }
  b.UE(4).Flag(false).UE(f.width_mbs_minus1).UE(f.height_units_minus1).Flag(f.frame_mbs_only);
  if (!f.frame_mbs_only) b.Flag(true);
  b.Flag(true).Flag(f.cropping);
  if (f.cropping) b.UE(f.crop[0]).UE(f.crop[1]).UE(f.crop[2]).UE(f.crop[3]);
  b.Flag(f.vui);
  if (f.vui) {
    b.Flag(true).Put(f.aspect_ratio_255 ? 255 : 1, 8);
    if (f.aspect_ratio_255) b.Put(4, 16).Put(3, 16);
    b.Flag(true).Flag(false);  // overscan
    b.Flag(true).Put(5, 3).Flag(false).Flag(f.colour_description);
    if (f.colour_description) b.Put(1, 8).Put(1, 8).Put(1, 8);
    b.Flag(true).UE(1).UE(1);  // chroma location
    b.Flag(f.timing);
    if (f.timing) b.Put(f.num_units_in_tick, 32).Put(f.time_scale, 32).Flag(f.fixed_frame_rate);
    b.Flag(f.nal_hrd.has_value());
    if (f.nal_hrd) PutAvcHrd(b, *f.nal_hrd);
    b.Flag(f.vcl_hrd.has_value());
    if (f.vcl_hrd) PutAvcHrd(b, *f.vcl_hrd);
    if (f.nal_hrd || f.vcl_hrd) b.Flag(false);
    b.Flag(f.pic_struct).Flag(f.restriction);
    if (f.restriction) b.Flag(true).UE(2).UE(1).UE(16).UE(16).UE(f.max_num_reorder_frames).UE(4);
  }
  if (f.trailing) b.Trailing();
  return b.Data();
}

// ---------------------------------------------------------------------------
// H.265 SPS

struct HevcSpsFields {
  uint32_t max_sub_layers_minus1 = 0;
  bool temporal_id_nesting = true;
  uint8_t profile_space = 0;
  bool tier = false;
  uint8_t profile_idc = 1;
  uint32_t compatibility = 0x60000000;
  uint8_t constraint_flags = 0x90;  // progressive, frame only
  uint64_t constraint_rest = 0;     // the 40 bits after the flags byte
  uint8_t level_idc = 93;
  bool sub_layer_profile_present = true;
  bool sub_layer_level_present = true;
  uint64_t chroma_format_idc = 1;
  uint64_t width = 1280;
  uint64_t height = 720;
  bool window = false;
  uint64_t offsets[4] = {0, 0, 0, 0};
  uint64_t bit_depth_luma_minus8 = 0;
  uint64_t bit_depth_chroma_minus8 = 0;
  bool ordering_info = true;
  // sps_max_num_reorder_pics of sub-layer i is reorder_base + i.
  uint64_t reorder_base = 2;
  bool trailing = true;
};

inline std::vector<uint8_t> BuildHevcSps(const HevcSpsFields& f) {
  Bits b;
  b.Put(0x42, 8).Put(0x01, 8);
  b.Put(0, 4).Put(f.max_sub_layers_minus1, 3).Flag(f.temporal_id_nesting);
  b.Put(f.profile_space, 2).Flag(f.tier).Put(f.profile_idc, 5).Put(f.compatibility, 32);
  b.Put(f.constraint_flags, 8).Put(f.constraint_rest, 40).Put(f.level_idc, 8);
  for (uint32_t i = 0; i < f.max_sub_layers_minus1; ++i) b.Flag(f.sub_layer_profile_present).Flag(f.sub_layer_level_present);
  if (f.max_sub_layers_minus1 > 0) b.Put(0, 2 * (8 - f.max_sub_layers_minus1));
  for (uint32_t i = 0; i < f.max_sub_layers_minus1; ++i) {
    if (f.sub_layer_profile_present) b.Put(0x01, 8).Put(0x60000000, 32).Put(0x90, 8).Put(0, 40);
    if (f.sub_layer_level_present) b.Put(90, 8);
  }
  b.UE(0).UE(f.chroma_format_idc);
  if (f.chroma_format_idc == 3) b.Flag(false);
  b.UE(f.width).UE(f.height).Flag(f.window);
  if (f.window) b.UE(f.offsets[0]).UE(f.offsets[1]).UE(f.offsets[2]).UE(f.offsets[3]);
  b.UE(f.bit_depth_luma_minus8).UE(f.bit_depth_chroma_minus8).UE(4).Flag(f.ordering_info);
  for (uint32_t i = f.ordering_info ? 0 : f.max_sub_layers_minus1; i <= f.max_sub_layers_minus1; ++i) {
    b.UE(4).UE(f.reorder_base + i).UE(5);
  }
  if (f.trailing) b.Trailing();
  return b.Data();
}

// ---------------------------------------------------------------------------
// MPEG-2 video and VP9

// A sequence header, with a sequence extension carrying the size extension
// bits when given.
inline std::vector<uint8_t> Mpeg2SequenceHeader(uint32_t width, uint32_t height, bool intra_matrix, bool non_intra_matrix,
                                                std::optional<std::pair<uint32_t, uint32_t>> extension) {
  Bits b;
  b.Put(0x1B3, 32).Put(width & 0xFFF, 12).Put(height & 0xFFF, 12).Put(2, 4).Put(3, 4).Put(0x3FFFF, 18).Put(1, 1);
  b.Put(112, 10).Put(0, 1).Flag(intra_matrix);
  if (intra_matrix) b.Bytes(std::vector<uint8_t>(64, 16));
  b.Flag(non_intra_matrix);
  if (non_intra_matrix) b.Bytes(std::vector<uint8_t>(64, 16));
  b.AlignZero();
  if (extension) {
    b.Put(0x1B5, 32).Put(1, 4).Put(0x48, 8).Put(1, 1).Put(1, 2).Put(extension->first, 2).Put(extension->second, 2);
    b.Put(0, 12).Put(1, 1).Put(0, 8).Put(0, 1).Put(0, 2).Put(0, 5).AlignZero();
  }
  return b.Data();
}

inline std::vector<uint8_t> Mpeg2PictureHeader(uint32_t coding_type) {
  Bits b;
  b.Put(0x100, 32).Put(5, 10).Put(coding_type, 3).Put(0xFFFF, 16).Put(0, 3);
  return b.Data();
}

// A VP9 key frame's uncompressed header and one more byte.
inline std::vector<uint8_t> Vp9KeyFrame(uint32_t profile, uint32_t color_space, uint32_t width, uint32_t height,
                                        std::optional<std::pair<uint32_t, uint32_t>> render) {
  Bits b;
  b.Put(2, 2).Put(profile & 1, 1).Put(profile >> 1, 1);
  if (profile == 3) b.Put(0, 1);
  b.Flag(false).Flag(false).Flag(true).Flag(false).Put(0x498342, 24);
  if (profile >= 2) b.Flag(true);
  b.Put(color_space, 3);
  const bool odd = profile == 1 || profile == 3;
  if (color_space != 7) {
    b.Flag(false);
    if (odd) b.Put(0b110, 3);
  } else if (odd) {
    b.Flag(false);
  }
  b.Put(width - 1, 16).Put(height - 1, 16).Flag(render.has_value());
  if (render) b.Put(render->first - 1, 16).Put(render->second - 1, 16);
  b.Put(0, 8);
  return b.Data();
}

// ---------------------------------------------------------------------------
// AV1 sequence header OBU

struct Av1OperatingPoint {
  uint32_t idc = 0;
  uint32_t level = 5;
  uint32_t tier = 0;
  std::optional<uint32_t> display_delay_minus1;
};

struct Av1SequenceFields {
  uint32_t profile = 0;
  bool reduced = false;
  bool timing = false;
  bool display_delay_present = false;
  std::vector<Av1OperatingPoint> points = {Av1OperatingPoint()};
  uint32_t width_bits_minus1 = 10;
  uint32_t height_bits_minus1 = 9;
  uint32_t width = 1280;
  uint32_t height = 720;
  bool frame_ids = false;
  bool order_hint = true;
  bool choose_screen_content_tools = true;
  uint32_t force_screen_content_tools = 0;  // when not chosen
  bool choose_integer_mv = true;
  bool high_bitdepth = false;
  bool twelve_bit = false;
  bool mono = false;
  bool color_description = false;
  uint32_t primaries = 2, transfer = 2, matrix = 2;
  uint32_t subsampling_x = 1, subsampling_y = 0;  // 12-bit profile 2 only
  uint32_t chroma_sample_position = 0;
  bool extension = false;
  bool trailing = true;  // film_grain_params_present and trailing bits
};

// The OBU header (with a size field) and its payload.
inline std::vector<uint8_t> BuildAv1SequenceHeader(const Av1SequenceFields& f) {
  Bits b;
  b.Put(f.profile, 3).Flag(false).Flag(f.reduced);
  if (f.reduced) {
    b.Put(f.points[0].level, 5);
  } else {
    b.Flag(f.timing);
    if (f.timing) b.Put(1, 32).Put(25, 32).Flag(false).Flag(false);  // timing_info, decoder model
    b.Flag(f.display_delay_present).Put(f.points.size() - 1, 5);
    for (const Av1OperatingPoint& p : f.points) {
      b.Put(p.idc, 12).Put(p.level, 5);
      if (p.level > 7) b.Put(p.tier, 1);
      if (f.display_delay_present) {
        b.Flag(p.display_delay_minus1.has_value());
        if (p.display_delay_minus1) b.Put(*p.display_delay_minus1, 4);
      }
    }
  }
  b.Put(f.width_bits_minus1, 4).Put(f.height_bits_minus1, 4);
  b.Put(f.width - 1, f.width_bits_minus1 + 1).Put(f.height - 1, f.height_bits_minus1 + 1);
  if (!f.reduced) {
    b.Flag(f.frame_ids);
    if (f.frame_ids) b.Put(0x55, 7);
  }
  b.Put(0b011, 3);
  if (!f.reduced) {
    b.Put(0b1010, 4).Flag(f.order_hint);
    if (f.order_hint) b.Put(0b11, 2);
    b.Flag(f.choose_screen_content_tools);
    uint32_t force = 2;
    if (!f.choose_screen_content_tools) {
      force = f.force_screen_content_tools;
      b.Put(force, 1);
    }
    if (force > 0) {
      b.Flag(f.choose_integer_mv);
      if (!f.choose_integer_mv) b.Flag(true);
    }
    if (f.order_hint) b.Put(6, 3);
  }
  b.Put(0b011, 3);
  // color_config
  b.Flag(f.high_bitdepth);
  uint32_t depth = f.high_bitdepth ? 10 : 8;
  if (f.profile == 2 && f.high_bitdepth) {
    b.Flag(f.twelve_bit);
    depth = f.twelve_bit ? 12 : 10;
  }
  if (f.profile != 1) b.Flag(f.mono);
  b.Flag(f.color_description);
  if (f.color_description) b.Put(f.primaries, 8).Put(f.transfer, 8).Put(f.matrix, 8);
  const bool srgb = f.color_description && f.primaries == 1 && f.transfer == 13 && f.matrix == 0;
  if (f.mono) {
    b.Flag(false);  // color_range
  } else if (!srgb) {
    b.Flag(false);
    uint32_t ss_x = 1, ss_y = 1;
    if (f.profile == 1) {
      ss_x = ss_y = 0;
    } else if (f.profile == 2) {
      ss_x = 1;
      ss_y = 0;
      if (depth == 12) {
        ss_x = f.subsampling_x;
        b.Put(ss_x, 1);
        ss_y = 0;
        if (ss_x) {
          ss_y = f.subsampling_y;
          b.Put(ss_y, 1);
        }
      }
    }
    if (ss_x && ss_y) b.Put(f.chroma_sample_position, 2);
  }
  if (f.trailing) b.Flag(false).Flag(false).Trailing();  // separate_uv_delta_q, film grain
  const std::vector<uint8_t> payload = b.Data();
  Bits obu;
  obu.Flag(false).Put(1, 4).Flag(f.extension).Flag(true).Flag(false);
  if (f.extension) obu.Put(0x20, 8);
  obu.Put(payload.size(), 8);  // leb128 of a payload below 128 bytes
  return Concat(obu.Data(), payload);
}

// ---------------------------------------------------------------------------
// LATM

struct AscFields {
  uint32_t object_type = 2;
  uint32_t sampling_index = 3;  // 48000
  uint32_t channels = 2;
  std::optional<uint32_t> sbr_core_type;  // object type 5 with this core type
  uint32_t sbr_index = 3;
  // channels 0: a program_config_element with one front CPE and one LFE.
  uint32_t pce_comment_bytes = 0;
};

inline void PutAsc(Bits& b, const AscFields& f) {
  b.Put(f.object_type, 5).Put(f.sampling_index, 4).Put(f.channels, 4);
  if (f.object_type == 5) b.Put(f.sbr_index, 4).Put(f.sbr_core_type.value_or(2), 5);
  b.Flag(false).Flag(false).Flag(false);  // frameLengthFlag, dependsOnCoreCoder, extensionFlag
  if (f.channels == 0) {
    b.Put(0, 4).Put(1, 2).Put(f.sampling_index, 4);
    b.Put(1, 4).Put(0, 4).Put(0, 4).Put(1, 2).Put(0, 3).Put(0, 4);  // front, side, back, lfe, assoc, cc
    b.Flag(false).Flag(false).Flag(false);                          // mixdowns
    b.Flag(true).Put(0, 4);                                         // front CPE 0
    b.Put(0, 4);                                                    // LFE 0
    b.AlignZero().Put(f.pce_comment_bytes, 8);
    for (uint32_t i = 0; i < f.pce_comment_bytes; ++i) b.Put('c', 8);
  }
}

// The bits of the PCE that PutAsc writes, up to its byte alignment.
inline constexpr uint32_t kTestPceBits = 4 + 2 + 4 + 4 + 4 + 4 + 2 + 3 + 4 + 3 + 5 + 4;

inline void PutLatmValue(Bits& b, uint32_t value) {
  int bytes = 1;
  while (bytes < 4 && (value >> (8 * bytes)) != 0) ++bytes;
  b.Put(bytes - 1, 2).Put(value, 8 * bytes);
}

struct MuxConfigFields {
  uint32_t audio_mux_version = 0;
  uint32_t audio_mux_version_a = 0;
  uint32_t all_streams_same_time_framing = 1;
  uint32_t num_sub_frames = 0;
  uint32_t num_program = 0;
  uint32_t num_layer = 0;
  AscFields asc;
  // Version 1: ascLen is the config's bits plus asc_fill_bits, unless
  // asc_length is given.
  std::optional<uint32_t> asc_length;
  uint32_t asc_fill_bits = 0;
  uint32_t frame_length_type = 0;
  bool other_data = false;
  bool crc = false;
};

// The bits of an AudioSpecificConfig without a PCE.
inline size_t AscBits(const AscFields& f) {
  Bits b;
  PutAsc(b, f);
  return b.Count();
}

inline void PutStreamMuxConfig(Bits& b, const MuxConfigFields& f) {
  b.Put(f.audio_mux_version, 1);
  if (f.audio_mux_version == 1) b.Put(f.audio_mux_version_a, 1);
  if (f.audio_mux_version_a != 0) return;  // nothing more is read
  if (f.audio_mux_version == 1) PutLatmValue(b, 0xFF);
  b.Put(f.all_streams_same_time_framing, 1).Put(f.num_sub_frames, 6).Put(f.num_program, 4).Put(f.num_layer, 3);
  if (f.audio_mux_version == 0) {
    PutAsc(b, f.asc);
  } else {
    // The config's length where it stands (a PCE aligns to the element's
    // bytes); ascLen values below 256 take one byte.
    Bits probe = b;
    PutLatmValue(probe, 0);
    const size_t before = probe.Count();
    PutAsc(probe, f.asc);
    const size_t asc_bits = probe.Count() - before;
    const size_t length = f.asc_length.value_or(asc_bits + f.asc_fill_bits);
    PutLatmValue(b, static_cast<uint32_t>(length));
    PutAsc(b, f.asc);
    if (length > asc_bits) b.Put(0, static_cast<int>(length - asc_bits));
  }
  b.Put(f.frame_length_type, 3).Put(0xFF, 8).Flag(f.other_data);
  if (f.other_data) {
    if (f.audio_mux_version == 1) {
      PutLatmValue(b, 16);
    } else {
      b.Flag(true).Put(1, 8).Flag(false).Put(0, 8);
    }
  }
  b.Flag(f.crc);
  if (f.crc) b.Put(0xA5, 8);
}

// An AudioMuxElement (mux config present): useSameStreamMux 1 without a
// config, else 0 and the config; then each payload with its length info.
inline std::vector<uint8_t> BuildLatmElement(const std::optional<MuxConfigFields>& config,
                                             const std::vector<std::vector<uint8_t>>& payloads) {
  Bits b;
  b.Flag(!config.has_value());
  if (config) PutStreamMuxConfig(b, *config);
  for (const auto& payload : payloads) {
    size_t left = payload.size();
    while (left >= 255) {
      b.Put(255, 8);
      left -= 255;
    }
    b.Put(left, 8);
    b.Bytes(payload);
  }
  return b.Data();
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace test

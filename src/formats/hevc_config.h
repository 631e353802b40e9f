#pragma once
// H.265 sequence parameter set summary, its RFC 6381 codec string, and the
// HEVCDecoderConfigurationRecord (hvcC) written from and split into
// parameter sets. Light, forgiving readers: they stop at the last field
// they need.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/nal_unit_buffer.h"

// The general profile of a profile_tier_level, as the codec string needs it.
struct HevcGeneralProfile {
  uint8_t profile_space = 0;  // 0 to 3
  uint8_t tier_flag = 0;
  uint8_t profile_idc = 0;
  uint32_t profile_compatibility_flags = 0;  // bit 31 = flag 0, as in the stream
  uint8_t progressive_source_flag = 0;
  uint8_t interlaced_source_flag = 0;
  uint8_t non_packed_constraint_flag = 0;
  uint8_t frame_only_constraint_flag = 0;
  // The 44 remaining constraint bits, right-aligned in stream order.
  uint64_t constraint_bits = 0;
  uint8_t level_idc = 0;
};

// "hvc1.<space letter><profile>.<compatibility>.<tier><level>.<constraint bytes>"
// (ISO/IEC 14496-15 Annex E), e.g. "hvc1.1.6.L93.90".
std::string MakeHevcCodecString(const HevcGeneralProfile& profile);

struct HevcSpsInfo {
  uint32_t width = 0;   // luma width minus the conformance window
  uint32_t height = 0;  // luma height minus the conformance window
  int32_t max_num_reorder_pics = -1;  // of the highest sub-layer read
  uint32_t chroma_format_idc = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  uint8_t num_temporal_layers = 1;  // grows to sps_max_sub_layers_minus1 + 1
  uint8_t temporal_id_nested = 0;
  uint16_t min_spatial_segmentation_idc = 4096;  // 4096: not set
  uint8_t parallelism_type = 0;
  std::string codec_string;
  // general_profile_space through general_level_idc, verbatim.
  std::array<uint8_t, 12> general_profile_bytes{};

  // Appends an HEVCDecoderConfigurationRecord (4-byte NAL lengths) with one
  // array each of VPS, SPS and PPS units, empty lists included. False, with
  // nothing appended, when the record does not fit the buffer's maximum, or
  // when a list holds more than 65535 units or a unit more than 65535 bytes
  // (the record's counts and lengths are 16-bit). A
  // min_spatial_segmentation_idc above 4095 is written, and kept, as 0.
  bool WriteHvcC(SocketBuffer& out, const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps);
};

// An SPS NAL unit with its two-byte header, escaped or not. False unless the
// NAL unit type is 33 with a non-zero temporal id and every field up to the
// sub-layer ordering info reads; also false for a picture size that the
// conformance window empties or that exceeds 65535.
bool ParseHevcSps(const uint8_t* data, uint32_t size, HevcSpsInfo& info);

// A NAL unit inside a caller's record.
struct NalUnitView {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Sorts the NAL units of an hvcC's arrays into VPS (type 32), SPS (33) and
// PPS (34) views; other types are skipped. False when the record ends early
// or holds a unit of length 0.
bool ParseHvcC(const uint8_t* data, uint32_t size, std::vector<NalUnitView>& vps, std::vector<NalUnitView>& sps,
               std::vector<NalUnitView>& pps);

// ParseHvcC, with each unit appended to the lists as an owned copy.
bool ParseHvcCParameterSets(const uint8_t* data, uint32_t size, NalUnitList& vps, NalUnitList& sps,
                            NalUnitList& pps);

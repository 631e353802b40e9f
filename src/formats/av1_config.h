#pragma once
// AV1 sequence header summary, the AV1CodecConfigurationRecord (av1C) and
// the RFC 6381 codec string of the AV1 ISOBMFF binding.
#include <cstdint>
#include <string>
#include <vector>

class BitReader;

struct Av1SequenceHeaderInfo {
  uint8_t seq_profile = 0;
  uint8_t seq_level_idx = 0;  // of operating point 0
  uint8_t seq_tier = 0;       // of operating point 0
  uint8_t high_bitdepth = 0;
  uint8_t twelve_bit = 0;
  uint32_t max_frame_width = 0;
  uint32_t max_frame_height = 0;
  uint8_t initial_display_delay = 0;  // minus_1 + 1 of operating point 0; 0 when not coded
  uint8_t mono_chrome = 0;
  uint8_t subsampling_x = 0;
  uint8_t subsampling_y = 0;
  uint8_t chroma_sample_position = 0;
};

// An unsigned LEB128 value of up to 8 bytes.
bool ReadLeb128(BitReader& reader, uint64_t& value);

// A sequence header OBU read to the end of its color_config, from a reader
// at the OBU header. False for any other OBU type and for a sequence header
// with timing information.
bool ParseAv1SequenceHeaderObu(BitReader& reader, Av1SequenceHeaderInfo& info);

// The record's profile, level, tier and bit depth flags, and the maximum
// frame size of the sequence header OBU that must follow it.
bool ParseAv1CodecConfigurationRecord(const uint8_t* data, uint32_t size, Av1SequenceHeaderInfo& info);

// Replaces out with an av1C record for a sequence header OBU: the 4-byte
// header made from the parsed OBU, then the OBU bytes unchanged.
bool WriteAv1CodecConfigurationRecord(std::vector<uint8_t>& out, const uint8_t* obu, uint32_t size);

// "av01.<profile>.<level><tier>.<bit depth>", e.g. "av01.0.08M.10".
std::string Av1CodecString(const Av1SequenceHeaderInfo& info);

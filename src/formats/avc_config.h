#pragma once
// The few values the packagers, ingests and the transcoder need of an H.264
// sequence parameter set and of an AVCDecoderConfigurationRecord (avcC).
// Light, forgiving readers: they stop at the last field they need. The
// picture size is bounded to what sample entries and playlists can carry
// (1 to 65535 each way).
#include <cstdint>
#include <string>

struct AvcSpsInfo {
  uint32_t width = 0;   // luma width after frame cropping
  uint32_t height = 0;  // luma height after frame cropping
  int32_t max_num_reorder_frames = -1;  // VUI bitstream restriction; -1 when absent
  // VUI timing; both 0 when absent or when either is 0.
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate_flag = false;
  bool frame_mbs_only_flag = false;
  bool pic_struct_present_flag = false;
  // Of the last HRD read (VCL after NAL when both are present).
  uint32_t cpb_removal_delay_length = 0;
  uint32_t dpb_output_delay_length = 0;
  uint32_t time_offset_length = 0;
};

// An SPS NAL unit with its one-byte header, escaped or not. False unless the
// NAL unit type is 7 and every field up to the last one needed reads; also
// false for a picture size that cropping empties or that exceeds 65535.
bool ParseAvcSps(const uint8_t* data, uint32_t size, AvcSpsInfo& info);

// The largest width and height of the record's sequence parameter sets (0
// when none parses) and, when info is given, the first SPS's summary (when
// it parses). A record too short for its header or for a declared SPS logs
// "[VM] wrong message size %d" and gives false. Picture parameter sets are
// not read.
bool ParseAvcDecoderConfig(const uint8_t* data, uint32_t size, uint32_t& max_width, uint32_t& max_height,
                           AvcSpsInfo* info = nullptr);

// The RFC 6381 codec string of an AVC stream: "avc1." and the three bytes
// profile_idc, constraint flags and level_idc as two lowercase hex digits
// each ("avc1.4d401e"), for every profile and level. The dotted decimal
// form older players took ("avc1.77.30") is no RFC 6381 form: HLS lists
// name the codec as DASH does.
std::string AvcCodecString(uint8_t profile_idc, uint8_t constraint_flags, uint8_t level_idc);

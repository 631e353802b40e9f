#pragma once
// A small, bounds-checked reader of the fMP4 pieces an HLS origin sends:
// the initialization segment (the first video track's avc1/hvc1 parameter
// sets, else the first audio track's AAC or MP3 configuration) and media
// segments of one track (styp, sidx, moof, mdat, as ffmpeg and other
// packagers write them, whatever the track id).
#include <cstdint>
#include <vector>

struct HlsFmp4Init {
  // MPEG-TS stream type: 27 H.264, 36 H.265, 15 AAC, 4 MP3.
  uint8_t stream_type = 0;
  // Video: the parameter sets as Annex B. AAC: the 7-byte ADTS header
  // template. MP3: empty.
  std::vector<uint8_t> codec_config;
};

// False for unreadable data, a video track that is not avc1 or hvc1 (avc3
// and hev1 carry their parameter sets in band and are refused), an audio
// track that is neither AAC nor MP3, or no track of either kind.
bool ReadHlsFmp4Init(const uint8_t* data, uint32_t size, HlsFmp4Init& out);

struct HlsFmp4Sample {
  uint32_t duration = 0;
  uint32_t size = 0;
  int32_t composition_offset = 0;
};

struct HlsFmp4Segment {
  uint32_t timescale = 0;        // of the sidx
  uint64_t base_decode_time = 0;  // of the first track fragment
  std::vector<HlsFmp4Sample> samples;  // its first track run
  uint32_t data_start = 0;       // first byte of the mdat payload
  uint32_t data_end = 0;         // one past its last byte
};

// Top-level sidx, moof and mdat are required, styp is skipped, any other
// box fails. Sample sizes are not checked against the mdat here: the
// caller stops at the mdat end.
bool ReadHlsFmp4Segment(const uint8_t* data, uint32_t size, HlsFmp4Segment& out);

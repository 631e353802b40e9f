#pragma once
// Picture size and key-frame tests of MPEG-2 video, VP8 and VP9 frames, for
// the packagers, the ingests and the video decoder thread.
#include <cstdint>

struct Mpeg2VideoSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// From a sequence header (00 00 01 B3) and, when one follows, its sequence
// extension's size bits. False when the data is not a sequence header or
// ends before the size is known.
bool ParseMpeg2VideoSequenceHeader(const uint8_t* data, uint32_t size, Mpeg2VideoSize& video_size);

// True when the access unit holds a sequence header and an I picture, and
// for units shorter than 4 bytes.
bool IsMpeg2VideoKeyFrame(const uint8_t* data, uint32_t size);

// VP8: version, horizontal scale (first_a), vertical scale (first_b), width
// (second_a), height (second_b). VP9: profile, frame size (first_a/first_b),
// render size (second_a/second_b). Inter frames fill only version.
struct VpxFrameInfo {
  uint8_t version = 0;
  uint32_t first_a = 0;
  uint32_t first_b = 0;
  uint32_t second_a = 0;
  uint32_t second_b = 0;
};

bool ParseVp8FrameHeader(const uint8_t* data, uint32_t size, VpxFrameInfo& info);
// False for show_existing_frame, which carries no frame of its own.
bool ParseVp9FrameHeader(const uint8_t* data, uint32_t size, VpxFrameInfo& info);

#include "formats/video_headers.h"

#include "formats/bit_access.h"

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionStartCode = 0xB5;
constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint32_t kIPicture = 1;

bool ReadStartCode(BitReader& r, uint8_t& code) {
  uint32_t value;
  if (!r.ReadU32(value) || (value >> 8) != 1) return false;
  code = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

bool ParseMpeg2VideoSequenceHeader(const uint8_t* data, uint32_t size, Mpeg2VideoSize& video_size) {
  BitReader r(data, data == nullptr ? 0 : size);
  uint8_t code;
  uint32_t width, height;
  if (!ReadStartCode(r, code) || code != kSequenceHeaderCode) return false;
  if (!r.ReadBits32(12, width) || !r.ReadBits32(12, height)) return false;
  // aspect ratio, frame rate code, bit rate, marker, VBV buffer size,
  // constrained parameters flag
  bool intra_matrix, non_intra_matrix;
  if (!r.SkipBits(38) || !r.ReadBool(intra_matrix)) return false;
  if (intra_matrix && !r.SkipBits(512)) return false;
  if (!r.ReadBool(non_intra_matrix)) return false;
  if (non_intra_matrix && !r.SkipBits(512)) return false;
  if (r.GetBitOffset() != 0 && !r.SkipBits(8 - r.GetBitOffset())) return false;
  uint32_t next;
  if (!r.ReadU32(next)) return false;
  if (next == (0x100u | kExtensionStartCode)) {
    // extension id, profile and level, progressive sequence, chroma format
    uint8_t width_ext, height_ext;
    if (!r.SkipBits(15) || !r.ReadBits8(2, width_ext) || !r.ReadBits8(2, height_ext)) return false;
    width |= static_cast<uint32_t>(width_ext) << 12;
    height |= static_cast<uint32_t>(height_ext) << 12;
  }
  video_size.width = width;
  video_size.height = height;
  return true;
}

bool IsMpeg2VideoKeyFrame(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size < 4) return true;
  bool sequence_header = false;
  bool i_picture = false;
  for (uint32_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    if (code == kSequenceHeaderCode) {
      sequence_header = true;
    } else if (code == kPictureStartCode && size - i >= 6 && ((data[i + 5] >> 3) & 7) == kIPicture) {
      i_picture = true;
    }
    if (sequence_header && i_picture) return true;
  }
  return false;
}

bool ParseVp8FrameHeader(const uint8_t* data, uint32_t size, VpxFrameInfo& info) {
  if (data == nullptr || size < 3) return false;
  info.version = (data[0] >> 1) & 7;
  if (data[0] & 1) return true;  // inter frame
  if (size < 10 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
  const uint32_t horizontal = data[6] | (static_cast<uint32_t>(data[7]) << 8);
  const uint32_t vertical = data[8] | (static_cast<uint32_t>(data[9]) << 8);
  info.first_a = horizontal >> 14;
  info.second_a = horizontal & 0x3FFF;
  info.first_b = vertical >> 14;
  info.second_b = vertical & 0x3FFF;
  return true;
}

bool ParseVp9FrameHeader(const uint8_t* data, uint32_t size, VpxFrameInfo& info) {
  BitReader r(data, data == nullptr ? 0 : size);
  uint8_t marker, low, high;
  if (!r.ReadBits8(2, marker) || marker != 2 || !r.ReadBits8(1, low) || !r.ReadBits8(1, high)) return false;
  const uint8_t profile = static_cast<uint8_t>((high << 1) | low);
  if (profile == 3 && !r.SkipBits(1)) return false;
  bool show_existing, inter, show_frame, error_resilient;
  if (!r.ReadBool(show_existing) || show_existing) return false;
  if (!r.ReadBool(inter) || !r.ReadBool(show_frame) || !r.ReadBool(error_resilient)) return false;
  info.version = profile;
  if (inter) return true;
  uint32_t sync;
  if (!r.ReadBits32(24, sync) || sync != 0x498342) return false;
  if (profile >= 2 && !r.SkipBits(1)) return false;  // ten_or_twelve_bit
  uint8_t color_space;
  if (!r.ReadBits8(3, color_space)) return false;
  const bool odd_profile = profile == 1 || profile == 3;
  if (color_space != 7) {
    if (!r.SkipBits(odd_profile ? 4 : 1)) return false;  // range (+ subsampling, reserved)
  } else if (odd_profile && !r.SkipBits(1)) {
    return false;
  }
  uint32_t width_minus1, height_minus1;
  bool render_different;
  if (!r.ReadBits32(16, width_minus1) || !r.ReadBits32(16, height_minus1) || !r.ReadBool(render_different)) {
    return false;
  }
  info.first_a = info.second_a = width_minus1 + 1;
  info.first_b = info.second_b = height_minus1 + 1;
  if (render_different) {
    uint32_t render_width_minus1, render_height_minus1;
    if (!r.ReadBits32(16, render_width_minus1) || !r.ReadBits32(16, render_height_minus1)) return false;
    info.second_a = render_width_minus1 + 1;
    info.second_b = render_height_minus1 + 1;
  }
  return true;
}

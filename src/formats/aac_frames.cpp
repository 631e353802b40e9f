#include "formats/aac_frames.h"

namespace {

constexpr uint32_t kSamplingFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

// 1024 samples at 90 kHz, divided by the rate.
constexpr uint32_t kAacFrameTicksTimesRate = 1024u * 90000u;

constexpr uint8_t kSilence1[] = {0x01, 0x18, 0x20, 0x07};
constexpr uint8_t kSilence2[] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
constexpr uint8_t kSilence3[] = {0x01, 0x18, 0x20, 0x01, 0x08, 0x80, 0x23, 0x04, 0x60, 0xE0};
constexpr uint8_t kSilence4[] = {0x01, 0x18, 0x20, 0x01, 0x08, 0x80, 0x23, 0x04, 0x60, 0x03, 0x18, 0x20, 0x07};
constexpr uint8_t kSilence5[] = {0x01, 0x18, 0x20, 0x01, 0x08, 0x80, 0x23, 0x04,
                                 0x60, 0x23, 0x10, 0x04, 0x60, 0x8C, 0x1C};
constexpr uint8_t kSilence6[] = {0x01, 0x18, 0x20, 0x01, 0x08, 0x80, 0x23, 0x04, 0x60, 0x23,
                                 0x10, 0x04, 0x60, 0x8C, 0x0C, 0x23, 0x00, 0x00, 0xE0};
constexpr uint8_t kSilence7[] = {0x01, 0x18, 0x20, 0x01, 0x08, 0x80, 0x23, 0x04, 0x60, 0x23, 0x10, 0x04,
                                 0x60, 0x8C, 0x04, 0xA2, 0x00, 0x8C, 0x11, 0x81, 0x84, 0x60, 0x00, 0x1C};

}  // namespace

uint32_t AacSamplingFrequency(uint32_t index) { return index < 13 ? kSamplingFrequencies[index] : 0; }

bool AdtsParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_length, uint32_t& duration) {
  if (data == nullptr || size < 6) return false;
  if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0 || (data[1] & 0x06) != 0) return false;
  const uint32_t rate = AacSamplingFrequency((data[2] >> 2) & 0x0F);
  if (rate == 0) return false;
  const uint32_t length = ((data[3] & 3u) << 11) | (static_cast<uint32_t>(data[4]) << 3) | (data[5] >> 5);
  if (length < 10) return false;
  frame_length = length;
  duration = kAacFrameTicksTimesRate / rate;
  return true;
}

void AdtsAudioSpecificConfig(const uint8_t* header, uint8_t out[2]) {
  const uint8_t profile = header[2] >> 6;
  const uint8_t index = (header[2] >> 2) & 0x0F;
  const uint8_t channels = static_cast<uint8_t>(((header[2] & 0x01) << 2) | (header[3] >> 6));
  out[0] = static_cast<uint8_t>(((profile + 1) << 3) | (index >> 1));
  out[1] = static_cast<uint8_t>(((index & 1) << 7) | (channels << 3));
}

std::span<const uint8_t> GetAacSilenceFrame(uint32_t channel_configuration) {
  switch (channel_configuration) {
    case 1: return kSilence1;
    case 2: return kSilence2;
    case 3: return kSilence3;
    case 4: return kSilence4;
    case 5: return kSilence5;
    case 6: return kSilence6;
    case 7: return kSilence7;
    default: return {};
  }
}

#include "formats/ac3_channels.h"

namespace {
// Channels by acmod (1+1, 1/0, 2/0, 3/0, 2/1, 3/1, 2/2, 3/2).
constexpr uint32_t kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
}  // namespace

uint32_t Ac3ChannelCount(uint32_t channel_code) {
  if (channel_code > 15) return 2;
  return kAcmodChannels[channel_code >> 1] + (channel_code & 1);
}

uint8_t Ac3SampleRateIndex(uint32_t sample_rate) {
  switch (sample_rate) {
    case 44100:
      return 1;
    case 32000:
      return 2;
    default:
      return 0;
  }
}

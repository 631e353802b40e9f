#pragma once
// AC-3 / E-AC-3 stream description lookups shared by the live ring and the
// dac3/dec3 boxes.
#include <cstdint>

// Channel count behind a channel code (acmod << 1 | lfeon). Codes above 15
// are not valid channel codes and count as stereo.
uint32_t Ac3ChannelCount(uint32_t channel_code);

// The fscod of an AC-3 sample rate: 48000 -> 0, 44100 -> 1, 32000 -> 2;
// any other rate -> 0.
uint8_t Ac3SampleRateIndex(uint32_t sample_rate);

#pragma once
// ADTS frame headers, the AAC sampling frequency table and silent AAC
// frames for filling gaps.
#include <cstdint>
#include <span>

// The rate of an AAC sampling frequency index (0 = 96000 ... 12 = 7350); 0
// for the indexes without a rate (13 to 15 and above).
uint32_t AacSamplingFrequency(uint32_t index);

// The header of an ADTS frame: its frame_length (header included) and its
// duration in 90 kHz ticks (1024 samples). False for fewer than 6 bytes, a
// wrong sync word or layer, an index without a rate, or a frame_length below
// 10. The frame length is not compared with size; callers do that.
bool AdtsParseFrame(const uint8_t* data, uint32_t size, uint32_t& frame_length, uint32_t& duration);

// The 2-byte AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) an ADTS header
// (at least 4 bytes) describes: object type profile + 1, its sampling
// frequency index and channel configuration.
void AdtsAudioSpecificConfig(const uint8_t* header, uint8_t out[2]);

// A raw AAC-LC frame (no ADTS header) of digital silence for a channel
// configuration of 1 to 7; an empty span (null data) for any other.
std::span<const uint8_t> GetAacSilenceFrame(uint32_t channel_configuration);

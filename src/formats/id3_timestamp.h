#pragma once
// Small byte-level helpers of audio outputs and inputs.
//
// The ID3v2.4 tag that opens every packed-audio HLS segment (RFC 8216,
// section 3.4): a PRIV frame "com.apple.streaming.transportStreamTimestamp"
// carrying the 33-bit 90 kHz time of the segment's first sample.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The fixed 68 bytes, then the 5 timestamp bytes: 73 in all.
inline constexpr uint32_t kId3TimestampTemplateSize = 68;
inline constexpr uint32_t kId3TimestampTagSize = 73;

// Copies the template; returns 68.
uint32_t WriteId3TimestampTag(uint8_t* destination);
// Bit 32 of the time in the first byte, then bits 31..0 most significant
// first (higher bits dropped); returns 5.
uint32_t WriteId3TransportStreamTimestamp(uint8_t* destination, uint64_t timestamp_90khz);
// The 5 bytes after the template; 5, or -1 (timestamp untouched) for fewer.
int ReadId3TransportStreamTimestamp(const uint8_t* data, uint32_t size, uint64_t& timestamp_90khz);

// ID3v2 sizes are synchsafe: 4 bytes of 7 bits each, most significant
// first (the top bit of every byte is ignored on reading, 0 on writing), so
// 28 bits at most; higher bits of value are dropped.
uint32_t ReadId3SynchsafeSize(const uint8_t* bytes);
void WriteId3SynchsafeSize(uint32_t value, uint8_t* bytes);

// ICY metadata ("StreamTitle='...';StreamUrl='...';"): the text between the
// first occurrence of key (which ends in the opening quote, "StreamTitle='")
// and the first "';" after it, taken as it is. value is left unchanged when
// the key or the closing "';" is missing.
void ParseIcyMetadataField(std::string_view metadata, std::string_view key, std::string& value);

// The 19-byte Opus identification header (RFC 7845): "OpusHead", version 1,
// the channel count, pre-skip, input rate and gain 0, and the mapping family
// (1 above two channels, else 0). A count of 0 (unknown) gives two channels
// with family 255. No channel mapping table follows.
void BuildOpusHead(std::vector<uint8_t>& head, uint8_t channels);

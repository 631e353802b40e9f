#pragma once
// Readers of the closed captions (CEA-708 as ATSC A/53 cc_data triplets) and
// SMPTE timecodes a source carries in its compressed video: H.264 SEI
// (registered user data, DirecTV user data, pic_timing), MPEG-2 user data
// and the HEVC time_code SEI. Pure byte work on one packet or unit: they
// report a malformed structure with false and log nothing, so the decoder
// that calls them decides what a bad packet costs.
//
// Every count and length read from the stream is checked against the bytes
// that are really there; captions of one packet never pass kCaptionPayloadMax
// bytes, whatever the counts say.
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/base/socket_buffer.h"
#include "formats/avc_config.h"
#include "formats/bit_access.h"

// A timecode as a time of day and a frame number within the second.
struct SeiTimecode {
  SeiTimecode(int32_t hours, int32_t minutes, int32_t seconds, int32_t frame_number)
      : time_of_day(std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds)),
        frames(frame_number) {}
  std::chrono::seconds time_of_day;
  int32_t frames;
};

// Where a reader leaves what it found: the caption payload is made by the
// first caption bytes of a packet and grows with the later ones; a timecode
// read replaces the slot's record. A null slot means "not wanted".
using CaptionSlot = std::shared_ptr<SocketBuffer>;
using TimecodeSlot = std::shared_ptr<SeiTimecode>;

// One packet's captions: 341 triplets at most.
inline constexpr uint32_t kCaptionPayloadMax = 1024;

// The process-wide parse_us_directv_cc setting, read once at first use.
bool DirectvCaptionsEnabled();

// cc_data(): user_data_type_code 3, the process flag and the triplets after
// the em_data byte.
bool AppendCcData(const uint8_t* bytes, uint32_t size, CaptionSlot* captions);
// The cc_data block of DirecTV user data: flags and count, a reserved byte,
// the triplets.
bool AppendCcDataBlock(const uint8_t* bytes, uint32_t size, CaptionSlot* captions);
// user_data_registered_itu_t_t35 with the ATSC GA94 identifier.
bool ParseA53Captions(const uint8_t* payload, uint32_t size, CaptionSlot* captions);
// The DirecTV form: B5 00 2F, then (type, length, bytes) blocks.
bool ParseDirectvCaptions(const uint8_t* payload, uint32_t size, CaptionSlot* captions);

// The H.264 pic_timing payload with the facts of the stream's SPS: true with
// the slot filled for one full clock timestamp, true and nothing without
// pic_struct or without a clock timestamp, false for a picture with more
// than one timestamp, a partial timestamp or a read past the payload.
bool ParsePicTimingTimecode(const uint8_t* payload, uint32_t size, TimecodeSlot* timecode, const AvcSpsInfo& sps);

// The messages of one unescaped H.264 SEI payload (NAL header removed).
bool ParseSeiMessages(const uint8_t* payload, uint32_t size, CaptionSlot* captions, TimecodeSlot* timecode,
                      const AvcSpsInfo& sps, bool parse_directv = DirectvCaptionsEnabled());

// Every SEI unit of a packet of 4-byte length-prefixed H.264 units. False
// only when a length runs past the data.
bool ParseH264SeiUnits(const uint8_t* data, uint32_t size, CaptionSlot* captions, TimecodeSlot* timecode,
                       const AvcSpsInfo& sps, bool parse_directv = DirectvCaptionsEnabled());

// AppendLengthPrefixedAsAnnexB and ParseH264SeiUnits in one walk: each SEI
// unit is read before it is appended.
bool AppendLengthPrefixedAsAnnexBWithSei(SocketBuffer& output, const uint8_t* data, uint32_t size,
                                         CaptionSlot* captions, TimecodeSlot* timecode, const AvcSpsInfo& sps,
                                         bool parse_directv = DirectvCaptionsEnabled());

// One MPEG-2 user_data unit from its start code 00 00 01 B2 up to the next
// start code; only ATSC (GA94) user data carries captions.
bool ParseMpeg2UserDataCaptions(const uint8_t* unit, uint32_t size, CaptionSlot* captions);

// The type of an HEVC unit; false when the 2-byte header is incomplete or
// its forbidden bit is set.
bool ReadHevcNalType(const uint8_t* unit, uint32_t size, uint32_t& type);
// time_code() of an HEVC SEI message, from the reader's position.
bool ParseHevcTimeCode(BitReader& reader, TimecodeSlot* timecode);
// The time_code SEI in a packet of 4-byte length-prefixed HEVC units: the
// first message of each prefix SEI unit is looked at.
bool ParseHevcTimecodeSei(const uint8_t* data, uint32_t size, TimecodeSlot* timecode);

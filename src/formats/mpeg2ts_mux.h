#pragma once
// The transport-stream writer (ISO/IEC 13818-1): packets, adaptation fields,
// PES headers and the per-payload PES writers. Program tables are in
// mpeg2ts_tables.h, SCTE-35 sections in scte35.h.
//
// Calling convention shared by every writer:
// - The caller owns the output buffer (pointer and capacity) and reserves the
//   room before the call; the writers allocate nothing and keep no state
//   between calls.
// - The write position is a packet boundary at entry and at exit; a writer
//   starts its first packet there and moves it past its last packet.
// - The continuity counter (one per PID, 0..15) is the caller's; each packet a
//   PES writer emits carries the current value, which then advances by one.
// - Errors are thrown by value: BufferTooSmallMPEG2TSException when the next
//   packet would end past the capacity or a NAL unit length runs past its
//   access unit, InvalidMPEG2TSUsageException for requests that cannot be
//   written. Callers catch BaseMPEG2TSException at the frame or chunk
//   boundary.
// - Caller contract: pass a copy of the committed size as the write position
//   and commit it only after a successful return. Packets written before a
//   throw are then simply discarded; the continuity counter keeps the advance
//   of those packets (a demuxer sees a gap, never a repeated counter).
#include <cstdint>

struct BaseMPEG2TSException {};

struct BufferTooSmallMPEG2TSException : BaseMPEG2TSException {
  BufferTooSmallMPEG2TSException(uint32_t available_size, uint32_t needed_size)
      : available(available_size), needed(needed_size) {}
  uint32_t available;
  uint32_t needed;
};

struct InvalidMPEG2TSUsageException : BaseMPEG2TSException {};

namespace Mpeg2tsMux {

inline constexpr uint32_t kPacketSize = 188;
inline constexpr uint32_t kPayloadRoom = 184;
inline constexpr uint8_t kSyncByte = 0x47;
// As a PTS: the PES carries no timestamp. As a PCR: none.
inline constexpr uint64_t kNoTimestamp = ~0ull;

inline constexpr uint8_t kVideoStreamId = 0xE0;
inline constexpr uint8_t kAudioStreamId = 0xC0;
inline constexpr uint8_t kSubtitleStreamId = 0xBD;  // private_stream_1
inline constexpr uint8_t kKlvStreamId = 0xFC;       // metadata stream

// Fixed PIDs of segment-style output (HLS, VOD, DVR, advertisements).
inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint16_t kSdtPid = 0x0011;
inline constexpr uint16_t kPmtPid = 0x0FFF;
inline constexpr uint16_t kVideoPid = 0x100;
inline constexpr uint16_t kAudioPid = 0x101;
inline constexpr uint16_t kScte35Pid = 0x102;
inline constexpr uint16_t kSubtitlePid = 0x103;
inline constexpr uint16_t kKlvFirstPid = 0x104;

// ---------------------------------------------------------------------------
// Packet-level helpers

// Throws BufferTooSmallMPEG2TSException(available, needed) when available <
// needed (values above 32 bits are reported as UINT32_MAX).
void CheckCapacity(uint64_t available, uint64_t needed);
void CheckedCopy(uint8_t* destination, uint32_t available, const uint8_t* source, uint32_t length);

// 47, PUSI and PID, payload only with the counter; offset becomes 4.
void WritePacketHeader(uint8_t* packet, uint8_t& offset, uint16_t pid, bool payload_unit_start,
                       uint8_t continuity_counter);
// adaptation_field_control 11.
void SetAdaptationFieldFlag(uint8_t* packet);
// An adaptation field of the requested size (length byte included) when it
// can hold its flags, else of its minimum size (2, or 8 with a PCR). pcr is
// kNoTimestamp for none. Throws InvalidMPEG2TSUsageException when even the
// minimum does not fit in the packet.
void WriteAdaptationField(uint8_t* packet, uint8_t& offset, bool random_access, uint64_t pcr_90khz,
                          uint32_t requested_size);
void WriteAdaptationField27MHz(uint8_t* packet, uint8_t& offset, bool random_access, uint64_t pcr_27mhz,
                               uint32_t requested_size);
// 9 bytes without timestamps (pts = kNoTimestamp), 14 with the PTS only (dts
// equal to pts, or kNoTimestamp), 19 with both. Throws
// InvalidMPEG2TSUsageException when the header does not fit in the packet.
void WritePesHeader(uint8_t* packet, uint8_t& offset, uint64_t pts, uint64_t dts, uint64_t payload_length,
                    uint8_t stream_id);
void WritePesHeaderFor(uint8_t* packet, uint8_t& offset, uint64_t pts, uint64_t dts, uint64_t payload_length,
                       bool is_video);
// Five bytes of a PTS or DTS; the first byte already holds the 4-bit prefix
// and the first marker bit.
void WriteTimestamp(uint8_t* bytes, uint64_t value);
// The 33 bits of a PTS or DTS in its five bytes (markers and prefix left).
uint64_t ReadPesTimestamp(const uint8_t* bytes);

// Timestamps to 90 kHz: exact for 90000 and 1000, else value x 90000 /
// timescale (truncating); a timescale of 0 gives 0.
uint64_t ToTicks90k(uint64_t value, uint32_t timescale);
// True when b is earlier than a, both compared in 90 kHz.
bool IsEarlier(uint64_t time_a, uint32_t timescale_a, uint64_t time_b, uint32_t timescale_b);

// Size of a length-prefixed AVC access unit without its access unit
// delimiters. Throws BufferTooSmallMPEG2TSException when a length runs past
// the unit.
uint32_t SizeWithoutAud(const uint8_t* data, uint32_t size);

// ---------------------------------------------------------------------------
// PES writers. Video access units are length-prefixed NAL units (4-byte
// big-endian lengths); the writers turn the lengths into start codes. On key
// frames the caller's prefix is written first (AVC: an access unit delimiter,
// the parameter sets, each followed by a start code; HEVC: the parameter sets
// ending with a start code); on other frames AVC writes an access unit
// delimiter and HEVC a start code, unless with_prefix asks for the prefix
// there too (the first frame of a low-latency part, which a player may be
// given alone). The first packet always carries a PCR
// (the DTS in 90 kHz, or the caller's 27 MHz value). An access unit with
// nothing to write (empty, or AVC delimiters only) throws
// InvalidMPEG2TSUsageException before the first packet, counter untouched.

void WriteAvcPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                 uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame, uint64_t decode_time,
                 int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                 bool with_prefix = false);
void WriteHevcPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                  uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame, uint64_t decode_time,
                  int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                  bool with_prefix = false);

// 27 MHz forms for the senders: the caller's PCR goes into the first packet;
// a continuation packet whose start lies far enough into the PES (at the
// given output bitrate, which must be above 0) to be at least pcr_interval
// after the last PCR carries a new one, which pcr then takes.
void WriteAvcPes27MHz(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                      uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame,
                      uint64_t decode_time, int64_t composition_offset, uint32_t timescale, const uint8_t* prefix,
                      uint32_t prefix_length, uint64_t& pcr, uint64_t pcr_interval, uint32_t bitrate_kbps);
void WriteHevcPes27MHz(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* access_unit,
                       uint32_t size, uint8_t& continuity_counter, uint16_t pid, bool key_frame,
                       uint64_t decode_time, int64_t composition_offset, uint32_t timescale, const uint8_t* prefix,
                       uint32_t prefix_length, uint64_t& pcr, uint64_t pcr_interval, uint32_t bitrate_kbps);

// One audio frame after optional prefix bytes (an ADTS header); the first
// packet is marked random access and, when asked, carries a PCR: *pcr_27mhz
// when given, else the DTS.
void WriteAudioPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* frame, uint32_t size,
                   uint8_t& continuity_counter, uint16_t pid, bool with_pcr, uint64_t decode_time,
                   int64_t composition_offset, uint32_t timescale, const uint8_t* prefix, uint32_t prefix_length,
                   const uint64_t* pcr_27mhz);

// Any payload with the video or audio stream_id; pts and dts in 90 kHz.
void WritePes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload, uint32_t length,
              uint8_t& continuity_counter, uint16_t pid, bool is_video, bool random_access, bool with_pcr,
              uint64_t pts, uint64_t dts);
void WritePes27MHz(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload,
                   uint32_t length, uint8_t& continuity_counter, uint16_t pid, bool is_video, bool random_access,
                   uint64_t pts, uint64_t dts, uint64_t& pcr, uint64_t pcr_interval, uint32_t bitrate_kbps);
void WriteSubtitlePes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload,
                      uint32_t length, uint8_t& continuity_counter, uint16_t pid, uint64_t pts, uint64_t dts);
void WriteKlvPes(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* payload, uint32_t length,
                 uint8_t& continuity_counter, uint16_t pid, uint64_t pts, uint64_t dts);

// One packet in section form (pointer_field 0, the section, 0xFF). A section
// longer than 183 bytes logs "failed to add splice info" and writes nothing.
void WriteSpliceInfo(uint8_t* output, uint32_t capacity, uint32_t& position, const uint8_t* section,
                     uint32_t section_length, uint8_t& continuity_counter, uint16_t pid);

// ---------------------------------------------------------------------------
// Continuity advance: move a counter by the packets a PES would take, for
// writers that skip producing it.

void AdvanceVideoContinuity(const uint8_t* nal_data, uint32_t size, uint8_t& continuity_counter, bool key_frame,
                            bool has_dts, uint32_t prefix_length);
void AdvanceContinuity(uint32_t size, uint8_t& continuity_counter, bool key_frame, bool has_dts,
                       uint32_t prefix_length);
void AdvanceMpeg2VideoContinuity(uint32_t payload_size, uint8_t& continuity_counter, uint64_t pts, bool has_dts);
void AdvanceAudioContinuity(uint32_t frame_size, uint8_t& continuity_counter, bool has_pcr, bool has_dts,
                            bool has_adts_prefix);

}  // namespace Mpeg2tsMux

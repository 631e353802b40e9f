#pragma once
// Program-specific information of the transport streams the server writes:
// the PAT/PMT pair that opens every segment (HLS, VOD, DVR, advertisements),
// and the multi-program PAT, per-program PMTs and SDT of the TS senders.
// Every table fits in one packet (checked before anything is written); the
// packet conventions are those of mpeg2ts_mux.h.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"

// A program of a TS sender, as its settings describe it.
struct Mpeg2tsSenderVideoStream {
  uint8_t stream_type = 0;
  uint16_t pid = 0;
  uint32_t max_bitrate = 0;  // bytes per second, 0 = no descriptor
};

struct Mpeg2tsSenderAudioStream {
  uint8_t stream_type = 0;  // Mpeg2tsMux::kOpusAudioType for Opus
  uint16_t pid = 0;
  // Descriptor blocks; null or empty for none.
  std::shared_ptr<const Mpeg2tsDescriptor> opus_descriptor;  // written for Opus only
  uint32_t max_bitrate = 0;
  std::shared_ptr<const Mpeg2tsDescriptor> general_descriptor;
};

struct Mpeg2tsSenderDataStream {
  uint8_t stream_type = 0;
  uint16_t pid = 0;
  std::shared_ptr<const Mpeg2tsDescriptor> descriptor;  // private data (DVB subtitles) only
};

struct Mpeg2tsSenderProgram {
  uint16_t pmt_pid = 0;
  uint16_t program_number = 0;
  uint32_t max_bitrate = 0;  // bytes per second, 0 = no descriptor
  std::vector<Mpeg2tsSenderVideoStream> video;
  std::vector<Mpeg2tsSenderAudioStream> audio;
  std::vector<Mpeg2tsSenderDataStream> scte35;
  std::vector<Mpeg2tsSenderDataStream> private_data;  // not written when the descriptor is empty
  std::vector<Mpeg2tsSenderDataStream> klv;
};

struct Mpeg2tsSdtService {
  uint8_t service_type = 0;
  std::string provider_name;
  std::string service_name;
};
// By service_id (the program_number); written in ascending order.
using Mpeg2tsSdtServices = std::map<uint16_t, Mpeg2tsSdtService>;

namespace Mpeg2tsMux {

// The system's own marker for Opus audio: written as stream_type 0x06 with
// an "Opus" registration descriptor.
inline constexpr uint8_t kOpusAudioType = 0xAD;
inline constexpr uint8_t kScte35StreamType = 0x86;
inline constexpr uint8_t kPrivateDataStreamType = 0x06;
inline constexpr uint32_t kPatPmtSize = 2 * kPacketSize;
// Longest PMT section_length that fits in one packet.
inline constexpr uint32_t kMaxPmtSectionLength = 180;
// Provider and service names together, per SDT service.
inline constexpr uint32_t kMaxSdtNamesLength = 158;

// Stores the CRC of length bytes from buffer + start in the 4 bytes after
// them, most significant byte first.
void AppendCrc32(uint8_t* buffer, uint32_t start, uint32_t length);

// Descriptor writers: write at packet + offset and move offset on.
void WriteCueiDescriptor(uint8_t* packet, uint32_t& offset);
void WriteOpusDescriptor(uint8_t* packet, uint32_t& offset);
void WriteKlvaDescriptor(uint8_t* packet, uint32_t& offset);
// bytes_per_second / 50 in 22 bits.
void WriteMaxBitrateDescriptor(uint8_t* packet, uint32_t& offset, uint32_t bytes_per_second);
// Appends the block when present; returns the new offset.
uint32_t WriteEsDescriptors(uint8_t* packet, uint32_t offset, const Mpeg2tsDescriptor* descriptor);

// The segment PAT and PMT, two packets with the same continuity counter,
// into 376 bytes at output. Stream types 0 mean none. Throws
// InvalidMPEG2TSUsageException, before writing, when the PMT section would
// exceed 180 bytes (descriptor blocks and KLV streams come from a source).
void WritePatPmt(uint8_t video_stream_type, uint8_t audio_stream_type, uint8_t* output,
                 uint8_t continuity_counter, bool scte35, const Mpeg2tsDescriptor* subtitle_descriptor,
                 const std::set<uint16_t>& klv_pids, const Mpeg2tsDescriptor* audio_general_descriptor,
                 const Mpeg2tsDescriptor* audio_codec_descriptor);

// Sender PAT: one packet per 42 programs, each packet taking the next
// counter value; version moves on after writing when bump_version is set.
// Returns the bytes written (0 without programs). Throws
// BufferTooSmallMPEG2TSException, before writing, when they do not fit.
uint32_t WritePat(uint8_t* output, uint32_t capacity, uint8_t& continuity_counter, uint16_t transport_stream_id,
                  uint8_t& version, bool bump_version, const std::vector<Mpeg2tsSenderProgram>& programs);
// One program's PMT: 188, or 0 when the section would not fit in a packet.
// All PMTs of one pass use the same counter; the caller advances it per pass.
uint32_t WritePmts(uint8_t* output, uint32_t capacity, uint8_t continuity_counter, uint8_t version,
                   const Mpeg2tsSenderProgram& program);
// One packet per service (counter advanced per packet). A service whose
// names together exceed 158 bytes is skipped with a log line. Throws
// BufferTooSmallMPEG2TSException, before writing, when they do not fit.
uint32_t WriteSdt(uint8_t* output, uint32_t capacity, uint8_t& continuity_counter, uint16_t transport_stream_id,
                  uint8_t& version, bool bump_version, uint16_t original_network_id,
                  const Mpeg2tsSdtServices& services);

// Ready-made PAT/PMT pairs (counter 0, no SCTE-35, no descriptors) for video
// 0x1B, 0x24 or none and audio 0x0F, 0x04, 0x81 or none (not both none).
// Other combinations throw InvalidMPEG2TSUsageException.
const uint8_t* GetPmtTemplate(uint8_t video_stream_type, uint8_t audio_stream_type);
void CopyPatPmtTemplate(uint8_t* output, uint32_t capacity, uint8_t video_stream_type,
                        uint8_t audio_stream_type);

}  // namespace Mpeg2tsMux

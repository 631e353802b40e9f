#include "formats/mpeg2ts_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/base/logger.h"
#include "formats/mpeg2_crc32.h"

namespace Mpeg2tsMux {

namespace {

constexpr uint8_t kPatSection[12] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF};
constexpr uint32_t kProgramsPerPat = 42;
constexpr uint8_t kCuei[6] = {0x05, 0x04, 'C', 'U', 'E', 'I'};
constexpr uint8_t kOpus[6] = {0x05, 0x04, 'O', 'p', 'u', 's'};
constexpr uint8_t kKlva[6] = {0x05, 0x04, 'K', 'L', 'V', 'A'};
constexpr uint32_t kRegistrationSize = 6;
constexpr uint32_t kMaxBitrateSize = 5;
constexpr uint32_t kEsEntrySize = 5;

void Put(uint8_t* packet, uint32_t& offset, const uint8_t* bytes, uint32_t length) {
  if (length > 0) std::memcpy(packet + offset, bytes, length);
  offset += length;
}

void PutPid(uint8_t* packet, uint32_t& offset, uint16_t pid) {
  packet[offset++] = static_cast<uint8_t>(0xE0 | ((pid >> 8) & 0x1F));
  packet[offset++] = static_cast<uint8_t>(pid);
}

void PutU16(uint8_t* packet, uint32_t& offset, uint16_t value) {
  packet[offset++] = static_cast<uint8_t>(value >> 8);
  packet[offset++] = static_cast<uint8_t>(value);
}

// stream_type, PID and ES_info_length.
void PutEsEntry(uint8_t* packet, uint32_t& offset, uint8_t stream_type, uint16_t pid, uint32_t es_info_length) {
  packet[offset++] = stream_type;
  PutPid(packet, offset, pid);
  packet[offset++] = static_cast<uint8_t>(0xF0 | ((es_info_length >> 8) & 0x0F));
  packet[offset++] = static_cast<uint8_t>(es_info_length);
}

uint32_t BlockSize(const Mpeg2tsDescriptor* descriptor) { return descriptor != nullptr ? descriptor->Size() : 0; }

uint32_t BlockSize(const std::shared_ptr<const Mpeg2tsDescriptor>& descriptor) { return BlockSize(descriptor.get()); }

// Opens a table packet: header with payload_unit_start, pointer_field 0.
uint32_t OpenTablePacket(uint8_t* packet, uint16_t pid, uint8_t continuity_counter) {
  uint8_t header = 0;
  WritePacketHeader(packet, header, pid, true, continuity_counter);
  packet[header] = 0x00;
  return header + 1u;
}

// CRC over the section that starts after the pointer field and ends at
// offset, then 0xFF to the packet end.
void CloseTablePacket(uint8_t* packet, uint32_t section_start, uint32_t& offset) {
  AppendCrc32(packet, section_start, offset - section_start);
  offset += 4;
  std::memset(packet + offset, 0xFF, kPacketSize - offset);
}

uint32_t SegmentPmtSectionLength(uint8_t video_stream_type, uint8_t audio_stream_type, bool scte35,
                                 const Mpeg2tsDescriptor* subtitle_descriptor, const std::set<uint16_t>& klv_pids,
                                 const Mpeg2tsDescriptor* audio_general_descriptor,
                                 const Mpeg2tsDescriptor* audio_codec_descriptor) {
  uint64_t length = 13;
  if (video_stream_type != 0) length += kEsEntrySize;
  if (audio_stream_type != 0) {
    length += kEsEntrySize + BlockSize(audio_codec_descriptor) + BlockSize(audio_general_descriptor);
    if (audio_stream_type == kOpusAudioType) length += kRegistrationSize;
  }
  if (scte35) length += kRegistrationSize + kEsEntrySize;
  if (subtitle_descriptor != nullptr) length += kEsEntrySize + subtitle_descriptor->Size();
  length += static_cast<uint64_t>(klv_pids.size()) * (kEsEntrySize + kRegistrationSize);
  return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

// Program and ES descriptor bytes, and the number of ES entries, of a sender
// program's PMT.
struct PmtLayout {
  uint32_t entries = 0;
  uint64_t descriptor_bytes = 0;
  uint32_t program_info_length = 0;
};

uint32_t AudioEsInfoLength(const Mpeg2tsSenderAudioStream& audio) {
  uint32_t length = BlockSize(audio.general_descriptor);
  if (audio.stream_type == kOpusAudioType) length += kRegistrationSize + BlockSize(audio.opus_descriptor);
  if (audio.max_bitrate != 0) length += kMaxBitrateSize;
  return length;
}

PmtLayout LayOutPmt(const Mpeg2tsSenderProgram& program) {
  PmtLayout layout;
  if (program.max_bitrate != 0) layout.program_info_length += kMaxBitrateSize;
  if (!program.scte35.empty()) layout.program_info_length += kRegistrationSize;
  layout.descriptor_bytes = layout.program_info_length;
  for (const auto& video : program.video) {
    ++layout.entries;
    if (video.max_bitrate != 0) layout.descriptor_bytes += kMaxBitrateSize;
  }
  for (const auto& audio : program.audio) {
    ++layout.entries;
    layout.descriptor_bytes += AudioEsInfoLength(audio);
  }
  layout.entries += static_cast<uint32_t>(program.scte35.size());
  for (const auto& data : program.private_data) {
    if (BlockSize(data.descriptor) == 0) continue;
    ++layout.entries;
    layout.descriptor_bytes += BlockSize(data.descriptor);
  }
  for (size_t i = 0; i < program.klv.size(); ++i) {
    ++layout.entries;
    layout.descriptor_bytes += kRegistrationSize;
  }
  return layout;
}

uint16_t PcrPid(const Mpeg2tsSenderProgram& program) {
  if (!program.video.empty()) return program.video.front().pid;
  if (!program.audio.empty()) return program.audio.front().pid;
  return 0;
}

}  // namespace

void AppendCrc32(uint8_t* buffer, uint32_t start, uint32_t length) {
  const uint32_t crc = Mpeg2Crc32(buffer + start, length);
  uint8_t* p = buffer + start + length;
  p[0] = static_cast<uint8_t>(crc >> 24);
  p[1] = static_cast<uint8_t>(crc >> 16);
  p[2] = static_cast<uint8_t>(crc >> 8);
  p[3] = static_cast<uint8_t>(crc);
}

void WriteCueiDescriptor(uint8_t* packet, uint32_t& offset) { Put(packet, offset, kCuei, sizeof(kCuei)); }

void WriteOpusDescriptor(uint8_t* packet, uint32_t& offset) { Put(packet, offset, kOpus, sizeof(kOpus)); }

void WriteKlvaDescriptor(uint8_t* packet, uint32_t& offset) { Put(packet, offset, kKlva, sizeof(kKlva)); }

void WriteMaxBitrateDescriptor(uint8_t* packet, uint32_t& offset, uint32_t bytes_per_second) {
  const uint32_t v = bytes_per_second / 50;
  packet[offset++] = 0x0E;
  packet[offset++] = 0x03;
  packet[offset++] = static_cast<uint8_t>(0xC0 | ((v >> 16) & 0x3F));
  packet[offset++] = static_cast<uint8_t>(v >> 8);
  packet[offset++] = static_cast<uint8_t>(v);
}

uint32_t WriteEsDescriptors(uint8_t* packet, uint32_t offset, const Mpeg2tsDescriptor* descriptor) {
  if (descriptor != nullptr) Put(packet, offset, descriptor->Data(), descriptor->Size());
  return offset;
}

void WritePatPmt(uint8_t video_stream_type, uint8_t audio_stream_type, uint8_t* output,
                 uint8_t continuity_counter, bool scte35, const Mpeg2tsDescriptor* subtitle_descriptor,
                 const std::set<uint16_t>& klv_pids, const Mpeg2tsDescriptor* audio_general_descriptor,
                 const Mpeg2tsDescriptor* audio_codec_descriptor) {
  const uint32_t section_length =
      SegmentPmtSectionLength(video_stream_type, audio_stream_type, scte35, subtitle_descriptor, klv_pids,
                              audio_general_descriptor, audio_codec_descriptor);
  if (section_length > kMaxPmtSectionLength) throw InvalidMPEG2TSUsageException();

  // PAT
  uint8_t* pat = output;
  uint32_t offset = OpenTablePacket(pat, kPatPid, continuity_counter);
  const uint32_t pat_start = offset;
  Put(pat, offset, kPatSection, sizeof(kPatSection));
  CloseTablePacket(pat, pat_start, offset);

  // PMT
  uint8_t* pmt = output + kPacketSize;
  offset = OpenTablePacket(pmt, kPmtPid, continuity_counter);
  const uint32_t section_start = offset;
  pmt[offset++] = 0x02;
  pmt[offset++] = 0xB0;
  pmt[offset++] = static_cast<uint8_t>(section_length);
  PutU16(pmt, offset, 1);
  pmt[offset++] = 0xC1;
  pmt[offset++] = 0x00;
  pmt[offset++] = 0x00;
  PutPid(pmt, offset, video_stream_type != 0 ? kVideoPid : kAudioPid);
  if (scte35) {
    pmt[offset++] = 0xF0;
    pmt[offset++] = kRegistrationSize;
    WriteCueiDescriptor(pmt, offset);
  } else {
    pmt[offset++] = 0xF0;
    pmt[offset++] = 0x00;
  }
  if (video_stream_type != 0) PutEsEntry(pmt, offset, video_stream_type, kVideoPid, 0);
  if (audio_stream_type != 0) {
    const bool opus = audio_stream_type == kOpusAudioType;
    const uint32_t es_info_length = (opus ? kRegistrationSize : 0) + BlockSize(audio_codec_descriptor) +
                                    BlockSize(audio_general_descriptor);
    PutEsEntry(pmt, offset, opus ? kPrivateDataStreamType : audio_stream_type, kAudioPid, es_info_length);
    if (opus) WriteOpusDescriptor(pmt, offset);
    offset = WriteEsDescriptors(pmt, offset, audio_codec_descriptor);
    offset = WriteEsDescriptors(pmt, offset, audio_general_descriptor);
  }
  if (scte35) PutEsEntry(pmt, offset, kScte35StreamType, kScte35Pid, 0);
  if (subtitle_descriptor != nullptr) {
    PutEsEntry(pmt, offset, kPrivateDataStreamType, kSubtitlePid, subtitle_descriptor->Size());
    offset = WriteEsDescriptors(pmt, offset, subtitle_descriptor);
  }
  for (const uint16_t pid : klv_pids) {
    PutEsEntry(pmt, offset, kPrivateDataStreamType, pid, kRegistrationSize);
    WriteKlvaDescriptor(pmt, offset);
  }
  CloseTablePacket(pmt, section_start, offset);
}

uint32_t WritePat(uint8_t* output, uint32_t capacity, uint8_t& continuity_counter, uint16_t transport_stream_id,
                  uint8_t& version, bool bump_version, const std::vector<Mpeg2tsSenderProgram>& programs) {
  const size_t count = programs.size();
  if (count == 0) return 0;
  const uint64_t packets = (count + kProgramsPerPat - 1) / kProgramsPerPat;
  // The section numbers are one byte.
  if (packets > 256) throw InvalidMPEG2TSUsageException();
  CheckCapacity(capacity, packets * kPacketSize);

  for (uint32_t section = 0; section < packets; ++section) {
    uint8_t* packet = output + section * kPacketSize;
    uint32_t offset = OpenTablePacket(packet, kPatPid, continuity_counter);
    continuity_counter = static_cast<uint8_t>((continuity_counter + 1) & 0x0F);
    const uint32_t section_start = offset;
    const size_t first = section * kProgramsPerPat;
    const size_t in_section = std::min<size_t>(kProgramsPerPat, count - first);
    const uint32_t section_length = static_cast<uint32_t>(4 * in_section + 9);
    packet[offset++] = 0x00;
    packet[offset++] = 0xB0;
    packet[offset++] = static_cast<uint8_t>(section_length);
    PutU16(packet, offset, transport_stream_id);
    packet[offset++] = static_cast<uint8_t>(((version & 0x1F) << 1) | 0xC1);
    packet[offset++] = static_cast<uint8_t>(section);
    packet[offset++] = static_cast<uint8_t>(packets - 1);
    for (size_t i = first; i < first + in_section; ++i) {
      PutU16(packet, offset, programs[i].program_number);
      PutPid(packet, offset, programs[i].pmt_pid);
    }
    CloseTablePacket(packet, section_start, offset);
  }
  if (bump_version) version = static_cast<uint8_t>((version + 1) & 0x1F);
  return static_cast<uint32_t>(packets * kPacketSize);
}

uint32_t WritePmts(uint8_t* output, uint32_t capacity, uint8_t continuity_counter, uint8_t version,
                   const Mpeg2tsSenderProgram& program) {
  const PmtLayout layout = LayOutPmt(program);
  const uint64_t section_size = 5ull * layout.entries + layout.descriptor_bytes + 16;
  if (section_size > kPayloadRoom - 1) return 0;
  CheckCapacity(capacity, kPacketSize);

  uint8_t* packet = output;
  uint32_t offset = OpenTablePacket(packet, program.pmt_pid, continuity_counter);
  const uint32_t section_start = offset;
  packet[offset++] = 0x02;
  packet[offset++] = 0xB0;
  packet[offset++] = static_cast<uint8_t>(section_size - 3);
  PutU16(packet, offset, program.program_number);
  packet[offset++] = static_cast<uint8_t>(((version & 0x1F) << 1) | 0xC1);
  packet[offset++] = 0x00;
  packet[offset++] = 0x00;
  PutPid(packet, offset, PcrPid(program));
  packet[offset++] = static_cast<uint8_t>(0xF0 | ((layout.program_info_length >> 8) & 0x0F));
  packet[offset++] = static_cast<uint8_t>(layout.program_info_length);
  if (program.max_bitrate != 0) WriteMaxBitrateDescriptor(packet, offset, program.max_bitrate);
  if (!program.scte35.empty()) WriteCueiDescriptor(packet, offset);

  for (const auto& video : program.video) {
    PutEsEntry(packet, offset, video.stream_type, video.pid, video.max_bitrate != 0 ? kMaxBitrateSize : 0);
    if (video.max_bitrate != 0) WriteMaxBitrateDescriptor(packet, offset, video.max_bitrate);
  }
  for (const auto& audio : program.audio) {
    const bool opus = audio.stream_type == kOpusAudioType;
    PutEsEntry(packet, offset, opus ? kPrivateDataStreamType : audio.stream_type, audio.pid,
               AudioEsInfoLength(audio));
    if (opus) {
      WriteOpusDescriptor(packet, offset);
      offset = WriteEsDescriptors(packet, offset, audio.opus_descriptor.get());
    }
    if (audio.max_bitrate != 0) WriteMaxBitrateDescriptor(packet, offset, audio.max_bitrate);
    offset = WriteEsDescriptors(packet, offset, audio.general_descriptor.get());
  }
  for (const auto& scte35 : program.scte35) PutEsEntry(packet, offset, scte35.stream_type, scte35.pid, 0);
  for (const auto& data : program.private_data) {
    if (BlockSize(data.descriptor) == 0) continue;
    PutEsEntry(packet, offset, data.stream_type, data.pid, BlockSize(data.descriptor));
    offset = WriteEsDescriptors(packet, offset, data.descriptor.get());
  }
  for (const auto& klv : program.klv) {
    PutEsEntry(packet, offset, klv.stream_type, klv.pid, kRegistrationSize);
    WriteKlvaDescriptor(packet, offset);
  }
  CloseTablePacket(packet, section_start, offset);
  return kPacketSize;
}

uint32_t WriteSdt(uint8_t* output, uint32_t capacity, uint8_t& continuity_counter, uint16_t transport_stream_id,
                  uint8_t& version, bool bump_version, uint16_t original_network_id,
                  const Mpeg2tsSdtServices& services) {
  // Names that would not fit in one packet leave their service out; the
  // section numbers count the services written.
  uint32_t written = 0;
  for (const auto& [service_id, service] : services) {
    const size_t names = service.provider_name.size() + service.service_name.size();
    if (names > kMaxSdtNamesLength) {
      LogError("SDT service %u not written: provider and service names of %zu bytes exceed %u",
               static_cast<unsigned>(service_id), names, kMaxSdtNamesLength);
      continue;
    }
    ++written;
  }
  if (written > 256) throw InvalidMPEG2TSUsageException();
  CheckCapacity(capacity, static_cast<uint64_t>(written) * kPacketSize);

  uint32_t number = 0;
  for (const auto& [service_id, service] : services) {
    const uint32_t provider_length = static_cast<uint32_t>(service.provider_name.size());
    const uint32_t name_length = static_cast<uint32_t>(service.service_name.size());
    if (provider_length + name_length > kMaxSdtNamesLength) continue;
    uint8_t* packet = output + number * kPacketSize;
    uint32_t offset = OpenTablePacket(packet, kSdtPid, continuity_counter);
    continuity_counter = static_cast<uint8_t>((continuity_counter + 1) & 0x0F);
    const uint32_t section_start = offset;
    const uint32_t section_length = 22 + provider_length + name_length;
    const uint32_t loop_length = 5 + provider_length + name_length;
    packet[offset++] = 0x42;
    packet[offset++] = static_cast<uint8_t>(0x80 | ((section_length >> 8) & 0x03));
    packet[offset++] = static_cast<uint8_t>(section_length);
    PutU16(packet, offset, transport_stream_id);
    packet[offset++] = static_cast<uint8_t>(((version & 0x1F) << 1) | 0x01);
    packet[offset++] = static_cast<uint8_t>(number);
    packet[offset++] = static_cast<uint8_t>(written - 1);
    PutU16(packet, offset, original_network_id);
    packet[offset++] = 0x00;
    PutU16(packet, offset, service_id);
    packet[offset++] = 0x00;
    packet[offset++] = static_cast<uint8_t>(0x90 | ((loop_length >> 8) & 0x0F));
    packet[offset++] = static_cast<uint8_t>(loop_length);
    packet[offset++] = 0x48;
    packet[offset++] = static_cast<uint8_t>(3 + provider_length + name_length);
    packet[offset++] = service.service_type;
    packet[offset++] = static_cast<uint8_t>(provider_length);
    Put(packet, offset, reinterpret_cast<const uint8_t*>(service.provider_name.data()), provider_length);
    packet[offset++] = static_cast<uint8_t>(name_length);
    Put(packet, offset, reinterpret_cast<const uint8_t*>(service.service_name.data()), name_length);
    CloseTablePacket(packet, section_start, offset);
    ++number;
  }
  if (bump_version) version = static_cast<uint8_t>((version + 1) & 0x1F);
  return written * kPacketSize;
}

namespace {

constexpr uint8_t kTemplateVideo[3] = {0x1B, 0x24, 0x00};
constexpr uint8_t kTemplateAudio[4] = {0x0F, 0x04, 0x81, 0x00};
constexpr uint32_t kTemplateStride = 384;
constexpr uint32_t kTemplateCount = 11;

int IndexOf(const uint8_t* values, int count, uint8_t value) {
  for (int i = 0; i < count; ++i) {
    if (values[i] == value) return i;
  }
  return -1;
}

}  // namespace

const uint8_t* GetPmtTemplate(uint8_t video_stream_type, uint8_t audio_stream_type) {
  const int v = IndexOf(kTemplateVideo, 3, video_stream_type);
  const int a = IndexOf(kTemplateAudio, 4, audio_stream_type);
  if (v < 0 || a < 0 || (video_stream_type == 0 && audio_stream_type == 0)) {
    throw InvalidMPEG2TSUsageException();
  }
  static const std::array<uint8_t, kTemplateCount * kTemplateStride> templates = [] {
    std::array<uint8_t, kTemplateCount * kTemplateStride> all{};
    const std::set<uint16_t> no_klv;
    for (int vi = 0; vi < 3; ++vi) {
      for (int ai = 0; ai < 4; ++ai) {
        const int index = vi * 4 + ai;
        if (index >= static_cast<int>(kTemplateCount)) continue;
        WritePatPmt(kTemplateVideo[vi], kTemplateAudio[ai], all.data() + index * kTemplateStride, 0, false,
                    nullptr, no_klv, nullptr, nullptr);
      }
    }
    return all;
  }();
  return templates.data() + (v * 4 + a) * kTemplateStride;
}

void CopyPatPmtTemplate(uint8_t* output, uint32_t capacity, uint8_t video_stream_type,
                        uint8_t audio_stream_type) {
  CheckedCopy(output, capacity, GetPmtTemplate(video_stream_type, audio_stream_type), kPatPmtSize);
}

}  // namespace Mpeg2tsMux

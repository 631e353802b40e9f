#pragma once
// Made-up stored DVR data for the chunk maker tests: init segments and media
// segments written by the same box writers the DVR writer uses, access units
// in length-prefixed form, DVB subtitle blobs, and a reader of the
// transport-stream packets a chunk holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/isobmff_box.h"
#include "formats/isobmff_init.h"
#include "formats/isobmff_segment.h"
#include "formats/mpeg2ts_mux.h"
#include "vod/dvr_ts_chunks.h"

namespace dvrts {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v);
}

// A NAL unit of the given size starting with header, filled with a pattern.
inline Bytes Nal(uint8_t header, uint32_t size, uint8_t fill = 0x5A) {
  Bytes unit(size, fill);
  if (size > 0) unit[0] = header;
  return unit;
}

inline Bytes AvcC(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
  Bytes record = {1, 0x64, 0x00, 0x1F, 0xFF, uint8_t(0xE0 | sps.size())};
  for (const Bytes& unit : sps) {
    PutU16(record, uint32_t(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
  record.push_back(uint8_t(pps.size()));
  for (const Bytes& unit : pps) {
    PutU16(record, uint32_t(unit.size()));
    record.insert(record.end(), unit.begin(), unit.end());
  }
  return record;
}

struct HvcCArray {
  uint8_t type = 0;
  std::vector<Bytes> units;
};

inline Bytes HvcC(const std::vector<HvcCArray>& arrays) {
  Bytes record = {1,    0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00,
                  0x00, 93,   0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F};
  record.push_back(uint8_t(arrays.size()));
  for (const HvcCArray& array : arrays) {
    record.push_back(uint8_t(0x80 | array.type));
    PutU16(record, uint32_t(array.units.size()));
    for (const Bytes& unit : array.units) {
      PutU16(record, uint32_t(unit.size()));
      record.insert(record.end(), unit.begin(), unit.end());
    }
  }
  return record;
}

inline Bytes Init(const Dash::ISOBMFF::InitSegmentTrack& track) {
  Bytes out(Dash::ISOBMFF::GetInitSegmentSize(track) + 64);
  const uint32_t size = Dash::ISOBMFF::WriteInitSegment(track, out.data(), out.size());
  EXPECT_GT(size, 0u);
  out.resize(size);
  return out;
}

inline Bytes VideoInit(const char (&format)[5], const Bytes& config, uint32_t timescale = 90000) {
  Dash::ISOBMFF::InitSegmentTrack track;
  track.kind = Dash::ISOBMFF::TrackKind::Video;
  track.timescale = timescale;
  track.format = Dash::ISOBMFF::FourCC(format);
  track.width = 640;
  track.height = 360;
  track.config = config.data();
  track.config_length = uint32_t(config.size());
  return Init(track);
}

inline Bytes AvcInit(const std::vector<Bytes>& sps = {Nal(0x67, 30)}, const std::vector<Bytes>& pps = {Nal(0x68, 5)},
                     uint32_t timescale = 90000) {
  return VideoInit("avc1", AvcC(sps, pps), timescale);
}

// An AAC init segment carrying the AudioSpecificConfig as it is.
inline Bytes AacInit(const Bytes& config = {0x12, 0x10}, uint32_t rate = 44100) {
  Dash::ISOBMFF::InitSegmentTrack track;
  track.kind = Dash::ISOBMFF::TrackKind::Audio;
  track.timescale = rate;
  track.format = Dash::ISOBMFF::FourCC("mp4a");
  track.sample_rate = rate;
  track.config = config.data();
  track.config_length = uint32_t(config.size());
  return Init(track);
}

struct Sample {
  Bytes data;
  uint32_t duration = 0;
  uint32_t composition_offset = 0;
};

// styp, sidx, moof, mdat as the DVR writer stores them.
inline Bytes Segment(uint32_t timescale, uint64_t start, const std::vector<Sample>& samples, bool video = true,
                     bool composition_offsets = false) {
  std::vector<Dash::ISOBMFF::MediaSegmentSample> rows;
  uint64_t bytes = 0;
  uint32_t duration = 0;
  for (const Sample& sample : samples) {
    rows.push_back({sample.data.data(), uint32_t(sample.data.size()), sample.duration, sample.composition_offset});
    bytes += sample.data.size();
    duration += sample.duration;
  }
  Dash::ISOBMFF::MediaSegmentParams params;
  params.sequence_number = 1;
  params.timescale = timescale;
  params.decode_time = start;
  params.presentation_time = start;
  params.duration = duration;
  params.first_sample_flags = video;
  params.composition_offsets = composition_offsets;
  Bytes out(bytes + 4096 + samples.size() * 16);
  const uint32_t size =
      Dash::ISOBMFF::WriteMediaSegment(params, rows.data(), uint32_t(rows.size()), out.data(), out.size());
  EXPECT_GT(size, 0u);
  out.resize(size);
  return out;
}

// A length-prefixed access unit of the given NAL units.
inline Bytes AccessUnit(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    PutU32(out, uint32_t(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

inline Bytes AvcIdr(uint32_t size = 200) { return AccessUnit({Nal(0x65, size)}); }
inline Bytes AvcNonIdr(uint32_t size = 200) { return AccessUnit({Nal(0x41, size)}); }

inline VideoSegmentRef VideoRef(const Bytes& segment, const Bytes& init, uint8_t psi = 0, uint8_t counter = 0) {
  VideoSegmentRef ref;
  ref.segment_data = segment.data();
  ref.segment_size = segment.size();
  ref.init_data = init.data();
  ref.init_size = init.size();
  ref.psi_continuity_counter = psi;
  ref.video_continuity_counter = counter;
  return ref;
}

inline AudioSegmentRef AudioRef(const Bytes& segment, const Bytes* init, uint32_t codec = kAudioSegmentAac,
                                uint8_t counter = 0) {
  AudioSegmentRef ref;
  ref.segment_data = segment.data();
  ref.segment_size = segment.size();
  if (init != nullptr) {
    ref.init_data = init->data();
    ref.init_size = init->size();
  }
  ref.codec = codec;
  ref.audio_continuity_counter = counter;
  return ref;
}

// A stored DVB subtitles blob: the descriptor block, then the packet table
// and the packets (each a whole number of TS packets).
struct StoredPacket {
  uint64_t time = 0;
  Bytes bytes;
};

inline Bytes SubtitlingDescriptor() { return {0x59, 0x08, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01}; }

inline Bytes SubtitleBlob(const std::vector<StoredPacket>& packets, const Bytes& descriptor = SubtitlingDescriptor()) {
  Bytes blob;
  PutU32(blob, uint32_t(descriptor.size()));
  blob.insert(blob.end(), descriptor.begin(), descriptor.end());
  PutU32(blob, uint32_t(packets.size()));
  uint32_t offset = uint32_t(blob.size() + packets.size() * 16);
  for (const StoredPacket& packet : packets) {
    PutU32(blob, uint32_t(packet.time >> 32));
    PutU32(blob, uint32_t(packet.time));
    PutU32(blob, offset);
    PutU32(blob, uint32_t(packet.bytes.size()));
    offset += uint32_t(packet.bytes.size());
  }
  for (const StoredPacket& packet : packets) blob.insert(blob.end(), packet.bytes.begin(), packet.bytes.end());
  return blob;
}

// One TS packet of PID 0x103 marked by a byte, with the given counter.
inline Bytes SubtitleTsPacket(uint8_t mark, uint8_t counter) {
  Bytes packet(188, mark);
  packet[0] = 0x47;
  packet[1] = 0x41;
  packet[2] = 0x03;
  packet[3] = uint8_t(0x10 | (counter & 0x0F));
  return packet;
}

// What one packet of a chunk says.
struct TsPacket {
  uint16_t pid = 0;
  bool start = false;
  uint8_t counter = 0;
  bool random_access = false;
  bool pcr = false;
  uint64_t pts = ~0ull;  // on PES starts
  uint64_t dts = ~0ull;
  const uint8_t* bytes = nullptr;
};

inline uint64_t ReadPesTime(const uint8_t* p) {
  return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
         (uint64_t(p[3]) << 7) | (p[4] >> 1);
}

inline std::vector<TsPacket> Packets(const uint8_t* data, size_t size) {
  std::vector<TsPacket> out;
  EXPECT_EQ(size % 188, 0u);
  for (size_t at = 0; at + 188 <= size; at += 188) {
    const uint8_t* p = data + at;
    TsPacket packet;
    packet.bytes = p;
    EXPECT_EQ(p[0], 0x47);
    packet.pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
    packet.start = (p[1] & 0x40) != 0;
    packet.counter = p[3] & 0x0F;
    uint32_t offset = 4;
    if ((p[3] & 0x30) == 0x30) {
      if (p[4] > 0) {
        packet.random_access = (p[5] & 0x40) != 0;
        packet.pcr = (p[5] & 0x10) != 0;
      }
      offset += 1 + p[4];
    }
    if (packet.start && packet.pid >= 0x100 && offset + 14 <= 188 && p[offset] == 0 && p[offset + 1] == 0 &&
        p[offset + 2] == 1) {
      const uint8_t flags = p[offset + 7];
      if (flags & 0x80) packet.pts = ReadPesTime(p + offset + 9);
      packet.dts = (flags & 0x40) ? ReadPesTime(p + offset + 14) : packet.pts;
    }
    out.push_back(packet);
  }
  return out;
}

// The PES payload bytes of the PES starting at packet index first.
inline Bytes PesPayload(const std::vector<TsPacket>& packets, size_t first) {
  Bytes out;
  const uint16_t pid = packets[first].pid;
  for (size_t i = first; i < packets.size(); ++i) {
    const TsPacket& packet = packets[i];
    if (packet.pid != pid) continue;
    if (i != first && packet.start) break;
    uint32_t offset = 4;
    if ((packet.bytes[3] & 0x30) == 0x30) offset += 1 + packet.bytes[4];
    if (i == first) offset += 9 + packet.bytes[offset + 8];
    out.insert(out.end(), packet.bytes + offset, packet.bytes + 188);
  }
  return out;
}

inline std::string Hex(const uint8_t* data, size_t size) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace dvrts

namespace dvrts {

// The elementary streams a PMT packet lists: stream type, PID and the
// descriptor bytes.
struct PmtStream {
  uint8_t type = 0;
  uint16_t pid = 0;
  Bytes descriptors;
};

inline std::vector<PmtStream> PmtStreams(const uint8_t* packet) {
  std::vector<PmtStream> out;
  const uint8_t* section = packet + 5 + packet[4];
  EXPECT_EQ(section[0], 0x02);
  const uint32_t section_length = ((section[1] & 0x0F) << 8) | section[2];
  const uint32_t end = 3 + section_length - 4;
  const uint32_t program_info = ((section[10] & 0x0F) << 8) | section[11];
  for (uint32_t at = 12 + program_info; at + 5 <= end;) {
    PmtStream stream;
    stream.type = section[at];
    stream.pid = uint16_t(((section[at + 1] & 0x1F) << 8) | section[at + 2]);
    const uint32_t info = ((section[at + 3] & 0x0F) << 8) | section[at + 4];
    stream.descriptors.assign(section + at + 5, section + at + 5 + info);
    out.push_back(stream);
    at += 5 + info;
  }
  return out;
}

// Indexes of the packets that start a PES, in order.
inline std::vector<size_t> PesStarts(const std::vector<TsPacket>& packets) {
  std::vector<size_t> out;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].start && (packets[i].pid == 0x100 || packets[i].pid == 0x101)) out.push_back(i);
  }
  return out;
}

}  // namespace dvrts

#pragma once
// Hand-built MPEG-TS packets, PSI sections and PES headers for the
// demultiplexer tests, and a listener that records what it is told.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "formats/mpeg2_crc32.h"
#include "formats/mpeg2ts_descriptor.h"
#include "mpegts/mpeg2ts_transport_stream.h"

namespace tsdemux {

using Bytes = std::vector<uint8_t>;

// One packet: header, an adaptation field when stuffing or flags ask for one,
// the payload, then 0xFF up to 188 bytes. payload_room: how many payload
// bytes the packet carries (the adaptation field stuffs the rest); 0 means
// all the payload fits as it comes.
inline Bytes Packet(uint16_t pid, bool pusi, const Bytes& payload, uint32_t payload_room = 0,
                    bool random_access = false, uint8_t counter = 0) {
  Bytes p(188, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((pusi ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  uint32_t room = payload_room ? payload_room : 184;
  if (random_access && room > 182) room = 182;
  uint32_t start = 4;
  if (room < 184) {
    p[3] = static_cast<uint8_t>(0x30 | (counter & 0x0F));
    const uint32_t af_length = 183 - room;
    p[4] = static_cast<uint8_t>(af_length);
    if (af_length > 0) p[5] = random_access ? 0x40 : 0x00;
    start = 5 + af_length;
  } else {
    p[3] = static_cast<uint8_t>(0x10 | (counter & 0x0F));
  }
  if (!payload.empty()) std::memcpy(p.data() + start, payload.data(), std::min<size_t>(payload.size(), 188 - start));
  return p;
}

// A section with its CRC_32: table_id, the syntax bits and section_length,
// then the given bytes after the length field (without CRC).
inline Bytes Section(uint8_t table_id, const Bytes& after_length) {
  const uint32_t length = static_cast<uint32_t>(after_length.size() + 4);
  Bytes s = {table_id, static_cast<uint8_t>(0xB0 | (length >> 8)), static_cast<uint8_t>(length)};
  s.insert(s.end(), after_length.begin(), after_length.end());
  const uint32_t crc = Mpeg2Crc32(s.data(), static_cast<uint32_t>(s.size()));
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(crc >> shift));
  return s;
}

// programs: program_number -> PMT PID.
inline Bytes Pat(const std::map<uint16_t, uint16_t>& programs, uint16_t tsid = 1) {
  Bytes body = {static_cast<uint8_t>(tsid >> 8), static_cast<uint8_t>(tsid), 0xC1, 0x00, 0x00};
  for (auto [program, pid] : programs) {
    body.insert(body.end(), {static_cast<uint8_t>(program >> 8), static_cast<uint8_t>(program),
                             static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid)});
  }
  return Section(0x00, body);
}

struct EsEntry {
  uint8_t stream_type;
  uint16_t pid;
  Bytes descriptors;
};

inline Bytes Pmt(uint16_t program, const std::vector<EsEntry>& entries, uint16_t pcr_pid = 0x100) {
  Bytes body = {static_cast<uint8_t>(program >> 8), static_cast<uint8_t>(program), 0xC1, 0x00, 0x00,
                static_cast<uint8_t>(0xE0 | (pcr_pid >> 8)), static_cast<uint8_t>(pcr_pid), 0xF0, 0x00};
  for (const EsEntry& e : entries) {
    body.insert(body.end(), {e.stream_type, static_cast<uint8_t>(0xE0 | (e.pid >> 8)), static_cast<uint8_t>(e.pid),
                             static_cast<uint8_t>(0xF0 | (e.descriptors.size() >> 8)),
                             static_cast<uint8_t>(e.descriptors.size())});
    body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
  }
  return Section(0x02, body);
}

// pointer_field 0 and the section.
inline Bytes WithPointer(const Bytes& section, uint8_t pointer = 0) {
  Bytes b = {pointer};
  b.insert(b.end(), section.begin(), section.end());
  return b;
}

inline void PutTimestamp(Bytes& b, uint8_t prefix, int64_t t) {
  b.push_back(static_cast<uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
  b.push_back(static_cast<uint8_t>(t >> 22));
  b.push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
  b.push_back(static_cast<uint8_t>(t >> 7));
  b.push_back(static_cast<uint8_t>(((t << 1) & 0xFE) | 1));
}

// A PES header (stream_id 0xE0) with the payload behind it; declared:
// write PES_packet_length, else 0.
inline Bytes Pes(int64_t pts, int64_t dts, const Bytes& payload, bool declared = false, uint8_t stream_id = 0xE0) {
  Bytes h = {0x00, 0x00, 0x01, stream_id, 0x00, 0x00, 0x80, 0x00, 0x00};
  if (pts >= 0) {
    h[7] = dts >= 0 ? 0xC0 : 0x80;
    PutTimestamp(h, dts >= 0 ? 3 : 2, pts);
    if (dts >= 0) PutTimestamp(h, 1, dts);
  }
  h[8] = static_cast<uint8_t>(h.size() - 9);
  if (declared) {
    const size_t length = h.size() - 6 + payload.size();
    h[4] = static_cast<uint8_t>(length >> 8);
    h[5] = static_cast<uint8_t>(length);
  }
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

// Cuts a PES (or any byte run) into packets of one PID; the first carries
// pusi.
inline std::vector<Bytes> Packetize(uint16_t pid, const Bytes& data, bool random_access = false) {
  std::vector<Bytes> packets;
  size_t at = 0;
  uint8_t counter = 0;
  while (at < data.size() || packets.empty()) {
    const bool first = packets.empty();
    const size_t room = (first && random_access) ? 182 : 184;
    const size_t n = std::min(room, data.size() - at);
    Bytes chunk(data.begin() + at, data.begin() + at + n);
    packets.push_back(Packet(pid, first, chunk, static_cast<uint32_t>(n < room ? n : room), first && random_access,
                             counter++));
    at += n;
  }
  return packets;
}

struct PesRecord {
  uint16_t pid;
  Bytes data;
  int64_t pts;
  int64_t dts;
  bool random_access;
};

// Selects every PID of the program list (or only those in `only` when it
// is not empty) and records what arrives.
class RecordingListener : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnPesPacket(const std::string&, uint16_t pid, const uint8_t* data, uint32_t size, int64_t pts, int64_t dts,
                   bool random_access) override {
    pes.push_back({pid, Bytes(data, data + size), pts, dts, random_access});
  }
  void OnPesEnd(const std::string&, uint16_t pid) override { ends.push_back(pid); }
  void OnSpliceInfoSection(const std::string&, uint16_t pid, const uint8_t* data, uint32_t size) override {
    splices.push_back({pid, Bytes(data, data + size), -1, -1, false});
  }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& t, const Mpeg2tsDescriptorMap& c,
                         const Mpeg2tsDescriptorMap& l, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    ++updates;
    types = t;
    codecs = c;
    languages = l;
    for (auto [pid, type] : t) {
      if (only.empty() || only.count(pid)) selected.insert(pid);
    }
  }

  std::set<uint16_t> only;
  int updates = 0;
  Mpeg2tsTypeMap types;
  Mpeg2tsDescriptorMap codecs;
  Mpeg2tsDescriptorMap languages;
  std::vector<PesRecord> pes;
  std::vector<PesRecord> splices;
  std::vector<uint16_t> ends;
};

}  // namespace tsdemux

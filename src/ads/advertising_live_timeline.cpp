#include "ads/advertising_live_timeline.h"

#include <initializer_list>

#include "formats/mpeg2ts_mux.h"

namespace {

constexpr uint32_t kPacket = 188;
constexpr uint64_t kMask33 = (uint64_t{1} << 33) - 1;

// A PTS or DTS moved in place: its prefix kept, its marker set.
void WritePesTime(uint8_t* p, uint64_t t) {
  p[0] = static_cast<uint8_t>((p[0] & 0xF0) | 0x01);
  Mpeg2tsMux::WriteTimestamp(p, t);
}

// Where a packet's PCR and PES timestamps are (0: none).
struct PacketTimes {
  uint32_t pcr = 0;
  uint32_t pts = 0;
  uint32_t dts = 0;
};

PacketTimes FindTimes(const uint8_t* packet) {
  PacketTimes times;
  const uint8_t control = (packet[3] >> 4) & 0x03;
  uint32_t at = 4;
  if (control & 0x02) {
    const uint32_t length = packet[4];
    if (length > 0 && (packet[5] & 0x10) && 6 + 6 <= 5 + length) times.pcr = 6;
    at = 5 + length;
  }
  const bool unit_start = (packet[1] & 0x40) != 0;
  if (!(control & 0x01) || !unit_start || at + 14 > kPacket) return times;
  const uint8_t* pes = packet + at;
  if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return times;
  const uint8_t flags = pes[7] >> 6;
  if (flags & 0x02) times.pts = at + 9;
  if (flags == 0x03 && at + 19 <= kPacket) times.dts = at + 14;
  return times;
}

}  // namespace

bool ShiftMpegtsChunkTimestamps(uint8_t* data, uint32_t size, uint64_t start_90k) {
  if (data == nullptr || size == 0 || size % kPacket != 0) return false;
  // The earliest PTS, taken against the first one so that a chunk across
  // the clock's wrap still finds it.
  bool found = false;
  uint64_t first = 0;
  int64_t earliest = 0;
  for (uint32_t offset = 0; offset < size; offset += kPacket) {
    if (data[offset] != 0x47) return false;
    const PacketTimes times = FindTimes(data + offset);
    if (times.pts == 0) continue;
    const uint64_t pts = Mpeg2tsMux::ReadPesTimestamp(data + offset + times.pts);
    if (!found) {
      found = true;
      first = pts;
    }
    int64_t delta = static_cast<int64_t>((pts - first) & kMask33);
    if (delta >= (int64_t{1} << 32)) delta -= int64_t{1} << 33;
    if (delta < earliest) earliest = delta;
  }
  if (!found) return false;
  const uint64_t shift = (start_90k - (first + static_cast<uint64_t>(earliest))) & kMask33;
  for (uint32_t offset = 0; offset < size; offset += kPacket) {
    uint8_t* packet = data + offset;
    const PacketTimes times = FindTimes(packet);
    if (times.pcr != 0) {
      uint8_t* p = packet + times.pcr;
      uint64_t base = (uint64_t{p[0]} << 25) | (uint64_t{p[1]} << 17) | (uint64_t{p[2]} << 9) | (uint64_t{p[3]} << 1) |
                      (p[4] >> 7);
      base = (base + shift) & kMask33;
      p[0] = static_cast<uint8_t>(base >> 25);
      p[1] = static_cast<uint8_t>(base >> 17);
      p[2] = static_cast<uint8_t>(base >> 9);
      p[3] = static_cast<uint8_t>(base >> 1);
      p[4] = static_cast<uint8_t>((p[4] & 0x7F) | ((base & 1) << 7));
    }
    for (const uint32_t at : {times.pts, times.dts}) {
      if (at != 0) WritePesTime(packet + at, (Mpeg2tsMux::ReadPesTimestamp(packet + at) + shift) & kMask33);
    }
  }
  return true;
}

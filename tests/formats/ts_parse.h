#pragma once
// A strict little transport-stream reader for the writer tests: every packet
// must be whole and well formed; PES units are put back together per PID.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace tstest {

struct Packet {
  uint16_t pid = 0;
  bool payload_unit_start = false;
  uint8_t counter = 0;
  bool has_adaptation = false;
  uint32_t adaptation_size = 0;  // bytes of the field, length byte included
  bool random_access = false;
  bool has_pcr = false;
  uint64_t pcr = 0;  // 27 MHz
  uint32_t payload_offset = 0;
};

struct Pes {
  uint16_t pid = 0;
  uint8_t stream_id = 0;
  uint32_t packet_length = 0;  // PES_packet_length as written
  uint32_t header_size = 0;    // 9, 14 or 19
  uint64_t pts = ~0ull;
  uint64_t dts = ~0ull;
  std::vector<uint8_t> payload;
  std::vector<size_t> packets;  // indices into TsStream::packets
};

struct TsStream {
  std::vector<Packet> packets;
  std::vector<Pes> pes;
};

inline uint64_t ReadTimestamp(const uint8_t* p) {
  return (static_cast<uint64_t>(p[0] & 0x0E) << 29) | (static_cast<uint64_t>(p[1]) << 22) |
         (static_cast<uint64_t>(p[2] & 0xFE) << 14) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// Parses size bytes of PES packets (no tables); fails the test on any fault.
inline TsStream Parse(const uint8_t* data, size_t size) {
  TsStream ts;
  EXPECT_EQ(size % 188, 0u);
  std::map<uint16_t, std::vector<uint8_t>> open;
  std::map<uint16_t, std::vector<size_t>> open_packets;
  auto close = [&](uint16_t pid) {
    auto& bytes = open[pid];
    if (bytes.empty()) return;
    Pes pes;
    pes.pid = pid;
    pes.packets = open_packets[pid];
    EXPECT_GE(bytes.size(), 9u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 1);
    pes.stream_id = bytes[3];
    pes.packet_length = (bytes[4] << 8) | bytes[5];
    EXPECT_EQ(bytes[6], 0x80);
    const uint8_t flags = bytes[7];
    pes.header_size = 9 + bytes[8];
    if (flags == 0x80) {
      EXPECT_EQ(bytes[8], 5);
      EXPECT_EQ(bytes[9] & 0xF1, 0x21);
      pes.pts = ReadTimestamp(&bytes[9]);
    } else if (flags == 0xC0) {
      EXPECT_EQ(bytes[8], 10);
      EXPECT_EQ(bytes[9] & 0xF1, 0x31);
      EXPECT_EQ(bytes[14] & 0xF1, 0x11);
      pes.pts = ReadTimestamp(&bytes[9]);
      pes.dts = ReadTimestamp(&bytes[14]);
    } else {
      EXPECT_EQ(flags, 0x00);
      EXPECT_EQ(bytes[8], 0);
    }
    pes.payload.assign(bytes.begin() + pes.header_size, bytes.end());
    const size_t length = bytes.size() - 6;
    if (length > 65534) {
      EXPECT_EQ(pes.packet_length, 0u);
    } else {
      EXPECT_EQ(pes.packet_length, length) << "PES_packet_length";
    }
    ts.pes.push_back(std::move(pes));
    bytes.clear();
    open_packets[pid].clear();
  };
  std::map<uint16_t, int> last_counter;
  for (size_t at = 0; at + 188 <= size; at += 188) {
    const uint8_t* p = data + at;
    Packet packet;
    EXPECT_EQ(p[0], 0x47);
    EXPECT_EQ(p[1] & 0x80, 0);
    packet.payload_unit_start = (p[1] & 0x40) != 0;
    packet.pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    packet.counter = p[3] & 0x0F;
    const uint8_t control = (p[3] >> 4) & 0x03;
    EXPECT_EQ(p[3] & 0xC0, 0);
    EXPECT_TRUE(control == 1 || control == 3);
    uint32_t offset = 4;
    if (control == 3) {
      packet.has_adaptation = true;
      const uint32_t length = p[4];
      EXPECT_LE(length, 182u);
      packet.adaptation_size = length + 1;
      if (length > 0) {
        const uint8_t flags = p[5];
        EXPECT_EQ(flags & ~0x50, 0);
        packet.random_access = (flags & 0x40) != 0;
        packet.has_pcr = (flags & 0x10) != 0;
        uint32_t used = 1;
        if (packet.has_pcr) {
          EXPECT_GE(length, 7u);
          const uint64_t base = (static_cast<uint64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) |
                                (p[10] >> 7);
          EXPECT_EQ(p[10] & 0x7E, 0x7E);
          const uint64_t extension = ((p[10] & 0x01) << 8) | p[11];
          EXPECT_LT(extension, 300u);
          packet.pcr = base * 300 + extension;
          used += 6;
        }
        for (uint32_t i = used; i < length; ++i) EXPECT_EQ(p[5 + i], 0xFF) << "stuffing";
      }
      offset += packet.adaptation_size;
    }
    packet.payload_offset = offset;
    auto it = last_counter.find(packet.pid);
    if (it != last_counter.end()) {
      EXPECT_EQ(packet.counter, (it->second + 1) & 0x0F) << "continuity";
    }
    last_counter[packet.pid] = packet.counter;
    if (packet.payload_unit_start) close(packet.pid);
    EXPECT_TRUE(packet.payload_unit_start || !open[packet.pid].empty()) << "continuation without a start";
    open[packet.pid].insert(open[packet.pid].end(), p + offset, p + 188);
    open_packets[packet.pid].push_back(ts.packets.size());
    ts.packets.push_back(packet);
  }
  for (auto& [pid, bytes] : open) close(pid);
  return ts;
}

}  // namespace tstest

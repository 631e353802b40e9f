#pragma once
// An in-memory transport for Http2Connection tests: the test decides when
// writes are taken and what a read returns, and reads back the frames.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/http2/http2_io_seam.h"

namespace h2seam {


inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload = std::string()) {
  std::string out;
  const uint32_t length = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  return out + payload;
}

inline std::string U32(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  return out;
}

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline const std::string kHello = kPreface + Frame(4, 0, 0);
// GET / over https, authority "localhost": static table entries only.
inline const std::string kGetBlock = std::string("\x82\x87\x84\x01\x09", 5) + "localhost";

class MemorySeam : public Http2IoSeam {
 public:
  Result Read(uint8_t* out, size_t room, size_t& got) override {
    ++reads;
    got = 0;
    if (records.empty()) return closed ? kClosed : kWouldBlock;
    std::string& record = records.front();
    got = std::min(room, record.size());
    std::memcpy(out, record.data(), got);
    record.erase(0, got);
    held = !record.empty();
    if (!held) records.pop_front();
    return kData;
  }
  Result Write(const uint8_t* bytes, size_t length, size_t& sent) override {
    sent = 0;
    if (blocked) return kWouldBlock;
    written.append(reinterpret_cast<const char*>(bytes), length);
    sent = length;
    return kData;
  }
  // A record read in part stays decrypted inside the transport.
  size_t Pending() const override { return held ? records.front().size() : 0; }

  // The frames written so far as "type/flags/stream[/error]" strings.
  std::vector<std::string> Frames() const {
    std::vector<std::string> out;
    size_t at = 0;
    while (written.size() - at >= 9) {
      const auto* h = reinterpret_cast<const uint8_t*>(written.data() + at);
      const uint32_t length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
      const uint32_t stream = (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      std::string text = std::to_string(h[3]) + "/" + std::to_string(h[4]) + "/" + std::to_string(stream);
      if (h[3] == 7) text += "/" + std::to_string(h[16]);
      if (h[3] == 3) text += "/" + std::to_string(h[12]);
      out.push_back(text);
      at += 9 + length;
    }
    return out;
  }

  std::deque<std::string> records;
  std::string written;
  bool blocked = false;
  bool closed = false;
  bool held = false;
  int reads = 0;
};

}  // namespace h2seam

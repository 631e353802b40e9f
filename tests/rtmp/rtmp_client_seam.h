#pragma once
// Reading back what a client connection (push or pull) wrote to its seam:
// its chunks reassembled into messages, and AMF0 values picked out of them.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"
#include "rtmp_test_seam.h"

namespace test {

// Messages written by the client, parsed back from its chunks (the client
// cuts nothing below its announced chunk size in these tests).
struct SeamMessage {
  uint16_t cs = 0;
  uint8_t type = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0;
  Bytes body;
};

class ChunkReader {
 public:
  // Parses what it can of bytes from offset on; chunk_size: the one the
  // client announced.
  std::vector<SeamMessage> Read(const Bytes& bytes, size_t& offset, uint32_t& chunk_size) {
    std::vector<SeamMessage> out;
    while (offset < bytes.size()) {
      const size_t start = offset;
      const uint8_t first = bytes[offset];
      const uint8_t form = first >> 6;
      const uint16_t cs = first & 0x3F;
      size_t at = offset + 1;
      State& state = states_[cs];
      static const size_t kSizes[] = {11, 7, 3, 0};
      if (bytes.size() - at < kSizes[form]) break;
      uint32_t ts_field = 0;
      if (form <= 2) ts_field = ReadUInt24BE(bytes.data() + at);
      if (form <= 1) {
        state.length = ReadUInt24BE(bytes.data() + at + 3);
        state.type = bytes[at + 6];
      }
      if (form == 0) state.stream_id = ReadUInt32LE(bytes.data() + at + 7);
      at += kSizes[form];
      if (ts_field == 0xFFFFFF || (form == 3 && state.extended)) {
        if (bytes.size() - at < 4) break;
        if (form != 3) ts_field = ReadUInt32BE(bytes.data() + at);
        at += 4;
      }
      if (form <= 2) {
        state.extended = ts_field == 0xFFFFFF || ts_field >= 0xFFFFFF;
        if (form == 0) {
          state.timestamp = ts_field;
        } else {
          state.timestamp += ts_field;
        }
        state.body.clear();
      }
      const size_t take = std::min<size_t>(chunk_size, state.length - state.body.size());
      if (bytes.size() - at < take) {
        offset = start;
        break;
      }
      state.body.insert(state.body.end(), bytes.begin() + at, bytes.begin() + at + take);
      offset = at + take;
      if (state.body.size() == state.length) {
        if (state.type == 1 && state.length == 4) chunk_size = ReadUInt32BE(state.body.data()) & 0x7FFFFFFF;
        out.push_back({cs, state.type, state.stream_id, state.timestamp, state.body});
        state.body.clear();
      }
    }
    return out;
  }

 private:
  struct State {
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
    uint32_t timestamp = 0;
    bool extended = false;
    Bytes body;
  };
  std::map<uint16_t, State> states_;
};

inline std::string FirstString(const Bytes& body, size_t skip_values = 0) {
  size_t position = 0;
  for (size_t i = 0; i < skip_values; ++i) {
    if (!rtmp_skip_value(body.data(), body.size(), position)) return "";
  }
  std::string text;
  rtmp_read_string(body.data(), body.size(), position, text);
  return text;
}

// The string value of property name in an AMF0 body (first match).
inline std::string Property(const Bytes& body, const std::string& name) {
  Bytes key{static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())};
  key.insert(key.end(), name.begin(), name.end());
  key.push_back(kAmf0String);
  auto found = std::search(body.begin(), body.end(), key.begin(), key.end());
  if (found == body.end()) return "";
  size_t position = static_cast<size_t>(found - body.begin()) + key.size() - 1;
  std::string value;
  rtmp_read_string(body.data(), body.size(), position, value);
  return value;
}

}  // namespace test

#pragma once
// The player's end of a play session's chunk stream, for the play tests:
// whole messages back from the bytes written, whatever header forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "rtmp_test_seam.h"

namespace test {

// A message as the player reassembles it, with the header bytes of its
// first chunk and the first bytes of each further chunk.
struct Message {
  uint8_t cs = 0;
  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;
  Bytes body;
  Bytes first_header;
  std::vector<uint8_t> continuations;
};

// The player's side of the chunk stream: every header form, extended
// timestamps, chunk_size for every message; the header state carries over
// from one Read to the next, as on the wire.
class PlayerReader {
 public:
  explicit PlayerReader(uint32_t chunk_size) : chunk_size_(chunk_size) {}
  // The messages completed by the bytes of wire from the last Read on.
  std::vector<Message> Read(const Bytes& wire) {
    std::vector<Message> messages;
    while (at_ < wire.size()) {
      const uint8_t first = wire[at_];
      const uint8_t form = first >> 6;
      const uint8_t cs = first & 0x3F;
      EXPECT_GE(cs, 2);
      State& s = states_[cs];
      const size_t header_start = at_;
      size_t at = at_ + 1;
      uint32_t field = 0;
      if (form <= 2) {
        field = wire[at] << 16 | wire[at + 1] << 8 | wire[at + 2];
        at += 3;
      }
      if (form <= 1) {
        s.length = wire[at] << 16 | wire[at + 1] << 8 | wire[at + 2];
        s.type = wire[at + 3];
        at += 4;
      }
      if (form == 0) {
        s.stream_id = wire[at] | wire[at + 1] << 8 | wire[at + 2] << 16 | uint32_t(wire[at + 3]) << 24;
        at += 4;
      }
      if (form <= 2) s.extended = field == 0xFFFFFF;
      if (s.extended) {
        const uint32_t value = uint32_t(wire[at]) << 24 | wire[at + 1] << 16 | wire[at + 2] << 8 | wire[at + 3];
        if (form <= 2) field = value;
        at += 4;
      }
      if (!s.open) {
        if (form == 0) {
          s.timestamp = field;
          s.delta = field;
        } else if (form <= 2) {
          s.delta = field;
          s.timestamp += field;
        } else {
          s.timestamp += s.delta;
        }
        s.partial = Message();
        s.partial.cs = cs;
        s.partial.type = s.type;
        s.partial.timestamp = s.timestamp;
        s.partial.stream_id = s.stream_id;
        s.partial.first_header.assign(wire.begin() + header_start, wire.begin() + at);
        s.open = true;
      } else {
        EXPECT_EQ(form, 3);
        s.partial.continuations.push_back(first);
      }
      const size_t take = std::min<size_t>({chunk_size_, s.length - s.partial.body.size(), wire.size() - at});
      s.partial.body.insert(s.partial.body.end(), wire.begin() + at, wire.begin() + at + take);
      at_ = at + take;
      if (s.partial.body.size() == s.length) {
        messages.push_back(std::move(s.partial));
        s.open = false;
      }
    }
    return messages;
  }

 private:
  struct State {
    uint32_t timestamp = 0, delta = 0, length = 0, stream_id = 0;
    uint8_t type = 0;
    bool extended = false;
    Message partial;
    bool open = false;
  };
  uint32_t chunk_size_;
  std::map<uint8_t, State> states_;
  size_t at_ = 0;
};

}  // namespace test

#pragma once
// An RTMPCamera driven without a socket: input slices are handed to its
// reads one at a time, output is collected.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf0/byte_order.h"
#include "rtmp/rtmp_camera.h"
#include "rtmp/rtmp_connection.h"
#include "rtmp/rtmp_handshake.h"

namespace test {

using Bytes = std::vector<uint8_t>;

class MemorySeam : public RtmpIoSeam {
 public:
  Result Read(uint8_t* out, size_t room, size_t& got) override {
    got = 0;
    if (input.empty()) return closed ? kClosed : kWouldBlock;
    Bytes& slice = input.front();
    got = std::min(room, slice.size());
    std::copy(slice.begin(), slice.begin() + got, out);
    slice.erase(slice.begin(), slice.begin() + got);
    if (slice.empty()) input.pop_front();
    return kData;
  }
  Result Write(const uint8_t* bytes, size_t length, size_t& sent) override {
    output.insert(output.end(), bytes, bytes + length);
    sent = length;
    return kData;
  }
  std::deque<Bytes> input;
  Bytes output;
  bool closed = false;
};

// A camera on a seam; Feed hands bytes over as one read and runs the
// readable and writable steps until nothing is left to do.
struct SeamCamera {
  SeamCamera() : camera(nullptr, 1000, 7) { camera.SetIoSeam(&seam); }

  void Feed(const Bytes& bytes) {
    seam.input.push_back(bytes);
    Pump();
  }
  void Pump() {
    for (int i = 0; i < 100 && !camera.IsClosed(); ++i) {
      const RtmpConnectionState before = camera.GetState();
      const size_t pending = Pending();
      if (before == RtmpConnectionState::ServerSendingS0S1S2 || before == RtmpConnectionState::Sending) {
        camera.OnWritable();
      } else if (!seam.input.empty()) {
        camera.OnReadable();
      } else {
        break;
      }
      if (camera.GetState() == before && Pending() == pending) break;
    }
  }
  size_t Pending() const {
    size_t total = 0;
    for (const Bytes& slice : seam.input) total += slice.size();
    return total;
  }
  // C0C1 of zeros, then C2; output cleared.
  void Handshake() {
    Bytes c0c1(1 + kRtmpHandshakeSize, 0);
    c0c1[0] = 3;
    Feed(c0c1);
    Feed(Bytes(kRtmpHandshakeSize, 0));
    seam.output.clear();
  }

  MemorySeam seam;
  RTMPCamera camera;
};

// One message as a format-0 chunk followed by format-3 chunks.
inline Bytes Chunked(uint8_t cs, uint8_t type, uint32_t timestamp, const Bytes& body, uint32_t chunk_size,
                     uint32_t stream_id = 0) {
  Bytes out;
  const bool extended = timestamp >= 0xFFFFFF;
  size_t at = 0;
  bool first = true;
  do {
    if (first) {
      uint8_t header[12];
      header[0] = cs;
      WriteUInt24BE(header + 1, extended ? 0xFFFFFF : timestamp);
      WriteUInt24BE(header + 4, static_cast<uint32_t>(body.size()));
      header[7] = type;
      WriteUInt32LE(header + 8, stream_id);
      out.insert(out.end(), header, header + 12);
    } else {
      out.push_back(static_cast<uint8_t>(0xC0 | cs));
    }
    if (extended) {
      uint8_t ext[4];
      WriteUInt32BE(ext, timestamp);
      out.insert(out.end(), ext, ext + 4);
    }
    const size_t take = std::min<size_t>(chunk_size, body.size() - at);
    out.insert(out.end(), body.begin() + at, body.begin() + at + take);
    at += take;
    first = false;
  } while (at < body.size());
  return out;
}

inline Bytes Control(uint8_t type, const Bytes& body) { return Chunked(2, type, 0, body, 128); }

inline Bytes U32(uint32_t value) {
  Bytes out(4);
  WriteUInt32BE(out.data(), value);
  return out;
}

}  // namespace test

#pragma once
// What the HTTP and HLS pull tests share: the scripted python3 stub of the
// outgoing-request tests, script text for binary bodies, a small transport
// stream, and a processor loop bounded in passes and time.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/client/requestor_harness.h"
#include "mpegts/mpeg2ts_camera_thread.h"
#include "support/test_support.h"
#include "ts_test_packets.h"

namespace pulltest {

using tsdemux::Bytes;

// A JSON string of any bytes: the stub sends it as latin-1.
inline std::string BinaryJson(const std::string& bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// PAT, PMT (H.264 on 0x100, AAC on 0x101), then `count` PES packets of
// 100 bytes on 0x100 with pts first_pts, + 3600, ...: count - 1 of them are
// delivered (a PES ends when the next starts).
inline Bytes SmallStream(int count, int64_t first_pts = 90000) {
  using namespace tsdemux;
  std::vector<Bytes> packets = {Packet(0, true, WithPointer(Pat({{1, 0x1000}}))),
                                Packet(0x1000, true, WithPointer(Pmt(1, {{0x1B, 0x100, {}}, {0x0F, 0x101, {}}})))};
  for (int i = 0; i < count; ++i) {
    for (const Bytes& p : Packetize(0x100, Pes(first_pts + 3600 * i, -1, Bytes(100, 0xAB)))) packets.push_back(p);
  }
  Bytes out;
  for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "HTTP/1.1 200 OK" with a Content-Length body.
inline std::string Ok(const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// Runs processor passes (each waits up to 500 ms for events) until done
// holds or the time is up.
inline bool Pump(Mpeg2TSProcessor& processor, const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 1000 && !done() && std::chrono::steady_clock::now() < end; ++i) processor.Process();
  return done();
}

}  // namespace pulltest

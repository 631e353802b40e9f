// fuzz-links: tarvex_http2 tarvex_hpack tarvex_core
// One HTTP/2 connection driven through its I/O seam by a client byte
// stream (the preface put in front when the input lacks it). The first
// byte picks the size of the cuts the stream arrives in (the rest of a cut
// that one read leaves behind is what TLS would hold decrypted: it wakes no
// event) and, by its top bit, WHIP support (request bodies); the second how
// the transport takes writes (at most so many bytes per write, and every
// so many writes none). Every frame the connection
// writes must be one of its control frames or the HEADERS (decoded as a
// client decodes them) and DATA of an answer, well formed: the server's
// SETTINGS and their ACK first (or a GOAWAY for a bad first frame),
// nothing after a GOAWAY.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/logger.h"
#include "core/hpack/hpack_decoder.h"
#include "core/http2/http2_connection.h"
#include "core/http2/http2_io_seam.h"
#include "platform/selector.h"

namespace {

class FuzzSeam : public Http2IoSeam {
 public:
  Result Read(uint8_t* out, size_t room, size_t& got) override {
    got = 0;
    if (slices.empty()) return kClosed;
    std::vector<uint8_t>& slice = slices.front();
    got = std::min(room, slice.size() - taken);
    std::memcpy(out, slice.data() + taken, got);
    taken += got;
    if (taken == slice.size()) {
      slices.pop_front();
      taken = 0;
    }
    return kData;
  }
  Result Write(const uint8_t* bytes, size_t length, size_t& sent) override {
    sent = 0;
    ++writes;
    if (block_period != 0 && writes % block_period == 0) return kWouldBlock;
    sent = max_write != 0 && length > max_write ? max_write : length;
    Check(bytes, sent);
    return kData;
  }
  size_t Pending() const override { return taken != 0 ? slices.front().size() - taken : 0; }

  // Parses what was written so far, frame by frame.
  void Check(const uint8_t* bytes, size_t length) {
    pending.insert(pending.end(), bytes, bytes + length);
    size_t at = 0;
    while (pending.size() - at >= 9) {
      const uint8_t* h = pending.data() + at;
      const uint32_t frame_length = (uint32_t{h[0]} << 16) | (uint32_t{h[1]} << 8) | h[2];
      if (frame_length > 16384) __builtin_trap();
      if (pending.size() - at < 9 + frame_length) break;
      CheckFrame(h[3], h[4], (uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8],
                 frame_length, h + 9);
      at += 9 + frame_length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void CheckFrame(uint8_t type, uint8_t flags, uint32_t stream, uint32_t length, const uint8_t* payload) {
    if (goaway_seen) __builtin_trap();
    // A bad first frame is answered by a GOAWAY alone.
    if (frames == 0 && !(type == 4 && flags == 0 && length == 24) && type != 7) __builtin_trap();
    if (frames == 1 && !(type == 4 && flags == 1)) __builtin_trap();
    ++frames;
    switch (type) {
      case 3:  // RST_STREAM
        if (length != 4 || flags != 0 || stream == 0) __builtin_trap();
        break;
      case 4:  // SETTINGS or its ACK
        if (stream != 0 || !((flags == 0 && length == 24) || (flags == 1 && length == 0))) __builtin_trap();
        break;
      case 6:  // PING ACK
        if (stream != 0 || flags != 1 || length != 8) __builtin_trap();
        break;
      case 7:  // GOAWAY
        if (stream != 0 || flags != 0 || length != 8) __builtin_trap();
        goaway_seen = true;
        break;
      case 8:  // WINDOW_UPDATE, connection level only
        if (stream != 0 || flags != 0 || length != 4) __builtin_trap();
        break;
      case 0:  // DATA of an answer
        if (stream == 0 || stream % 2 == 0 || (flags & ~1u) != 0) __builtin_trap();
        break;
      case 1: {  // HEADERS of an answer: one block a client's decoder takes
        if (stream == 0 || stream % 2 == 0 || (flags & ~5u) != 0 || (flags & 4) == 0) __builtin_trap();
        const uint8_t* cursor = payload;
        const uint8_t* end = payload + length;
        bool status = false;
        while (cursor < end) {
          uint8_t field[8192];
          uint32_t name = 0;
          uint32_t value = 0;
          if (decoder.Decode(&cursor, end, field, field + sizeof(field), &name, &value) != 0) __builtin_trap();
          if (name == 7 && std::memcmp(field, ":status", 7) == 0) status = true;
        }
        if (!status) __builtin_trap();
        break;
      }
      default:
        __builtin_trap();
    }
  }

  HpackDecoder decoder;
  std::deque<std::vector<uint8_t>> slices;
  size_t taken = 0;
  size_t max_write = 0;
  uint64_t block_period = 0;
  uint64_t writes = 0;
  std::vector<uint8_t> pending;
  uint64_t frames = 0;
  bool goaway_seen = false;
};

constexpr size_t kCuts[8] = {1, 9, 24, 33, 100, 1000, 4096, 16393};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetLogLevel(-1);
    return true;
  }();
  (void)quiet;
  static int whip = -1;
  if (size < 2) return 0;
  const int want_whip = (data[0] & 0x80) != 0 ? 1 : 0;
  if (want_whip != whip) {
    std::istringstream text(want_whip != 0 ? "webrtc_whip_support = true\n" : "webrtc_whip_support = false\n");
    if (LoadConfigFile(text, GetConfig()) != 0) __builtin_trap();
    whip = want_whip;
  }
  FuzzSeam seam;
  const size_t cut = kCuts[data[0] & 7] + ((data[0] >> 3) & 0x0f);
  seam.max_write = (data[1] & 0x0f) * 5u;
  // At least every second write goes through: the output always drains.
  seam.block_period = (data[1] >> 4) == 0 ? 0 : (data[1] >> 4) + 1u;
  std::vector<uint8_t> stream;
  const uint8_t* client = data + 2;
  const size_t client_size = size - 2;
  if (client_size < Http2Connection::kPrefaceLength ||
      std::memcmp(client, Http2Connection::kPreface, Http2Connection::kPrefaceLength) != 0) {
    stream.assign(Http2Connection::kPreface, Http2Connection::kPreface + Http2Connection::kPrefaceLength);
  }
  stream.insert(stream.end(), client, client + client_size);
  for (size_t at = 0; at < stream.size(); at += cut) {
    seam.slices.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                             stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + cut)));
  }

  UpgradeToHttp2Context context;
  context.socket = 1000;
  Http2Connection connection(1, context, Http2ConnectionLinks(), &seam);
  for (int i = 0; i < 400000 && !connection.IsFinished(); ++i) {
    const int64_t now = 1 + i / 4;
    if (connection.WriteEventsOn() && (seam.slices.empty() || (i & 1) != 0)) {
      connection.ProcessEvent(context.socket, OS::kEventOut, now);
    } else {
      connection.ProcessEvent(context.socket, OS::kEventIn, now);
    }
  }
  return 0;
}

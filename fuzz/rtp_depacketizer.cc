// fuzz-links: tarvex_rtsp
// The RTP receive session and its depacketisers feeding a packager stream.
// Input: a byte choosing the track kind (modulo the kinds of
// rtp_fuzz_tracks.h), then packets, each a 2-byte big-endian length (its
// top bit set: an RTCP packet) and that many bytes (cut at the end).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rtp_fuzz_tracks.h"
#include "rtsp/rtp_receive_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& tracks = fuzzrtsp::Tracks();
  SdpMediaTrack track = tracks[data[0] % tracks.size()];
  std::shared_ptr<LiveStreamInfo> stream = fuzzrtsp::MakeStream();
  RtpReceiveSession session(stream, "rtsp://127.0.0.1/live/fuzz", nullptr, fuzzrtsp::kFrameBufferMax);
  if (!session.Configure(track)) return 0;
  size_t offset = 1;
  while (size - offset >= 2) {
    const size_t header = (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
    offset += 2;
    const auto length = static_cast<uint32_t>(std::min(header & 0x7FFF, size - offset));
    if (header & 0x8000) {
      session.ProcessRtcp(data + offset, length);
    } else {
      session.ProcessRtp(data + offset, length);
    }
    offset += length;
  }
  return 0;
}

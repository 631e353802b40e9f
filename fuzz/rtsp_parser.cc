// fuzz-links: tarvex_rtsp
// The RTSP message parser on a connection's byte stream: requests,
// responses, bodies and interleaved frames, the frames routed to receive
// sessions of a packager stream. Each ANNOUNCE-like message with SDP
// tracks configures the sessions afresh (at most four), channels 2n and
// 2n+1 carrying RTP and RTCP of track n, as the server's SETUP maps them.
// Input: a mode byte (bit 0: lenient parser; bits 1-7: the size of the
// pieces the stream arrives in, 0 for all at once), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtp_fuzz_tracks.h"
#include "rtsp/rtp_receive_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool lenient = (data[0] & 1) != 0;
  const size_t piece = data[0] >> 1;
  const uint8_t* stream_bytes = data + 1;
  const size_t total = size - 1;

  std::shared_ptr<LiveStreamInfo> stream = fuzzrtsp::MakeStream();
  std::vector<std::unique_ptr<RtpReceiveSession>> sessions;
  InterleavedKindMap kinds;
  InterleavedSessionMap routes;
  RTSPParser parser(lenient);
  parser.SetStreamName("live", "fuzz");

  // The connection's input buffer: bytes arrive in pieces and what the
  // parser took is dropped from the front.
  std::vector<uint8_t> buffer;
  size_t arrived = 0;
  int rounds = 0;
  while (rounds++ < 100000) {
    if (arrived < total) {
      const size_t n = piece == 0 ? total - arrived : std::min(piece, total - arrived);
      buffer.insert(buffer.end(), stream_bytes + arrived, stream_bytes + arrived + n);
      arrived += n;
    }
    size_t consumed = 0;
    const int result = parser.Parse(kinds, routes, buffer.data(), buffer.size(), consumed);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (result != 0 && !lenient) break;
    if (parser.IsComplete() && !parser.GetTracks().empty()) {
      kinds.clear();
      routes.clear();
      sessions.clear();
      for (SdpMediaTrack track : parser.GetTracks()) {
        if (sessions.size() == 4) break;
        auto session = std::make_unique<RtpReceiveSession>(stream, parser.GetUrl(), nullptr, fuzzrtsp::kFrameBufferMax);
        if (!session->Configure(track)) continue;
        const int channel = static_cast<int>(sessions.size()) * 2;
        kinds[channel] = kInterleavedRtp;
        kinds[channel + 1] = kInterleavedRtcp;
        routes[channel] = session.get();
        routes[channel + 1] = session.get();
        (void)session->GetControlUrl();
        sessions.push_back(std::move(session));
      }
    }
    (void)parser.GetHeader("CSEQ", "");
    (void)IsGetParameterSupported(parser);
    if (consumed == 0 && arrived == total) break;
  }
  return 0;
}

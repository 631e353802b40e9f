// fuzz-links: tarvex_rtsp
// SDP bodies into tracks, and each track configured into a receive session
// of a packager stream. Input: the SDP text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtp_fuzz_tracks.h"
#include "rtsp/rtp_receive_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<SdpMediaTrack> tracks;
  RTSPParser::ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size), tracks);
  std::shared_ptr<LiveStreamInfo> stream = fuzzrtsp::MakeStream();
  size_t configured = 0;
  for (SdpMediaTrack& track : tracks) {
    if (++configured > 8) break;
    RtpReceiveSession session(stream, "rtsp://127.0.0.1/live/fuzz", nullptr, fuzzrtsp::kFrameBufferMax);
    if (session.Configure(track)) (void)session.GetControlUrl();
  }
  return 0;
}

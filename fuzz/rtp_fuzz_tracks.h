#pragma once
// The RTP tracks of the RTSP fuzz targets: one SDP media description per
// depacketiser, as ffmpeg announces them, and a packager stream to feed.
#include <memory>
#include <string>
#include <vector>

#include "core/live/live_stream_settings.h"
#include "live/live_stream_info.h"
#include "rtsp/rtsp_parser.h"

namespace fuzzrtsp {

// Every kind a session can be configured as.
inline const char kTracksSdp[] =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
    "a=control:streamid=1\r\n"
    "m=audio 0 RTP/AVP 14\r\na=control:streamid=2\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:streamid=3\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/48000/1\r\na=fmtp:96 profile-level-id=41;cpresent=0;"
    "config=400023103fc0\r\na=control:streamid=4\r\n"
    "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/48000/2\r\na=fmtp:96 cpresent=1\r\na=control:streamid=5\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:streamid=6\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP9/90000\r\na=control:streamid=7\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 ac3/48000/2\r\na=control:streamid=8\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 eac3/48000/2\r\na=control:streamid=9\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:streamid=10\r\n"
    "m=audio 0 RTP/AVP 8\r\na=control:streamid=11\r\n"
    "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:streamid=12\r\n";

inline const std::vector<SdpMediaTrack>& Tracks() {
  static const std::vector<SdpMediaTrack> tracks = [] {
    std::vector<SdpMediaTrack> out;
    RTSPParser::ParseSdp(kTracksSdp, out);
    return out;
  }();
  return tracks;
}

inline std::shared_ptr<LiveStreamInfo> MakeStream() {
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = "fuzz";
  params.protocols = LiveProtocolFlags::kRtmp;
  params.chunk_duration = 1;
  return AsLiveStreamInfo(MakeLiveStreamInfo(params));
}

// Frames above this are refused: keeps a run's memory small.
inline constexpr uint32_t kFrameBufferMax = 1 << 20;

}  // namespace fuzzrtsp

#include "rtsp/rtp_receive_session.h"

#include <cctype>

#include "core/base/config.h"
#include "core/base/logger.h"

namespace {

// Until the sizes of the track's frames are known.
constexpr uint32_t kAccessUnitFirstRoom = 4096;
constexpr uint32_t kFragmentStep = 4096;

uint32_t FrameBufferMax(uint32_t requested) {
  if (requested != 0) return requested;
  const int32_t configured = GetConfig().GetRtspFrameBufferMaxSize();
  return configured > 0 ? static_cast<uint32_t>(configured) : 2097152u;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == 0;
}

uint32_t ReadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

bool ParseRtpHeader(const uint8_t* bytes, uint32_t length, RtpHeader& header) {
  if (length < 12) return false;
  header.version = bytes[0] >> 6;
  if (header.version != 2) return false;
  header.padding = (bytes[0] & 0x20) != 0;
  header.extension = (bytes[0] & 0x10) != 0;
  header.csrcCount = bytes[0] & 0x0F;
  header.secondOctet = bytes[1];
  header.marker = (bytes[1] & 0x80) != 0;
  header.payloadType = bytes[1] & 0x7F;
  header.sequence = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  header.timestamp = ReadBE32(bytes + 4);
  header.ssrc = ReadBE32(bytes + 8);
  header.headerLength = 12 + 4u * header.csrcCount;
  if (length < header.headerLength) return false;
  for (uint32_t i = 0; i < header.csrcCount; ++i) header.csrc[i] = ReadBE32(bytes + 12 + 4 * i);
  return true;
}

RtpReceiveSession::RtpReceiveSession(const std::shared_ptr<LiveStreamInfo>& stream, const std::string& stream_url,
                                     int* silence_counter, uint32_t frame_buffer_max)
    : ownSink(std::make_unique<LiveStreamSink>(stream)),
      sink(*ownSink),
      streamUrl(stream_url),
      silenceCounter(silence_counter),
      accessUnit(FrameBufferMax(frame_buffer_max), kAccessUnitFirstRoom),
      fragmentBuffer(kFragmentStep, FrameBufferMax(frame_buffer_max)) {
  reorderWindow.Reset(1);
  ResetAccessUnit();
}

RtpReceiveSession::RtpReceiveSession(RtpMediaSink& media_sink, const std::string& stream_url, int* silence_counter,
                                     uint32_t frame_buffer_max)
    : sink(media_sink),
      streamUrl(stream_url),
      silenceCounter(silence_counter),
      accessUnit(FrameBufferMax(frame_buffer_max), kAccessUnitFirstRoom),
      fragmentBuffer(kFragmentStep, FrameBufferMax(frame_buffer_max)) {
  reorderWindow.Reset(1);
  ResetAccessUnit();
}

bool RtpReceiveSession::Configure(SdpMediaTrack& track) {
  codecKind = RtpCodecKind::kNone;
  bool ok = false;
  const std::string& encoding = track.encoding;
  if (EqualsNoCase(track.media, "video")) {
    if (EqualsNoCase(encoding, "H264")) {
      ok = ConfigureH264(track);
    } else if (EqualsNoCase(encoding, "H265")) {
      ok = ConfigureH265(track);
    } else if (EqualsNoCase(encoding, "VP8")) {
      ok = ConfigureVp8(track);
    } else if (EqualsNoCase(encoding, "VP9")) {
      ok = ConfigureVp9(track);
    } else {
      LogError("unsupported video codec='%s' stream url='%s'", encoding.c_str(), streamUrl.c_str());
      return false;
    }
  } else if (EqualsNoCase(track.media, "audio")) {
    if (encoding.empty()) {
      if (track.format == 0 || track.format == 8) {
        track.clock_rate = 8000;
        track.channels = 1;
        ok = track.format == 0 ? ConfigurePcmu(track) : ConfigurePcma(track);
      } else if (track.format == 14) {
        track.clock_rate = 90000;
        ok = ConfigureMpegAudio(track);
      } else {
        LogError("unsupported audio codec fmt=%d stream url='%s'", track.format, streamUrl.c_str());
        refusal = "unsupported audio codec fmt=" + std::to_string(track.format);
        control = track.control;
        return false;
      }
      if (ok) track.payload_type = static_cast<uint8_t>(track.format);
    } else if (EqualsNoCase(encoding, "mpeg4-generic")) {
      auto mode = track.format_parameters.find("MODE");
      const std::string mode_text = mode == track.format_parameters.end() ? std::string() : mode->second;
      if (!EqualsNoCase(mode_text, "AAC-hbr")) {
        LogError("unsupported audio codec='%s %s' stream url='%s'", encoding.c_str(), mode_text.c_str(),
                 streamUrl.c_str());
        refusal = "unsupported audio codec='" + encoding + " " + mode_text + "'";
        control = track.control;
        return false;
      }
      ok = ConfigureAacHbr(track);
    } else if (EqualsNoCase(encoding, "MPA")) {
      ok = ConfigureMpegAudio(track);
    } else if (EqualsNoCase(encoding, "MP4A-LATM")) {
      ok = ConfigureMp4aLatm(track);
    } else if (EqualsNoCase(encoding, "ac3")) {
      ok = ConfigureAc3(track);
    } else if (EqualsNoCase(encoding, "eac3")) {
      ok = ConfigureEac3(track);
    } else if (EqualsNoCase(encoding, "PCMU")) {
      ok = ConfigurePcmu(track);
    } else if (EqualsNoCase(encoding, "PCMA")) {
      ok = ConfigurePcma(track);
    } else {
      LogError("unsupported audio codec='%s' stream url='%s'", encoding.c_str(), streamUrl.c_str());
      refusal = "unsupported audio codec='" + encoding + "'";
      control = track.control;
      return false;
    }
  } else if (EqualsNoCase(track.media, "application")) {
    if (!EqualsNoCase(encoding, "vnd.onvif.metadata")) {
      LogError("unsupported application codec='%s' stream url='%s'", encoding.c_str(), streamUrl.c_str());
      return false;
    }
    codecKind = RtpCodecKind::kOnvifMetadata;
    ok = true;
  } else {
    LogError("unsupported codec type='%s' stream url='%s'", track.media.c_str(), streamUrl.c_str());
    return false;
  }
  control = track.control;
  if (!ok) {
    codecKind = RtpCodecKind::kNone;
    if (refusal.empty()) refusal = "the " + encoding + " configuration cannot be read";
    return false;
  }
  clockRate = track.clock_rate;
  payloadType = track.payload_type;
  return true;
}

std::string RtpReceiveSession::GetControlUrl() const {
  if (control == "*") return streamUrl;
  if (control.starts_with("rtsp://")) return control;
  if (!streamUrl.empty() && streamUrl.back() == '/') return streamUrl + control;
  return streamUrl + "/" + control;
}

uint32_t RtpReceiveSession::ProcessRtp(const uint8_t* bytes, uint32_t length) {
  RtpHeader h;
  if (!ParseRtpHeader(bytes, length, h)) return 1;
  if (h.payloadType != payloadType) {
    if (h.secondOctet == 200) return ProcessRtcp(bytes, length);
    return 0;
  }
  const uint8_t* payload = bytes + h.headerLength;
  uint32_t n = length - h.headerLength;
  if (h.padding) {
    if (n == 0) return 1;
    const uint8_t count = payload[n - 1];
    if (count == 0 || count >= n) return 1;
    n -= count;
  }
  if (h.extension) {
    if (n < 4) return 1;
    const uint32_t words = (static_cast<uint32_t>(payload[2]) << 8) | payload[3];
    const uint32_t size = 4 + 4 * words;
    if (size > n) return 1;
    payload += size;
    n -= size;
  }
  if (n == 0) return 0;
  return DispatchPayload(h, payload, n);
}

uint32_t RtpReceiveSession::DispatchPayload(const RtpHeader& h, const uint8_t* payload, uint32_t n) {
  switch (codecKind) {
    case RtpCodecKind::kH264:
      return DepacketizeH264(h, payload, n);
    case RtpCodecKind::kAacHbr:
      return DepacketizeAacHbr(h, payload, n);
    case RtpCodecKind::kMpegAudio:
      return DepacketizeMpegAudio(h, payload, n);
    case RtpCodecKind::kH265:
      return DepacketizeH265(h, payload, n);
    case RtpCodecKind::kMp4aLatm:
      return DepacketizeMp4aLatm(h, payload, n);
    case RtpCodecKind::kVp8:
      return DepacketizeVp8(h, payload, n);
    case RtpCodecKind::kVp9:
      return DepacketizeVp9(h, payload, n);
    case RtpCodecKind::kAc3:
      return DepacketizeAc3(h, payload, n);
    case RtpCodecKind::kEac3:
      return DepacketizeEac3(h, payload, n);
    case RtpCodecKind::kPcmu:
    case RtpCodecKind::kPcma:
      return DepacketizeG711(h, payload, n);
    case RtpCodecKind::kOnvifMetadata:
    case RtpCodecKind::kUnread:
      return 0;
    case RtpCodecKind::kNone:
      break;
  }
  return 1;
}

uint32_t RtpReceiveSession::ProcessRtcp(const uint8_t* bytes, uint32_t length) {
  if (length < 8) return 1;
  RtcpHeader header;
  header.version = bytes[0] >> 6;
  header.padding = (bytes[0] & 0x20) != 0;
  header.count = bytes[0] & 0x1F;
  header.packetType = bytes[1];
  header.length = ((static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]) + 1) * 4;
  if (header.packetType != 200) {
    // Receiver reports, source descriptions, BYE, APP and feedback are what
    // every RTP peer sends along (RFC 3550, RFC 4585); only sender reports
    // carry timing used here.
    LogDebug("rtcp packet type=%d not used", header.packetType);
    return 0;
  }
  return OnSenderReport(bytes + 8, length - 8);
}

uint32_t RtpReceiveSession::OnSenderReport(const uint8_t* bytes, uint32_t length) {
  if (length < 20) return 0;
  const uint64_t ntp = (static_cast<uint64_t>(ReadBE32(bytes)) << 32) | ReadBE32(bytes + 4);
  const uint32_t rtp_time = ReadBE32(bytes + 8);
  if (ntp <= lastSrNtp) return 0;
  lastSrNtp = ntp;
  ApplySenderReport(rtp_time, ntp);
  return 0;
}

void RtpReceiveSession::ApplySenderReport(uint32_t rtp_time, uint64_t ntp_time) {
  srRtpTimestamp = rtp_time;
  if (firstSrNtp == 0) {
    firstSrNtp = ntp_time;
    if (timelineBase != INT64_MIN) {
      timelineBase += static_cast<int32_t>(rtp_time - lastRtpTimestamp);
    }
  }
  const uint64_t delta = ntp_time - firstSrNtp;
  const uint64_t clock = clockRate > 0 ? static_cast<uint64_t>(clockRate) : 0;
  const uint64_t c = ((delta & 0xFFFFFFFFull) * clock) >> 31;
  srOffset = static_cast<int64_t>((delta >> 32) * clock + (c >> 1) + (c & 1));
}

int64_t RtpReceiveSession::MapTimestamp(uint32_t t) {
  if (firstSrNtp == 0) {
    if (timelineBase == INT64_MIN) {
      timelineBase = 0;
      lastRtpTimestamp = t;
    }
    const int32_t d = static_cast<int32_t>(t - lastRtpTimestamp);
    lastRtpTimestamp = t;
    timelineBase += d;
    return timelineBase;
  }
  const int32_t d = static_cast<int32_t>(t - srRtpTimestamp);
  if (timelineBase == INT64_MIN) timelineBase = d < 0 ? -static_cast<int64_t>(d) : 0;
  return timelineBase + srOffset + d;
}

bool RtpReceiveSession::PushVideoAccessUnit(uint32_t rtp_time, uint8_t frame_type) {
  // Times before the timeline's start (a step back at the very beginning)
  // are held at 0: the stream's timescale is unsigned.
  const int64_t mapped = MapTimestamp(rtp_time);
  uint64_t p = (mapped < 0 ? 0 : static_cast<uint64_t>(mapped)) + videoLead;
  uint64_t decode_time = p;
  // RTP carries presentation times only. Decode times are the presentation
  // times sorted, depth frames behind (depth: the stream's reorder, 0
  // without B-frames, so DTS = PTS), which never pass a frame's PTS. They
  // restart only where the timeline went back, not at every key frame.
  const bool restart = !reorderWindow.Started() || (frame_type == 1 && p < lastDecodeTime);
  if (restart) {
    if (frame_type != 1) return true;
    const uint64_t depth = reorderWindow.Depth();
    uint64_t step = clockRate > 0 ? static_cast<uint64_t>(clockRate) / 25 : 1;
    if (depth != 0 && p < depth * step) {
      // The frames before the first one's PTS get decode times squeezed
      // below it; at the timeline's start the video moves on by these few
      // ticks (at most 16, well under a millisecond).
      step = p / depth;
      if (step == 0) {
        videoLead += depth - p;
        p = depth;
        step = 1;
      }
    }
    decode_time = reorderWindow.Start(p, step == 0 ? 1 : step);
  } else {
    reorderWindow.PushAndGetMin(p, decode_time);
    // Repeated presentation times (a source's rounding) still leave the
    // decode times increasing where the PTS allows it.
    if (decode_time <= lastDecodeTime && lastDecodeTime < p) decode_time = lastDecodeTime + 1;
  }
  lastDecodeTime = decode_time;
  if (!sink.HasStream()) return false;
  const uint64_t offset64 = p - decode_time;
  const uint32_t offset = offset64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(offset64);
  const bool pushed = codecKind == RtpCodecKind::kH265
                          ? sink.PushBuiltVideoHevc(accessUnit, decode_time, offset, frame_type)
                          : sink.PushBuiltVideoAvc(accessUnit, decode_time, offset, frame_type);
  if (!pushed) return false;
  OnFrameDelivered();
  return true;
}

void RtpReceiveSession::ResetAccessUnit() {
  accessUnit.Clear();
  accessUnitTimestamp = 0;
  frameType = 2;
  recoveryPointSeen = false;
  // A fragment being assembled in place went with it.
  fragmentInProgress = false;
}

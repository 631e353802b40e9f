#include "rtsp/rtsp_base_sender.h"

#include <cstring>
#include <random>
#include <thread>

#include "core/base/base64.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/net/socket_utils.h"

namespace {

constexpr uint64_t kNtpUnixOffset = 2208988800ull;

// Each sender thread draws its SSRCs from a generator of its own: the C
// library's rand() shares one state across threads.
uint32_t NextSsrc() {
  thread_local std::mt19937 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(),
                       static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
    return std::mt19937(seed);
  }());
  return static_cast<uint32_t>(generator());
}

void PutBE16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

void PutBE32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t GetBE32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 | static_cast<uint32_t>(in[2]) << 8 |
         in[3];
}

std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string JoinNalUnits(const NalUnitList& units) {
  std::string joined;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i != 0) joined.append("\x00\x00\x00\x01", 4);
    joined.append(reinterpret_cast<const char*>(units[i].Data()), units[i].Size());
  }
  return joined;
}

// Reads count length-prefixed parameter sets at p, joined by start codes.
bool ReadParameterSets(const uint8_t*& p, const uint8_t* end, uint32_t count, std::string& out,
                       std::string* first = nullptr) {
  for (uint32_t i = 0; i < count; ++i) {
    if (end - p < 2) return false;
    const uint32_t length = static_cast<uint32_t>(p[0]) << 8 | p[1];
    p += 2;
    if (static_cast<uint32_t>(end - p) < length) return false;
    if (i != 0) out.append("\x00\x00\x00\x01", 4);
    out.append(reinterpret_cast<const char*>(p), length);
    if (i == 0 && first != nullptr) first->assign(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return true;
}

// Converts between clock rates the way the RTP clocks need it: unchanged
// when equal, the common millisecond case without a division.
uint64_t Rescale(uint64_t time, uint32_t from, uint32_t to, bool& converted) {
  converted = from != to;
  if (!converted) return time;
  if (from == 1000 && to == 90000) return time * 90;
  if (from == 0) from = 1000;
  return time * to / from;
}

// Length-prefixed NAL units of a frame, one at a time, knowing which is the
// last: RFC 6184 and RFC 7798 set the marker on the access unit's last
// packet only, and a decoder that sees it earlier ends the picture there
// (with several slices per frame, every slice but the last is lost).
class NalWalker {
 public:
  NalWalker(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) { Advance(); }
  bool Next(const uint8_t*& nal, uint32_t& size, bool& last) {
    if (next_ == nullptr) return false;
    nal = next_;
    size = nextSize_;
    Advance();
    last = next_ == nullptr;
    return true;
  }

 private:
  void Advance() {
    next_ = nullptr;
    while (end_ - p_ >= 4) {
      const uint32_t length = GetBE32(p_);
      p_ += 4;
      if (length > static_cast<uint32_t>(end_ - p_)) {
        p_ = end_;
        return;
      }
      const uint8_t* nal = p_;
      p_ += length;
      if (length == 0) continue;
      next_ = nal;
      nextSize_ = length;
      return;
    }
  }
  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* next_ = nullptr;
  uint32_t nextSize_ = 0;
};

}  // namespace

bool GetAvcParameterSets(const uint8_t* item, uint32_t size, AvcSdpParameters& out) {
  if (size <= 10) return false;
  const uint8_t* record = item + 5;
  const uint8_t* end = item + size;
  const uint8_t* p = record + 5;
  const uint32_t sps_count = *p++ & 0x1F;
  std::string first_sps;
  if (!ReadParameterSets(p, end, sps_count, out.sps, &first_sps)) return false;
  if (p >= end) return false;
  const uint32_t pps_count = *p++;
  if (!ReadParameterSets(p, end, pps_count, out.pps)) return false;
  if (first_sps.size() < 4) return false;
  out.profile_level_id = Hex(reinterpret_cast<const uint8_t*>(first_sps.data()) + 1, 3);
  return true;
}

bool GetAacParameters(const RtmpBufferItem& item, AacSdpParameters& out) {
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  if (item.GetSize() < 4) return false;
  uint8_t object_type = 0;
  uint8_t sampling_index = 0;
  uint8_t channel_config = 0;
  item.GetAudioConfig(object_type, sampling_index, channel_config);
  if (sampling_index >= 13) return false;
  out.rate = kRates[sampling_index];
  out.channels = channel_config;
  out.config_hex = Hex(item.GetData() + 2, item.GetSize() - 2);
  return true;
}

RTSPBaseSender::RTSPBaseSender(OS::ISelector* selector_in, int socket_in) : RTSPBaseClass(selector_in, socket_in) {
  video.ssrc = NextSsrc();
  audio.ssrc = NextSsrc();
  peerAddress = GetSocketPeerIp(socket_in);
}

bool RTSPBaseSender::BuildSdp(std::string& out) {
  out.clear();
  if (!buffer) return false;
  RtmpBufferItemPtr metadata;
  RtmpBufferItemPtr audio_header;
  RtmpBufferItemPtr video_header;
  buffer->GetSequenceHeaders(metadata, audio_header, video_header);
  const RtmpStreamBuffer& ring = *buffer;
  if (!audio_header && !video_header && !ring.IsVideoVp8() && !ring.IsVideoVp9() && !ring.IsAudioAc3() &&
      !ring.IsAudioEac3() && !ring.IsAudioMulaw() && !ring.IsAudioAlaw() && !ring.IsAudioMp3()) {
    return true;
  }
  std::string text = kSdpSessionLines;
  bool any = false;
  std::string video_lines;
  if (video_header && ring.IsVideoAvc()) {
    AvcSdpParameters avc;
    if (!GetAvcParameterSets(video_header->GetData(), video_header->GetSize(), avc)) {
      LogError("failed to get avc params, client: %d", socket);
      return false;
    }
    video_lines = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1; sprop-parameter-sets=" +
                  Utils::Base64Encode(avc.sps) + "," + Utils::Base64Encode(avc.pps) +
                  "; profile-level-id=" + avc.profile_level_id + "\r\n";
  } else if (video_header && ring.IsVideoHevc()) {
    const HevcParameterSets* sets = video_header->GetCodecParameters();
    std::string vps;
    std::string sps;
    std::string pps;
    if (sets != nullptr) {
      vps = Utils::Base64Encode(JoinNalUnits(sets->vps));
      sps = Utils::Base64Encode(JoinNalUnits(sets->sps));
      pps = Utils::Base64Encode(JoinNalUnits(sets->pps));
    }
    video_lines =
        "a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=" + vps + "; sprop-sps=" + sps + "; sprop-pps=" + pps + ";\r\n";
  } else if (ring.IsVideoVp8()) {
    video_lines = "a=rtpmap:96 VP8/90000\r\n";
  } else if (ring.IsVideoVp9()) {
    video_lines = "a=rtpmap:96 VP9/90000\r\n";
  }
  if (!video_lines.empty()) {
    text += "m=video 0 RTP/AVP 96\r\n" + video_lines + "a=control:streamid=1\r\n";
    video.clockRate = 90000;
    videoControlUrl = baseUrl + "/streamid=1";
    videoDescribed = true;
    any = true;
  }

  std::string audio_lines;
  int32_t audio_rate = -1;
  if (audio_header && ring.IsAudioAac()) {
    AacSdpParameters aac;
    if (!GetAacParameters(*audio_header, aac)) {
      LogError("failed to get aac params, client: %d", socket);
      // A configuration naming no sampling rate loses its section only;
      // one too short to read fails the description.
      if (audio_header->GetSize() < 4) return false;
    } else {
      audio_rate = static_cast<int32_t>(aac.rate);
      audio_lines = "a=rtpmap:97 mpeg4-generic/" + std::to_string(aac.rate) + "/" + std::to_string(aac.channels) +
                    "\r\na=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
                    "config=" +
                    aac.config_hex + "\r\n";
    }
  } else if (ring.IsAudioMp3()) {
    audio_rate = static_cast<int32_t>(ring.GetAudioTimescale());
    audio_lines = "a=rtpmap:97 MPA/" + std::to_string(audio_rate) + "\r\n";
  } else if (ring.IsAudioAc3() || ring.IsAudioEac3() || ring.IsAudioMulaw() || ring.IsAudioAlaw()) {
    uint32_t rate = 0;
    uint32_t channels = 0;
    ring.GetAudioFormat(rate, channels);
    audio_rate = static_cast<int32_t>(rate);
    const std::string suffix = "/" + std::to_string(channels);
    if (ring.IsAudioAc3()) {
      audio_lines = "a=rtpmap:97 ac3/" + std::to_string(rate) + suffix + "\r\n";
    } else if (ring.IsAudioEac3()) {
      audio_lines = "a=rtpmap:97 eac3/" + std::to_string(rate) + "\r\n";
    } else {
      audio_lines = std::string("a=rtpmap:97 ") + (ring.IsAudioMulaw() ? "PCMU/" : "PCMA/") + std::to_string(rate) +
                    suffix + "\r\n";
    }
  }
  // A rate of 0 would leave the report clock undefined: no section then.
  if (!audio_lines.empty() && audio_rate > 0) {
    text += "m=audio 0 RTP/AVP 97\r\n" + audio_lines + "a=control:streamid=2\r\n";
    audio.clockRate = audio_rate;
    audioControlUrl = baseUrl + "/streamid=2";
    audioDescribed = true;
    any = true;
  }
  if (!any) {
    LogError("No Supported Codecs Found, client: %d", socket);
    return false;
  }
  out = std::move(text);
  return true;
}

uint32_t RTSPBaseSender::GetVideoRtpTimestamp(const RtmpBufferItem& item) const {
  const uint32_t timescale = buffer ? buffer->GetVideoTimescale() : 1000;
  bool converted = false;
  return static_cast<uint32_t>(Rescale(item.GetTimestamp() + item.GetCompositionOffset(), timescale, 90000, converted));
}

uint32_t RTSPBaseSender::GetAudioRtpTimestamp(const RtmpBufferItem& item) const {
  const uint32_t timescale = buffer ? buffer->GetAudioTimescale() : 1000;
  const uint32_t rate = audio.clockRate > 0 ? static_cast<uint32_t>(audio.clockRate) : timescale;
  bool converted = false;
  uint64_t value = Rescale(item.GetTimestamp(), timescale, rate, converted);
  if (converted && buffer && buffer->IsAudioAac()) {
    const uint64_t remainder = value % 1024;
    value -= remainder;
    if (remainder >= 512) value += 1024;
  }
  return static_cast<uint32_t>(value);
}

uint64_t RTSPBaseSender::GetNtpTime() const {
  TimeOfDay now;
  GetTimeOfDay(&now, nullptr);
  const uint64_t seconds = static_cast<uint64_t>(now.seconds) + kNtpUnixOffset;
  const uint64_t fraction = (static_cast<uint64_t>(now.microseconds) << 32) / 1000000;
  return seconds << 32 | (fraction & 0xFFFFFFFFu);
}

void RTSPBaseSender::OnReaderOverrun() {
  LogError("failed to send stream in appropriate rate. s=%d ip=%s stream='%s/%s'", socket, peerAddress.c_str(),
           buffer ? buffer->GetApp().c_str() : "", buffer ? buffer->GetStream().c_str() : "");
  position = -1;
  startPinned = false;
  waitingForKeyFrame = true;
  drained = true;
}

RTSPBaseSender::StartTimes RTSPBaseSender::PinStart() {
  StartTimes times;
  if (!buffer) return times;
  RtmpBufferItemPtr item;
  int64_t cursor = position;
  if (position == -1) {
    // The start the send loop would take, taken now so that the times
    // given hold for the packets that follow.
    int64_t start = -1;
    if (buffer->Next(start, item, GetConfig().GetRtmpBufferInitialOffset()) != kRingItem) return times;
    position = start - 1;
    cursor = position;
    startPinned = true;
  }
  // The instant the play starts at is the first timed item's; each track's
  // rtptime is that instant in its own clock, so that players line the
  // tracks up (RFC 2326 12.33: the RTP time of the same start). A few
  // items at most come before it (configuration, metadata).
  using T = RtmpBufferItemType;
  constexpr int kLookAhead = 64;
  for (int seen = 0; seen < kLookAhead; ++seen) {
    if (buffer->NextChecked(cursor, item) != kRingItem) return times;
    if (!item) continue;
    const T type = item->GetType();
    const bool video_item = type == T::AvcKeyFrame || type == T::HevcKeyFrame || type == T::Vp8KeyFrame ||
                            type == T::Vp9KeyFrame || type == T::AvcInterFrame || type == T::HevcInterFrame ||
                            type == T::Vp8InterFrame || type == T::Vp9InterFrame;
    const bool audio_item =
        type == T::AudioFrame || type == T::Ac3Frame || type == T::Eac3Frame || type == T::G711Frame;
    if (!video_item && !audio_item) continue;
    const uint32_t timescale = video_item ? buffer->GetVideoTimescale() : buffer->GetAudioTimescale();
    if (timescale == 0) return times;
    bool converted = false;
    // Decode time: no frame sent after it shows earlier.
    const uint64_t at = item->GetTimestamp();
    times.video = videoDescribed;
    times.videoRtp = static_cast<uint32_t>(Rescale(at, timescale, 90000, converted));
    times.audio = audioDescribed;
    const uint32_t rate = audio.clockRate > 0 ? static_cast<uint32_t>(audio.clockRate) : buffer->GetAudioTimescale();
    times.audioRtp = static_cast<uint32_t>(Rescale(at, timescale, rate == 0 ? timescale : rate, converted));
    return times;
  }
  return times;
}

bool RTSPBaseSender::SendStreamData() {
  if (!buffer) return false;
  // Bounded by the ring: every pass moves the position on or returns.
  for (;;) {
    RtmpBufferItemPtr item;
    const int result = position == -1 && !startPinned
                           ? buffer->Next(position, item, GetConfig().GetRtmpBufferInitialOffset())
                           : buffer->NextChecked(position, item);
    if (result == kRingNothingNew) {
      drained = true;
      return true;
    }
    if (result == kRingOverrun) {
      OnReaderOverrun();
      return true;
    }
    if (!item) continue;
    if (!SendItem(*item)) return false;
    if (output.Size() == 0) continue;
    if (!Flush()) return false;
    if (IsWritePending()) return true;
  }
}

bool RTSPBaseSender::SendItem(const RtmpBufferItem& item) {
  using T = RtmpBufferItemType;
  const T type = item.GetType();
  switch (type) {
    case T::AvcKeyFrame:
    case T::HevcKeyFrame:
    case T::Vp8KeyFrame:
    case T::Vp9KeyFrame:
    case T::AvcInterFrame:
    case T::HevcInterFrame:
    case T::Vp8InterFrame:
    case T::Vp9InterFrame: {
      // Video the description left out (none, or another codec) is passed over.
      if (!videoDescribed) return true;
      const bool key =
          type == T::AvcKeyFrame || type == T::HevcKeyFrame || type == T::Vp8KeyFrame || type == T::Vp9KeyFrame;
      if (!key && waitingForKeyFrame) return true;
      const uint32_t ts = GetVideoRtpTimestamp(item);
      ApplyReportRules(true, ts, key);
      waitingForKeyFrame = false;
      if (type == T::AvcKeyFrame || type == T::AvcInterFrame) return SendH264Frame(item, ts);
      if (type == T::HevcKeyFrame || type == T::HevcInterFrame) return SendH265Frame(item, ts);
      if (type == T::Vp8KeyFrame || type == T::Vp8InterFrame) return SendVp8Frame(item, ts);
      return SendVp9Frame(item, ts);
    }
    case T::AudioFrame:
    case T::Ac3Frame:
    case T::Eac3Frame:
    case T::G711Frame: {
      if (!audioDescribed) return true;
      const uint32_t ts = GetAudioRtpTimestamp(item);
      ApplyReportRules(false, ts, true);
      if (buffer->IsAudioAac()) return SendAacFrame(item, ts);
      if (buffer->IsAudioMp3()) return SendMp3Frame(item, ts);
      if (buffer->IsAudioAc3()) return SendAc3Frame(item, ts);
      if (buffer->IsAudioEac3()) return SendEac3Frame(item, ts);
      if (buffer->IsAudioMulaw() || buffer->IsAudioAlaw()) return SendG711Frame(item, ts);
      return false;
    }
    default:
      // Configuration items, side data (SCTE-35 cues, subtitles, KLV, ICY)
      // and codecs RTP is not offered for here: none belongs to a described
      // track, and none ends the session.
      return true;
  }
}

bool RTSPBaseSender::AppendRtp(Track& track, uint8_t payload_type, bool marker, uint32_t timestamp,
                               const uint8_t* header, uint32_t header_size, const uint8_t* payload,
                               uint32_t payload_size) {
  const uint32_t packet = 12 + header_size + payload_size;
  if (packet > 0xFFFF) return false;
  // Room for the whole packet first: a frame is never left half written.
  if (!output.Reserve(static_cast<uint64_t>(output.Size()) + 4 + packet)) {
    LogError("failed to append buffer to client: %d", socket);
    return false;
  }
  uint8_t head[16 + 4];
  head[0] = '$';
  head[1] = static_cast<uint8_t>(track.rtp);
  PutBE16(head + 2, packet);
  head[4] = 0x80;
  head[5] = static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type);
  ++track.sequence;
  PutBE16(head + 6, track.sequence);
  PutBE32(head + 8, timestamp);
  PutBE32(head + 12, track.ssrc);
  if (header_size > 4) return false;
  if (header_size != 0) std::memcpy(head + 16, header, header_size);
  return output.Append(head, 16 + header_size) && (payload_size == 0 || output.Append(payload, payload_size));
}

bool RTSPBaseSender::SendH264Frame(const RtmpBufferItem& item, uint32_t ts) {
  if (video.rtp < 0) return true;
  if (item.GetSize() < 5) return false;
  NalWalker walker(item.GetData() + 5, item.GetData() + item.GetSize());
  const uint8_t* nal = nullptr;
  uint32_t length = 0;
  bool last = false;
  while (walker.Next(nal, length, last)) {
    if (length <= kMaxWholeNal) {
      if (!AppendRtp(video, kVideoPayloadType, last, ts, nullptr, 0, nal, length)) return true;
      continue;
    }
    const uint8_t nal_header = nal[0];
    uint32_t left = length - 1;
    const uint8_t* piece = nal + 1;
    bool start = true;
    while (left > 0) {
      const uint32_t size = left < kMaxNalPiece ? left : kMaxNalPiece;
      const bool end = size == left;
      uint8_t fu[2];
      fu[0] = static_cast<uint8_t>(0x1C | (nal_header & 0x60));
      fu[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_header & 0x1F));
      if (!AppendRtp(video, kVideoPayloadType, last && end, ts, fu, 2, piece, size)) break;
      piece += size;
      left -= size;
      start = false;
    }
  }
  return true;
}

bool RTSPBaseSender::SendH265Frame(const RtmpBufferItem& item, uint32_t ts) {
  if (video.rtp < 0) return true;
  const uint32_t header_size = item.GetHeaderSize();
  if (item.GetSize() < header_size) return false;
  NalWalker walker(item.GetData() + header_size, item.GetData() + item.GetSize());
  const uint8_t* nal = nullptr;
  uint32_t length = 0;
  bool last = false;
  while (walker.Next(nal, length, last)) {
    if (length <= kMaxWholeNal) {
      if (!AppendRtp(video, kVideoPayloadType, last, ts, nullptr, 0, nal, length)) return true;
      continue;
    }
    if (length < 3) continue;
    uint8_t fu[3];
    fu[0] = static_cast<uint8_t>((nal[0] & 0x81) | 0x62);
    fu[1] = nal[1];
    const uint8_t type = (nal[0] >> 1) & 0x3F;
    uint32_t left = length - 2;
    const uint8_t* piece = nal + 2;
    bool start = true;
    while (left > 0) {
      const uint32_t size = left < kMaxNalPiece ? left : kMaxNalPiece;
      const bool end = size == left;
      fu[2] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type);
      if (!AppendRtp(video, kVideoPayloadType, last && end, ts, fu, 3, piece, size)) break;
      piece += size;
      left -= size;
      start = false;
    }
  }
  return true;
}

bool RTSPBaseSender::SendVp8Frame(const RtmpBufferItem& item, uint32_t ts) {
  ++vp8PictureId;
  if (video.rtp < 0) return true;
  constexpr uint32_t kPiece = 19981;
  const uint8_t* p = item.GetData();
  uint32_t left = item.GetSize();
  bool first = true;
  while (left > 0) {
    const uint32_t size = left < kPiece ? left : kPiece;
    const uint8_t descriptor[3] = {static_cast<uint8_t>(first ? 0x90 : 0x80), 0x80,
                                   static_cast<uint8_t>(vp8PictureId & 0x7F)};
    if (!AppendRtp(video, kVideoPayloadType, size == left, ts, descriptor, 3, p, size)) return false;
    p += size;
    left -= size;
    first = false;
  }
  return true;
}

bool RTSPBaseSender::SendVp9Frame(const RtmpBufferItem& item, uint32_t ts) {
  if (video.rtp < 0) return true;
  constexpr uint32_t kPiece = 19983;
  const uint8_t* p = item.GetData();
  uint32_t left = item.GetSize();
  bool first = true;
  while (left > 0) {
    const uint32_t size = left < kPiece ? left : kPiece;
    const bool last = size == left;
    const uint8_t descriptor = static_cast<uint8_t>((first ? 0x08 : 0) | (last ? 0x04 : 0));
    if (!AppendRtp(video, kVideoPayloadType, last, ts, &descriptor, 1, p, size)) return false;
    p += size;
    left -= size;
    first = false;
  }
  return true;
}

bool RTSPBaseSender::SendAacFrame(const RtmpBufferItem& item, uint32_t ts) {
  if (audio.rtp < 0) return true;
  const uint32_t size = item.GetSize();
  if (size <= 1 || size + 18 > kMaxFrame) return false;
  const uint32_t unit = size - 2;
  const uint8_t header[4] = {0x00, 0x10, static_cast<uint8_t>(unit >> 5), static_cast<uint8_t>((unit << 3) & 0xF8)};
  return AppendRtp(audio, kAudioPayloadType, true, ts, header, 4, item.GetData() + 2, unit);
}

bool RTSPBaseSender::SendMp3Frame(const RtmpBufferItem& item, uint32_t ts) {
  if (audio.rtp < 0) return true;
  const uint32_t size = item.GetSize();
  if (size == 0 || size + 19 > kMaxFrame) return false;
  const uint8_t header[4] = {0, 0, 0, 0};
  return AppendRtp(audio, kAudioPayloadType, true, ts, header, 4, item.GetData() + 1, size - 1);
}

bool RTSPBaseSender::SendAc3Frame(const RtmpBufferItem& item, uint32_t ts) {
  if (audio.rtp < 0) return true;
  const uint32_t size = item.GetSize();
  if (size <= 1 || size + 17 > kMaxFrame) return false;
  const uint8_t header[2] = {0x00, item.GetData()[0]};
  return AppendRtp(audio, kAudioPayloadType, true, ts, header, 2, item.GetData() + 1, size - 1);
}

bool RTSPBaseSender::SendEac3Frame(const RtmpBufferItem& item, uint32_t ts) { return SendAc3Frame(item, ts); }

bool RTSPBaseSender::SendG711Frame(const RtmpBufferItem& item, uint32_t ts) {
  if (audio.rtp < 0) return true;
  const uint32_t size = item.GetSize();
  if (size == 0 || size + 16 > kMaxFrame) return false;
  return AppendRtp(audio, kAudioPayloadType, true, ts, nullptr, 0, item.GetData(), size);
}

void RTSPBaseSender::SendSenderReport(Track& track, uint64_t ntp, uint32_t rtp) {
  track.reportNtp = ntp;
  track.reportRtp = rtp;
  if (track.rtcp < 0) return;
  uint8_t report[32] = {'$', static_cast<uint8_t>(track.rtcp), 0x00, 0x1C, 0x80, 200, 0x00, 0x06};
  PutBE32(report + 8, track.ssrc);
  PutBE32(report + 12, static_cast<uint32_t>(ntp >> 32));
  PutBE32(report + 16, static_cast<uint32_t>(ntp));
  PutBE32(report + 20, rtp);
  // Packet and octet counts stay 0.
  Append(report, sizeof(report));
}

void RTSPBaseSender::ApplyReportRules(bool is_video, uint32_t ts, bool first) {
  Track& track = is_video ? video : audio;
  Track& other = is_video ? audio : video;
  bool recomputed = false;
  if (track.rtcp >= 0 && track.clockRate > 0) {
    if (track.reportNtp == kNoReport) {
      if (first) {
        const uint64_t now = GetNtpTime();
        const bool session_first = other.reportNtp == kNoReport;
        SendSenderReport(track, now, ts);
        if (session_first && other.rtcp >= 0 && other.clockRate > 0) {
          const uint64_t other_ts = is_video
                                        ? static_cast<uint64_t>(ts) * static_cast<uint64_t>(other.clockRate) / 90000
                                        : static_cast<uint64_t>(ts) * 90000 / static_cast<uint64_t>(track.clockRate);
          SendSenderReport(other, now, static_cast<uint32_t>(other_ts));
        }
      }
    } else {
      const uint32_t since = ts - track.reportRtp;
      const uint64_t rate = static_cast<uint64_t>(track.clockRate);
      // B-frames put presentation times out of order by a few frames, also
      // just behind the frame that made the last report: only a step back
      // of more than a second is a jump that needs a report.
      const bool backward = track.hasLast && ts < track.lastRtp && track.lastRtp - ts > rate;
      const int64_t delta = static_cast<int32_t>(since);
      const bool reordered = delta < 0 && -delta <= static_cast<int64_t>(rate);
      if (backward || (!reordered && since > 5 * rate)) {
        const uint64_t now = GetNtpTime();
        const uint64_t limit = now + (uint64_t{5} << 32);
        uint64_t ntp = track.reportNtp + (static_cast<uint64_t>(since) << 32) / rate;
        if (ntp > limit) {
          recomputed = true;
          const uint32_t stepped = track.lastRtp + track.step - track.reportRtp;
          ntp = track.reportNtp + (static_cast<uint64_t>(stepped) << 32) / rate;
          if (ntp > limit) ntp = now;
        }
        SendSenderReport(track, ntp, ts);
      }
    }
  }
  if (track.hasLast && !recomputed) track.step = ts - track.lastRtp;
  track.lastRtp = ts;
  track.hasLast = true;
}

// The audio halves of the RTP receive session: AAC-hbr (RFC 3640),
// MP4A-LATM (RFC 3016, unfragmented), MPEG audio (RFC 2250), AC-3 (RFC
// 4184), E-AC-3 (RFC 4598) and G.711 (RFC 3551).
#include <vector>

#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "formats/audio_frames.h"
#include "rtsp/rtp_receive_session.h"

namespace {

constexpr uint32_t kAacFragmentMax = 8192;
constexpr uint32_t kAacFrameSamples = 1024;

std::string Param(const SdpMediaTrack& track, const char* key) {
  auto it = track.format_parameters.find(key);
  return it == track.format_parameters.end() ? std::string() : it->second;
}

bool Present(const SdpMediaTrack& track, const char* key) {
  return track.format_parameters.find(key) != track.format_parameters.end();
}

int32_t Decimal(const std::string& text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

uint8_t HexNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Two characters a byte; a last single character is a byte of its own.
std::vector<uint8_t> HexDecode(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2 + 1);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(HexNibble(text[i]) << 4 | HexNibble(text[i + 1])));
  if (i < text.size()) out.push_back(HexNibble(text[i]));
  return out;
}

uint64_t Ticks(int64_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

}  // namespace

// ---- AAC-hbr ----

bool RtpReceiveSession::ConfigureAacHbr(const SdpMediaTrack& track) {
  const std::string size_length = Param(track, "SIZELENGTH");
  if (Decimal(size_length) != 13) {
    LogError("AAC-hbr: unsupported sizelength=%s\n", size_length.c_str());
    return false;
  }
  const std::string index_length = Param(track, "INDEXLENGTH");
  if (Decimal(index_length) != 3) {
    LogError("AAC-hbr: unsupported indexlength=%s\n", index_length.c_str());
    return false;
  }
  const std::string delta_length = Param(track, "INDEXDELTALENGTH");
  if (Decimal(delta_length) != 3) {
    LogError("AAC-hbr: unsupported indexdeltalength=%s\n", delta_length.c_str());
    return false;
  }
  const std::string config = Param(track, "CONFIG");
  if (config.size() < 4) {
    LogError("AAC-hbr: unable to parse config=%s\n", config.c_str());
    return false;
  }
  const std::vector<uint8_t> asc = HexDecode(config);
  if (!sink.HasStream()) {
    LogError("AAC-hbr: unregistered stream");
    return false;
  }
  if (!sink.SetAudioAac(asc.data(), static_cast<uint32_t>(asc.size()), static_cast<uint32_t>(track.clock_rate))) {
    LogError("AAC-hbr: unable to set codec params");
    return false;
  }
  codecKind = RtpCodecKind::kAacHbr;
  return true;
}

void RtpReceiveSession::DropMalformedAudio(const std::string& why) {
  uint64_t since = 0;
  if (!malformedAudio.Count(since)) return;
  LogWarning("audio of '%s': packet dropped, %s %s", Utils::MaskUrlSecrets(streamUrl).c_str(), why.c_str(),
             malformedAudio.Tally(since).c_str());
}

uint32_t RtpReceiveSession::DepacketizeAacHbr(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (n < 2) return 1;
  const uint32_t bits = (static_cast<uint32_t>(p[0]) << 8) | p[1];
  if (bits % 16 != 0) {
    DropMalformedAudio("incorrect au_headers_length=" + std::to_string(bits));
    return 1;
  }
  const uint32_t header_bytes = bits / 8;
  const uint32_t count = header_bytes / 2;
  if (n - 2 < header_bytes) {
    DropMalformedAudio("len=" + std::to_string(n - 2) + " must be grater then au_headers_length=" +
                       std::to_string(header_bytes));
    return 1;
  }
  uint64_t t = Ticks(MapTimestamp(h.timestamp));
  if (!sink.HasStream()) return 2;
  const uint8_t* header = p + 2;
  const uint8_t* data = header + header_bytes;
  uint32_t left = n - 2 - header_bytes;
  uint32_t index = 0;
  while (left > 0) {
    if (index >= count) return 1;
    const uint32_t size = ((static_cast<uint32_t>(header[2 * index]) << 8) | header[2 * index + 1]) >> 3;
    ++index;
    if (left < size) {
      if (count == 1) return AssembleAacFragment(h, data, left, size);
      return 1;
    }
    if (!sink.PushAudio(data, size, t)) return 2;
    OnFrameDelivered();
    t += kAacFrameSamples;
    data += size;
    left -= size;
  }
  return 0;
}

uint32_t RtpReceiveSession::AssembleAacFragment(const RtpHeader& h, const uint8_t* p, uint32_t n, uint32_t announced) {
  if (aacFragment.Size() == 0) {
    aacFragmentTimestamp = h.timestamp;
    aacFragmentSize = announced;
    if (!aacFragment.Append(p, n)) {
      aacFragment.Clear();
      return 1;
    }
  } else {
    if (h.timestamp != aacFragmentTimestamp || announced != aacFragmentSize ||
        static_cast<uint64_t>(announced) + n >= kAacFragmentMax) {
      aacFragment.Clear();
      return 0;
    }
    if (!aacFragment.Append(p, n)) {
      aacFragment.Clear();
      return 1;
    }
  }
  if (!h.marker) return 0;
  if (aacFragment.Size() != aacFragmentSize) {
    aacFragment.Clear();
    return 0;
  }
  const bool pushed = sink.PushAudio(aacFragment.Data(), aacFragment.Size(), Ticks(MapTimestamp(h.timestamp)));
  aacFragment.Clear();
  if (!pushed) return 2;
  OnFrameDelivered();
  return 0;
}

// ---- MPEG audio ----

bool RtpReceiveSession::ConfigureMpegAudio(const SdpMediaTrack& track) {
  clockRate = track.clock_rate;
  codecKind = RtpCodecKind::kMpegAudio;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeMpegAudio(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (n < 4) return 1;
  const uint32_t mbz = (static_cast<uint32_t>(p[0]) << 8) | p[1];
  if (mbz != 0) {
    DropMalformedAudio("mbz must be zero " + std::to_string(mbz));
    return 1;
  }
  return PushMpegAudioFrame(h, p + 4, n - 4);
}

uint32_t RtpReceiveSession::PushMpegAudioFrame(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (n == 0) return 0;
  if (!sink.HasStream()) return 2;
  uint32_t rate = 48000;
  if (!MpegAudioGetSampleRate(p, n, rate)) rate = 48000;
  if (!audioFormatKnown || static_cast<int32_t>(rate) != audioSampleRate) {
    sink.SetAudioMp3(rate, static_cast<uint32_t>(clockRate));
    audioFormatKnown = true;
    audioSampleRate = static_cast<int32_t>(rate);
  }
  if (!sink.PushAudio(p, n, Ticks(MapTimestamp(h.timestamp)))) return 2;
  OnFrameDelivered();
  return 0;
}

// ---- MP4A-LATM ----

bool RtpReceiveSession::ConfigureMp4aLatm(const SdpMediaTrack& track) {
  clockRate = track.clock_rate;
  if (Present(track, "CPRESENT")) latmCpresent = static_cast<uint8_t>(Decimal(Param(track, "CPRESENT")));
  if (!Present(track, "CONFIG")) {
    codecKind = RtpCodecKind::kMp4aLatm;
    return true;
  }
  const std::string config = Param(track, "CONFIG");
  // The owner logs the refusal with the track it belongs to.
  if (config.size() < 4) {
    refusal = "mp4a-latm: unable to parse config=" + config.substr(0, 64);
    return false;
  }
  const std::vector<uint8_t> mux_config = HexDecode(config);
  if (!latmParser.ParseStreamMuxConfig(mux_config.data(), static_cast<uint32_t>(mux_config.size()))) {
    refusal = "mp4a-latm: failed to parse latm config=" + config.substr(0, 64);
    return false;
  }
  std::vector<uint8_t> asc;
  if (!latmParser.GetAudioSpecificConfig(asc)) {
    refusal = "mp4a-latm: failed to get aac config";
    return false;
  }
  if (!sink.HasStream()) {
    refusal = "mp4a-latm: unregistered stream";
    return false;
  }
  if (!sink.SetAudioAac(asc.data(), static_cast<uint32_t>(asc.size()), static_cast<uint32_t>(clockRate))) {
    refusal = "mp4a-latm: unable to set codec params";
    return false;
  }
  latmConfig = asc;
  codecKind = RtpCodecKind::kMp4aLatm;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeMp4aLatm(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (!sink.HasStream()) return 2;
  if (!h.marker) {
    LogError("mp4a-latm: fragmented latm is unsupported");
    return 2;
  }
  if (!latmParser.ParseAudioMuxElement(p, n, latmCpresent != 0)) {
    latmParser.Reset();
    return 1;
  }
  if (latmCpresent != 0) {
    if (!latmParser.GetAudioSpecificConfig(latmScratch)) {
      latmParser.Reset();
      return 0;
    }
    if (latmConfig != latmScratch) {
      sink.SetAudioAac(latmScratch.data(), static_cast<uint32_t>(latmScratch.size()),
                       static_cast<uint32_t>(clockRate));
      latmConfig = latmScratch;
    }
  }
  uint64_t t = Ticks(MapTimestamp(h.timestamp));
  const LatmFrames frames = latmParser.TakeFrames();
  const uint8_t* data = frames.data;
  uint32_t result = 0;
  for (uint32_t size : frames.sizes) {
    if (size > 0) {
      if (!sink.PushAudio(data, size, t)) {
        result = 2;
        break;
      }
      OnFrameDelivered();
      t += kAacFrameSamples;
    }
    data += size;
  }
  latmParser.Reset();
  return result;
}

// ---- AC-3 and E-AC-3 ----

bool RtpReceiveSession::ConfigureAc3(const SdpMediaTrack& track) {
  clockRate = track.clock_rate;
  codecKind = RtpCodecKind::kAc3;
  return true;
}

bool RtpReceiveSession::ConfigureEac3(const SdpMediaTrack& track) {
  clockRate = track.clock_rate;
  codecKind = RtpCodecKind::kEac3;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeAc3(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (!sink.HasStream()) return 2;
  if (n < 2) return 1;
  if ((p[0] & 0x03) != 0 || p[1] == 0) return 1;
  std::vector<Ac3FrameInfo> frames;
  Ac3FrameInfo remainder;
  if (!Ac3SplitFrames(p + 2, n - 2, frames, remainder) || remainder.length != 0 || frames.empty()) return 1;
  uint8_t channel_code = 0;
  if (!Ac3GetChannelCode(frames[0].data, frames[0].length, channel_code)) return 1;
  const auto rate = static_cast<int32_t>(frames[0].sample_rate);
  if (!audioFormatKnown || rate != audioSampleRate || channel_code != audioChannelCode) {
    sink.SetAudioAc3(frames[0].sample_rate, channel_code, static_cast<uint32_t>(clockRate));
    audioFormatKnown = true;
    audioSampleRate = rate;
    audioChannelCode = channel_code;
  }
  const uint8_t* first = frames[0].data;
  const auto size = static_cast<uint32_t>((p + n) - first);
  const auto count = static_cast<uint8_t>(frames.size() > 255 ? 255 : frames.size());
  if (!sink.PushAudioAc3(first, size, Ticks(MapTimestamp(h.timestamp)), count)) return 2;
  OnFrameDelivered();
  return 0;
}

uint32_t RtpReceiveSession::DepacketizeEac3(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (!sink.HasStream()) return 2;
  if (n < 2) return 1;
  if ((p[0] & 0x01) != 0 || p[1] == 0) return 1;
  Eac3FrameInfo info;
  Eac3FrameRun run;
  if (!Eac3SplitFrames(info, p + 2, n - 2, run, true)) return 1;
  if (run.count > 0) {
    // The format of the first (independent) frame.
    Eac3FrameInfo first;
    uint32_t frame_size = 0;
    if (Eac3ParseSyncFrame(first, run.first, static_cast<uint32_t>((p + n) - run.first), frame_size, true)) {
      info = first;
    }
  }
  uint32_t rate = 0;
  uint8_t code = 0;
  info.GetFormat(rate, code);
  if (!audioFormatKnown || static_cast<int32_t>(rate) != audioSampleRate || code != audioChannelCode) {
    sink.SetAudioEac3(rate, code, static_cast<uint32_t>(clockRate));
    audioFormatKnown = true;
    audioSampleRate = static_cast<int32_t>(rate);
    audioChannelCode = code;
  }
  if (run.count == 0) return 1;
  const auto count = static_cast<uint8_t>(run.count > 255 ? 255 : run.count);
  if (!sink.PushAudioEac3(run.first, run.total, Ticks(MapTimestamp(h.timestamp)), count)) return 2;
  OnFrameDelivered();
  return 0;
}

// ---- G.711 ----

bool RtpReceiveSession::ConfigurePcmu(const SdpMediaTrack& track) {
  if (!sink.HasStream()) {
    LogError("pcmu: unregistered stream");
    return false;
  }
  const uint32_t channels = track.channels == 0 ? 1 : static_cast<uint32_t>(track.channels);
  sink.SetAudioMulaw(static_cast<uint32_t>(track.clock_rate), channels, static_cast<uint32_t>(track.clock_rate));
  codecKind = RtpCodecKind::kPcmu;
  return true;
}

bool RtpReceiveSession::ConfigurePcma(const SdpMediaTrack& track) {
  if (!sink.HasStream()) {
    LogError("pcma: unregistered stream");
    return false;
  }
  const uint32_t channels = track.channels == 0 ? 1 : static_cast<uint32_t>(track.channels);
  sink.SetAudioAlaw(static_cast<uint32_t>(track.clock_rate), channels, static_cast<uint32_t>(track.clock_rate));
  codecKind = RtpCodecKind::kPcma;
  return true;
}

uint32_t RtpReceiveSession::DepacketizeG711(const RtpHeader& h, const uint8_t* p, uint32_t n) {
  if (!sink.PushAudioG711(p, n, Ticks(MapTimestamp(h.timestamp)))) return 2;
  OnFrameDelivered();
  return 0;
}

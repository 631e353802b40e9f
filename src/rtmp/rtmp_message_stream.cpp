#include "rtmp/rtmp_message_stream.h"

#include <strings.h>

#include <cmath>
#include <cstring>

#include "core/base/logger.h"
#include "core/base/number_conversions.h"
#include "formats/audio_frames.h"
#include "formats/hevc_config.h"
#include "live/live_stream_info.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/amf0/byte_order.h"

namespace {

constexpr uint8_t kSoundMp3 = 2;
constexpr uint8_t kSoundAac = 10;
constexpr uint8_t kSoundSpeex = 11;
constexpr uint8_t kCodecVp6 = 4;
constexpr uint8_t kCodecAvc = 7;
constexpr uint8_t kCodecHevc = 12;
constexpr uint8_t kCodecAv1 = 13;
constexpr uint32_t kTimescale = 1000;

bool IsFourCc(const uint8_t* p, const char* code) { return std::memcmp(p, code, 4) == 0; }

// The legacy composition time is a signed 24-bit field; a negative offset
// (pts before dts) cannot be carried further, so it becomes 0.
uint32_t CompositionOffset(const uint8_t* p) {
  const uint32_t raw = ReadUInt24BE(p);
  return (raw & 0x800000) != 0 ? 0 : raw;
}

// A picture side announced by the publisher, as a whole number; values no
// picture has (negative, NaN, absurdly large) count as unknown.
uint64_t PictureSide(double value) {
  uint64_t side = 0;
  return Utils::DoubleToInteger<uint64_t>(value, 1, 65535, side) ? side : 0;
}

// Announced data rates above this (kbit/s) are no stream's.
constexpr double kMaxDataRateKbps = 1e8;

// A data rate announced by the publisher in kbit/s; NaN, infinities,
// negative and absurdly large values count as not announced, so what
// reaches the bit-rate arithmetic is always a sane finite number.
double DataRate(double kbps) { return std::isfinite(kbps) && kbps >= 0 && kbps <= kMaxDataRateKbps ? kbps : 0; }

}  // namespace

uint64_t RtmpTimeline::Unwrap(uint32_t timestamp) {
  if (!started_) {
    started_ = true;
    last_timestamp_ = timestamp;
    last_time_ = timestamp;
    return last_time_;
  }
  constexpr uint32_t kMask31 = 0x7FFFFFFF;
  constexpr uint32_t kHalf31 = 0x40000000;
  const uint32_t step = (timestamp - last_timestamp_) & kMask31;
  last_timestamp_ = timestamp;
  if (step < kHalf31) {
    last_time_ += step;
  } else {
    const uint64_t back = (uint64_t{kMask31} + 1) - step;
    last_time_ = back <= last_time_ ? last_time_ - back : timestamp;
  }
  return last_time_;
}

RTMPMessageStream::RTMPMessageStream(uint16_t id) : messageStreamId(id) {}

RTMPMessageStream::~RTMPMessageStream() = default;

void RTMPMessageStream::SetStream(const std::string& app, const std::string& stream, LiveStreamInfoPtr info) {
  streamName = app + "/" + stream;
  SetStream(std::move(info));
}

void RTMPMessageStream::SetStream(LiveStreamInfoPtr info) {
  streamInfo = std::move(info);
  live = dynamic_cast<LiveStreamInfo*>(streamInfo.get());
}

bool RTMPMessageStream::IsStreamStopped() const { return live != nullptr && live->IsStopped(); }

LiveStreamInfo* RTMPMessageStream::Target() {
  if (live == nullptr) {
    // Media before a publish: the encoder's mistake.
    LogWarning("stream not yet registered or unregistered(%s)", streamName.c_str());
    return nullptr;
  }
  if (live->IsStopped()) {
    // Taken over or stopped: the connection's end says so.
    LogVerbose("stream not yet registered or unregistered(%s)", streamName.c_str());
    return nullptr;
  }
  return live;
}

bool RTMPMessageStream::Hold(int32_t kind, const uint8_t* body, uint32_t length, uint32_t timestamp) {
  if (heldBytes + length > kMaxHeldBytes) {
    LogWarning("too many messages held for %s (%zu bytes)", streamName.c_str(), heldBytes);
    return false;
  }
  auto message = std::make_shared<RTMPMessage>();
  message->kind = kind;
  message->bytes.assign(reinterpret_cast<const char*>(body), length);
  message->timestamp = kind == kRtmpMessageData ? 0 : timestamp;
  heldBytes += length;
  heldMessages.push_back(std::move(message));
  return true;
}

bool RTMPMessageStream::FlushQueued() {
  holding = false;
  while (heldFront < heldMessages.size()) {
    const std::shared_ptr<RTMPMessage> message = heldMessages[heldFront];
    const auto* bytes = reinterpret_cast<const uint8_t*>(message->bytes.data());
    const auto size = static_cast<uint32_t>(message->bytes.size());
    bool ok = true;
    switch (message->kind) {
      case kRtmpMessageData: ok = OnDataMessage(bytes, size); break;
      case kRtmpMessageVideo: ok = OnVideoMessage(bytes, size, message->timestamp); break;
      default: ok = OnAudioMessage(bytes, size, message->timestamp); break;
    }
    if (!ok) return false;
    heldBytes -= size;
    heldMessages[heldFront++].reset();
  }
  heldMessages.clear();
  heldFront = 0;
  return true;
}

void RTMPMessageStream::DropQueued() {
  holding = false;
  heldMessages.clear();
  heldFront = 0;
  heldBytes = 0;
}

bool RTMPMessageStream::OnAudioMessage(const uint8_t* b, uint32_t n, uint32_t t) {
  if (n == 0) {
    LogWarning("[AM] wrong message size %d", static_cast<int>(n));
    return false;
  }
  const uint8_t format = b[0] >> 4;
  if (format != kSoundMp3 && format != kSoundAac && format != kSoundSpeex) {
    LogWarning("[AM] format not supported %d", format);
    return false;
  }
  if (holding) return Hold(kRtmpMessageAudio, b, n, t);
  LiveStreamInfo* info = Target();
  if (info == nullptr) return false;
  if (audioFormat == 255) {
    audioFormat = format;
    if (format == kSoundMp3) {
      uint32_t rate = 48000;
      if (!MpegAudioGetSampleRate(b + 1, n - 1, rate)) rate = 48000;
      info->SetAudioMp3(rate, kTimescale);
    } else if (format == kSoundSpeex) {
      info->SetAudioSpeex(kTimescale);
    }
  }
  if (format != audioFormat) {
    LogWarning("[AM] sound format changed %d->%d", audioFormat, format);
    return false;
  }
  if (format == kSoundAac) {
    if (n < 2) {
      LogWarning("[AM] wrong message size %d", static_cast<int>(n));
      return false;
    }
    const uint8_t packet = b[1];
    if (!aacHeaderSeen && packet != 0) {
      LogWarning("[AM] aac data MUST follow aac sequence header");
      return false;
    }
    if (packet == 0) {
      if (n == 2) return true;
      aacHeaderSeen = true;
      if (n < 4) {
        LogWarning("[AM] wrong message size %d", static_cast<int>(n));
        return false;
      }
      return info->SetAudioAac(b + 2, n - 2, kTimescale);
    }
    return info->PushAudio(b + 2, n - 2, Time(t));
  }
  if (format == kSoundSpeex) return info->PushAudioSpeex(b, n, Time(t));
  return info->PushAudio(b + 1, n - 1, Time(t));
}

bool RTMPMessageStream::OnEnhancedVideo(const uint8_t* b, uint32_t n, uint32_t t) {
  const uint8_t frame_type = (b[0] >> 4) & 7;
  if (frame_type == 5) return true;
  const uint8_t packet = b[0] & 15;
  if (packet == 2 || packet == 4) return true;
  if (n <= 5) {
    LogWarning("[VM] wrong message size %d", static_cast<int>(n));
    return false;
  }
  const uint8_t* fourcc = b + 1;
  if (IsFourCc(fourcc, "hvc1")) {
    if (holding) return Hold(kRtmpMessageVideo, b, n, t);
    LiveStreamInfo* info = Target();
    if (info == nullptr) return false;
    if (packet == 0) {
      NalUnitList vps;
      NalUnitList sps;
      NalUnitList pps;
      if (!ParseHvcCParameterSets(b + 5, n - 5, vps, sps, pps)) return false;
      if (!info->SetVideoHevc(vps, sps, pps, kTimescale)) return false;
      videoCodec = kCodecHevc;
      return true;
    }
    if (videoCodec != kCodecHevc) return true;
    if (packet == 1) {
      if (n <= 8) {
        LogWarning("[VM] wrong message size %d", static_cast<int>(n));
        return false;
      }
      const uint32_t offset = ReadUInt24BE(b + 5);
      if (offset > 0x7FFFFF) return false;
      return info->PushVideoHevc(b + 8, n - 8, Time(t), offset, frame_type);
    }
    if (packet == 3) return info->PushVideoHevc(b + 5, n - 5, Time(t), 0, frame_type);
    return true;
  }
  if (IsFourCc(fourcc, "av01")) {
    if (holding) return Hold(kRtmpMessageVideo, b, n, t);
    LiveStreamInfo* info = Target();
    if (info == nullptr) return false;
    if (packet == 0) {
      if (!info->SetVideoAv1(b + 5, n - 5, kTimescale)) return false;
      videoCodec = kCodecAv1;
      return true;
    }
    if (videoCodec != kCodecAv1) return true;
    if (packet == 1) return info->PushVideoAv1(b + 5, n - 5, Time(t), frame_type);
    return true;
  }
  char code[5] = {};
  for (int i = 0; i < 4; ++i) code[i] = (fourcc[i] >= 0x20 && fourcc[i] < 0x7F) ? static_cast<char>(fourcc[i]) : '?';
  LogWarning("[VM] unsupported codec %s.", code);
  return false;
}

bool RTMPMessageStream::OnVideoMessage(const uint8_t* b, uint32_t n, uint32_t t) {
  if (n == 0) {
    LogWarning("[VM] wrong message size %d", static_cast<int>(n));
    return false;
  }
  const uint8_t nibble = b[0] >> 4;
  if ((nibble & 8) != 0) return OnEnhancedVideo(b, n, t);
  const uint8_t codec = b[0] & 15;
  if (codec != kCodecAvc && codec != kCodecVp6 && codec != kCodecHevc) {
    LogWarning("[VM] wrong codec %d.", codec);
    return false;
  }
  if (holding) return Hold(kRtmpMessageVideo, b, n, t);
  LiveStreamInfo* info = Target();
  if (info == nullptr) return false;
  if (videoCodec == 255) {
    videoCodec = codec;
    if (codec == kCodecVp6) info->SetVideoVp6(kTimescale);
  }
  if (codec != videoCodec) {
    LogWarning("[VM] video codec changed %d->%d", videoCodec, codec);
    return false;
  }
  if (nibble == 5) return true;
  if (n < 2) {
    LogWarning("[VM] wrong message size %d", static_cast<int>(n));
    return false;
  }
  if (codec == kCodecVp6) return info->PushVideoVp6(b + 1, n - 1, Time(t), nibble);
  const uint8_t packet = b[1];
  if (packet > 2) {
    LogWarning("[VM] avc packet type not supported %d", packet);
    return false;
  }
  if (n < 5) {
    LogWarning("[VM] wrong message size %d", static_cast<int>(n));
    return false;
  }
  const uint32_t offset = CompositionOffset(b + 2);
  if (!videoHeaderSeen && packet != 0) {
    LogWarning("[VM] AVC SEQUENCE header is required first for '%s'", streamName.c_str());
    return true;
  }
  if (packet == 0) {
    videoHeaderSeen = true;
    if (codec == kCodecAvc) {
      if (!info->SetVideoAvc(b + 5, n - 5, kTimescale)) {
        LogWarning("[VM] set_video_codec_avc");
        return false;
      }
      return true;
    }
    NalUnitList vps;
    NalUnitList sps;
    NalUnitList pps;
    if (!ParseHvcCParameterSets(b + 5, n - 5, vps, sps, pps)) {
      LogWarning("[VM] splitHEVCDecoderConfigurationRecord");
      return false;
    }
    if (!info->SetVideoHevc(vps, sps, pps, kTimescale)) {
      LogWarning("[VM] set_video_codec_hevc");
      return false;
    }
    return true;
  }
  if (packet == 2) return true;
  if (codec == kCodecAvc) return info->PushVideoAvc(b + 5, n - 5, Time(t), offset, nibble);
  return info->PushVideoHevc(b + 5, n - 5, Time(t), offset, nibble);
}

bool RTMPMessageStream::OnDataMessage(const uint8_t* b, uint32_t n) {
  if (holding) return Hold(kRtmpMessageData, b, n, 0);
  size_t position = 0;
  std::string handler;
  if (!rtmp_read_string(b, n, position, handler)) {
    LogWarning("was not able to process setDataFrame(%s)", streamName.c_str());
    return true;
  }
  if (strcasecmp(handler.c_str(), "@setDataFrame") == 0) {
    const size_t metadata_start = position;
    std::string name;
    if (!rtmp_read_string(b, n, position, name)) return true;
    if (strcasecmp(name.c_str(), "onMetaData") != 0) {
      LogWarning("was not able to process setDataFrame(%s). expect onMetaData but got %s", streamName.c_str(),
               name.c_str());
      return true;
    }
    LiveStreamInfo* info = Target();
    if (info == nullptr) return false;
    info->SetIcecastMetadata(b + metadata_start, static_cast<uint32_t>(n - metadata_start));
    return ParseMetadata(*info, b, n, position);
  }
  if (strcasecmp(handler.c_str(), "onHeaderData") == 0) {
    LiveStreamInfo* info = Target();
    if (info == nullptr) return false;
    info->SetIcecastMetadata(b, n);
    info->SetResolutionAndBitrates(0, 0, 0, 32000);
    return true;
  }
  if (strcasecmp(handler.c_str(), "onMetaData") == 0) {
    LiveStreamInfo* info = Target();
    if (info == nullptr) return false;
    info->SetIcecastMetadata(b, n);
    return ParseMetadata(*info, b, n, position);
  }
  return true;
}

bool RTMPMessageStream::ParseMetadata(LiveStreamInfo& info, const uint8_t* b, uint32_t n, size_t position) {
  double width = 0;
  double height = 0;
  double video_rate = 0;
  double audio_rate = 0;
  const char* name_of_stream = streamName.c_str();
  id3Tag.ClearArtworkUrls();
  uint32_t count = 0;
  bool readable = rtmp_read_object_start(b, n, position) || rtmp_read_ecma_array_start(b, n, position, count);
  if (!readable) LogWarning("cannot process metadata. unsupported type(%s)", name_of_stream);
  while (readable) {
    std::string name;
    bool end = false;
    if (!rtmp_read_property_name(b, n, position, name, end)) {
      LogWarning("cannot process AMF object(%s)", name_of_stream);
      break;
    }
    if (end) break;
    // Numbers read into the tag setters.
    struct NumberRow {
      const char* name;
      double* target;
      bool text_allowed;
      void (Id3Tag::*setter)(double);
    };
    const NumberRow numbers[] = {
        {"width", &width, false, nullptr},
        {"height", &height, false, nullptr},
        {"videodatarate", &video_rate, true, nullptr},
        {"audiodatarate", &audio_rate, true, &Id3Tag::SetAudioDataRate},
        {"audiosamplerate", nullptr, true, &Id3Tag::SetAudioSampleRate},
        {"audiochannels", nullptr, false, &Id3Tag::SetAudioChannels},
    };
    struct TextRow {
      const char* name;
      void (Id3Tag::*setter)(const std::string&);
    };
    const TextRow texts[] = {
        {"audiodevice", &Id3Tag::SetAudioDevice},   {"encoder", &Id3Tag::SetEncoder},
        {"name", &Id3Tag::SetStationName},          {"description", &Id3Tag::SetStationOwner},
        {"artist", &Id3Tag::SetArtist},             {"title", &Id3Tag::SetTitle},
        {"url", &Id3Tag::SetArtworkUrl640},         {"url2", &Id3Tag::SetArtworkUrl1280},
        {"url3", &Id3Tag::SetArtworkUrl1920},       {"website", &Id3Tag::SetWebsite},
        {"createdby", &Id3Tag::SetCreatedBy},       {"creationdate", &Id3Tag::SetCreationDate},
    };
    bool handled = false;
    bool failed = false;
    for (const NumberRow& row : numbers) {
      if (name != row.name) continue;
      handled = true;
      double value = 0;
      const bool ok = row.text_allowed ? rtmp_read_value(b, n, position, value) : rtmp_read_number(b, n, position, value);
      if (!ok) {
        LogWarning("cannot process AMF. get %s(%s)", row.name, name_of_stream);
        failed = true;
        break;
      }
      if (row.target != nullptr) *row.target = value;
      if (row.setter != nullptr) (id3Tag.*row.setter)(value);
      break;
    }
    if (!handled) {
      for (const TextRow& row : texts) {
        if (name != row.name) continue;
        handled = true;
        std::string value;
        if (!rtmp_read_string(b, n, position, value)) {
          LogWarning("cannot process AMF. get %s(%s)", row.name, name_of_stream);
          failed = true;
          break;
        }
        (id3Tag.*row.setter)(value);
        break;
      }
    }
    if (!handled && name == "audiocodecid") {
      handled = true;
      if (position < n && b[position] == kAmf0Number) {
        double value = 0;
        if (!rtmp_read_number(b, n, position, value)) {
          LogWarning("cannot process AMF. get audiocodecid number(%s)", name_of_stream);
          failed = true;
        } else {
          id3Tag.SetAudioCodecId(value);
        }
      } else if (position < n && b[position] == kAmf0String) {
        std::string value;
        if (!rtmp_read_string(b, n, position, value)) {
          LogWarning("cannot process AMF. get audiocodecid(%s)", name_of_stream);
          failed = true;
        } else if (value == "mp4a" || value == "aac") {
          id3Tag.SetAudioCodecId(kSoundAac);
        } else if (value == ".mp3") {
          id3Tag.SetAudioCodecId(kSoundMp3);
        }
      } else {
        handled = false;
      }
    }
    if (failed) break;
    if (!handled && !rtmp_skip_value(b, n, position)) {
      LogWarning("cannot process AMF. cannot skip %s(%s)", name.c_str(), name_of_stream);
      break;
    }
  }
  if (!info.SetId3Metadata(id3Tag)) {
    LogWarning("cannot fill id3 audio info(%s)", name_of_stream);
    return false;
  }
  video_rate = DataRate(video_rate);
  audio_rate = DataRate(audio_rate);
  if ((width == 0 || height == 0) && video_rate == 0) {
    info.SetResolutionAndBitrates(0, 0, 0, audio_rate * 1000);
  } else {
    info.SetResolutionAndBitrates(PictureSide(width), PictureSide(height), video_rate * 1000, audio_rate * 1000);
  }
  return true;
}

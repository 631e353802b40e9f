// fuzz-links: tarvex_live
// The media path of a publish into the live packager: codec configurations
// and frames, as an RTMP publisher's FLV tags carry them, through the codec
// setters and frame entries into HLS (MPEG-TS and fMP4) and DASH chunks;
// and the side data a source sends with them (onMetaData titles, raw ICY
// blocks, SCTE-35 sections, DVB subtitles and KLV) into the Icecast and
// continuous MPEG-TS outputs.
// Input: one byte of outputs (bit 0 HLS MPEG-TS, bit 1 HLS fMP4, bit 2
// DASH, bit 3 Icecast and continuous MPEG-TS; none set means the first
// three), then records of
//   kind (1) | timestamp ms (4, big-endian) | composition ms (3) | length (2) | bytes
// cut short at the end of the input. Kind bit 7 marks a key frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "core/live/live_stream_settings.h"
#include "formats/audio_frames.h"
#include "formats/hevc_config.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/nal_unit_buffer.h"
#include "live/live_stream_info.h"

namespace {

enum Kind : uint8_t {
  kAvcConfig = 0,
  kAvcFrame = 1,
  kAacConfig = 2,
  kAudioFrame = 3,  // AAC or MP3, as the last audio setter chose
  kHevcConfig = 4,
  kHevcFrame = 5,
  kAc3Frame = 6,
  kEac3Frame = 7,
  kMp3Config = 8,
  kAv1Config = 9,
  kAv1Frame = 10,
  kTitle = 11,       // an AMF0 onMetaData body
  kIcyBlock = 12,    // a raw ICY metadata block
  kScte35 = 13,      // a splice_info_section
  kSubtitle = 14,    // descriptor length (1), descriptor, PES payload
  kKlv = 15,         // stream id (1), payload
  kKinds = 16,
};

constexpr uint32_t kTimescale = 1000;

void Feed(LiveStreamInfo& stream, uint8_t kind_byte, uint64_t timestamp, uint32_t composition, const uint8_t* data,
          uint32_t size) {
  const uint8_t key = (kind_byte & 0x80) ? 1 : 2;
  switch ((kind_byte & 0x7F) % kKinds) {
    case kAvcConfig:
      stream.SetVideoAvc(data, size, kTimescale);
      break;
    case kAvcFrame:
      stream.PushVideoAvc(data, size, timestamp, composition, key);
      break;
    case kAacConfig:
      stream.SetAudioAac(data, size, kTimescale);
      break;
    case kAudioFrame:
      stream.PushAudio(data, size, timestamp);
      break;
    case kHevcConfig: {
      NalUnitList vps, sps, pps;
      if (ParseHvcCParameterSets(data, size, vps, sps, pps)) stream.SetVideoHevc(vps, sps, pps, kTimescale);
      break;
    }
    case kHevcFrame:
      stream.PushVideoHevc(data, size, timestamp, composition, key);
      break;
    case kAc3Frame: {
      uint32_t rate = 0, frame_size = 0;
      uint8_t channels = 0;
      if (Ac3ParseSyncFrame(data, size, rate, frame_size) && Ac3GetChannelCode(data, size, channels)) {
        stream.SetAudioAc3(rate, channels, kTimescale);
      }
      stream.PushAudioAc3(data, size, timestamp, key);
      break;
    }
    case kEac3Frame: {
      Eac3FrameInfo info;
      uint32_t frame_size = 0;
      if (Eac3ParseSyncFrame(info, data, size, frame_size, false)) {
        stream.SetAudioEac3(info.sample_rate, info.channel_code, kTimescale);
      }
      stream.PushAudioEac3(data, size, timestamp, key);
      break;
    }
    case kMp3Config: {
      uint32_t rate = 44100;
      MpegAudioGetSampleRate(data, size, rate);
      stream.SetAudioMp3(rate, kTimescale);
      break;
    }
    case kAv1Config:
      stream.SetVideoAv1(data, size, kTimescale);
      break;
    case kAv1Frame:
      stream.PushVideoAv1(data, size, timestamp, key);
      break;
    case kTitle:
      stream.SetIcecastMetadata(data, size);
      break;
    case kIcyBlock:
      stream.SetIcyMetadata(data, size);
      break;
    case kScte35:
      stream.ProcessScte35Section(data, size);
      break;
    case kSubtitle: {
      if (size < 1 || data[0] > size - 1) break;
      auto descriptor = std::make_shared<Mpeg2tsDescriptor>(data + 1, data[0]);
      stream.OnDvbSubtitle(descriptor, data + 1 + data[0], size - 1 - data[0], timestamp * 90,
                           timestamp * 90 - composition % 90);
      break;
    }
    case kKlv:
      if (size >= 1) stream.OnKlv(data[0], data + 1, size - 1, timestamp * 90 + composition, timestamp * 90);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t protocols = 0;
  if (data[0] & 1) protocols |= LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsMpegts;
  if (data[0] & 2) protocols |= LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsFmp4;
  if (data[0] & 4) protocols |= LiveProtocolFlags::kDash;
  if (data[0] & 8) protocols |= LiveProtocolFlags::kIcecast | LiveProtocolFlags::kMpeg2ts;
  if ((protocols & ~(LiveProtocolFlags::kIcecast | LiveProtocolFlags::kMpeg2ts)) == 0) {
    protocols |= LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsMpegts | LiveProtocolFlags::kDash;
  }
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = "fuzz";
  params.protocols = protocols;
  params.chunk_duration = 1;
  params.icecast_metadata = true;
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  if (!stream) return 0;

  size_t offset = 1;
  while (size - offset >= 10) {
    const uint8_t* header = data + offset;
    const uint8_t kind = header[0];
    const uint64_t timestamp = (uint64_t{header[1]} << 24) | (uint64_t{header[2]} << 16) |
                               (uint64_t{header[3]} << 8) | header[4];
    const uint32_t composition = (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) | header[7];
    size_t length = (size_t{header[8]} << 8) | header[9];
    offset += 10;
    if (length > size - offset) length = size - offset;
    // Each frame in a buffer of its own size, so reads past it are caught.
    std::vector<uint8_t> frame(data + offset, data + offset + length);
    Feed(*stream, kind, timestamp, composition, frame.data(), static_cast<uint32_t>(frame.size()));
    offset += length;
  }

  // What players are then served.
  LiveStreamDescription description;
  stream->GetStreamDescription(description);
  std::vector<uint8_t> init;
  stream->GetDashVideoInitSegment(init);
  stream->GetDashAudioInitSegment(init);
  stream->Lock();
  std::ostringstream out;
  uint64_t first_sequence = 0;
  stream->WriteHlsChunklist(out, first_sequence, false);
  stream->WriteFmp4VideoChunklist(out, "");
  stream->WriteFmp4AudioChunklist(out, "");
  stream->Unlock();
  return 0;
}

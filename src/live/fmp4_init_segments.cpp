#include "live/fmp4_init_segments.h"

#include <limits>
#include <vector>

#include "drm/drm_manager.h"
#include "formats/hevc_config.h"
#include "formats/isobmff_init.h"

using Dash::ISOBMFF::FourCC;
using Dash::ISOBMFF::InitSegmentProtection;
using Dash::ISOBMFF::InitSegmentTrack;
using Dash::ISOBMFF::TrackKind;

namespace {

uint32_t ToU32(uint64_t size) {
  return size > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(size);
}

InitSegmentTrack AudioTrack(uint32_t timescale, uint32_t codec, const uint8_t* config, uint32_t config_size,
                            uint32_t sample_rate, uint8_t channel_code) {
  InitSegmentTrack track;
  track.kind = TrackKind::Audio;
  track.timescale = timescale;
  track.format = codec;
  track.sample_rate = sample_rate;
  track.channel_code = channel_code;
  if (config != nullptr && config_size > 0) {
    track.config = config;
    track.config_length = config_size;
  }
  return track;
}

// Video codecs other than the three the outputs know are written as avc1.
uint32_t VideoFormat(uint32_t codec) {
  return codec == FourCC("hvc1") || codec == FourCC("av01") ? codec : FourCC("avc1");
}

InitSegmentTrack VideoTrack(uint32_t timescale, uint16_t width, uint16_t height, const uint8_t* config,
                            uint32_t config_size, uint32_t codec, const uint8_t* matrix) {
  InitSegmentTrack track;
  track.kind = TrackKind::Video;
  track.timescale = timescale;
  track.format = VideoFormat(codec);
  track.width = width;
  track.height = height;
  track.config = config;
  track.config_length = config == nullptr ? 0 : config_size;
  track.matrix = matrix;
  return track;
}

InitSegmentProtection Protection(const CencInitParams& params, bool video) {
  InitSegmentProtection protection;
  protection.scheme = params.scheme;
  protection.pattern = video && params.scheme == Dash::ISOBMFF::kSchemeCbcs;
  if (params.key_id.size() >= 16) protection.key_id = params.key_id.data();
  if (params.constant_iv.size() >= 16) protection.constant_iv = params.constant_iv.data();
  if (!params.pssh.empty()) {
    protection.pssh = params.pssh.data();
    protection.pssh_length = static_cast<uint32_t>(params.pssh.size());
  }
  return protection;
}

uint32_t Write(const InitSegmentTrack& track, uint8_t* out, uint32_t capacity) {
  if (out == nullptr) return 0;
  return Dash::ISOBMFF::WriteInitSegment(track, out, capacity);
}

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint32_t GetAudioInitSegmentSize(uint32_t codec, uint32_t config_size) {
  static const uint8_t kDummy[1] = {0};
  std::vector<uint8_t> config;
  // Only the length of the configuration matters for the size.
  InitSegmentTrack track = AudioTrack(1000, codec, config_size > 0 ? kDummy : nullptr, config_size, 48000, 4);
  return ToU32(Dash::ISOBMFF::GetInitSegmentSize(track));
}

uint32_t BuildAudioInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint32_t codec,
                               const uint8_t* config, uint32_t config_size, uint32_t sample_rate,
                               uint8_t channel_code) {
  return Write(AudioTrack(timescale, codec, config, config_size, sample_rate, channel_code), out, capacity);
}

uint32_t GetProtectedAudioInitSegmentSize(uint32_t codec, uint32_t config_size, const CencInitParams& params) {
  static const uint8_t kDummy[1] = {0};
  InitSegmentTrack track = AudioTrack(1000, codec, config_size > 0 ? kDummy : nullptr, config_size, 48000, 4);
  const InitSegmentProtection protection = Protection(params, false);
  track.protection = &protection;
  return ToU32(Dash::ISOBMFF::GetInitSegmentSize(track));
}

uint32_t BuildProtectedAudioInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint32_t codec,
                                        const uint8_t* config, uint32_t config_size, const CencInitParams& params,
                                        uint32_t sample_rate, uint8_t channel_code) {
  InitSegmentTrack track = AudioTrack(timescale, codec, config, config_size, sample_rate, channel_code);
  const InitSegmentProtection protection = Protection(params, false);
  track.protection = &protection;
  return Write(track, out, capacity);
}

uint32_t GetVideoInitSegmentSize(uint32_t codec, uint32_t config_size, uint32_t edit_media_time) {
  static const uint8_t kDummy[1] = {0};
  InitSegmentTrack track = VideoTrack(1000, 0, 0, config_size > 0 ? kDummy : nullptr, config_size, codec, nullptr);
  track.edit_media_time = edit_media_time;
  return ToU32(Dash::ISOBMFF::GetInitSegmentSize(track));
}

uint32_t BuildVideoInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint16_t width, uint16_t height,
                               const uint8_t* config, uint32_t config_size, uint32_t codec,
                               const uint8_t* movie_matrix, const uint8_t* /*track_matrix*/,
                               uint32_t edit_media_time) {
  InitSegmentTrack track = VideoTrack(timescale, width, height, config, config_size, codec, movie_matrix);
  track.edit_media_time = edit_media_time;
  return Write(track, out, capacity);
}

uint32_t GetProtectedVideoInitSegmentSize(uint32_t codec, uint32_t config_size, const CencInitParams& params,
                                          uint32_t edit_media_time) {
  static const uint8_t kDummy[1] = {0};
  InitSegmentTrack track = VideoTrack(1000, 0, 0, config_size > 0 ? kDummy : nullptr, config_size, codec, nullptr);
  track.edit_media_time = edit_media_time;
  const InitSegmentProtection protection = Protection(params, true);
  track.protection = &protection;
  return ToU32(Dash::ISOBMFF::GetInitSegmentSize(track));
}

uint32_t BuildProtectedVideoInitSegment(uint8_t* out, uint32_t capacity, uint32_t timescale, uint16_t width,
                                        uint16_t height, const uint8_t* config, uint32_t config_size,
                                        uint32_t codec, const CencInitParams& params, const uint8_t* movie_matrix,
                                        const uint8_t* /*track_matrix*/, uint32_t edit_media_time) {
  InitSegmentTrack track = VideoTrack(timescale, width, height, config, config_size, codec, movie_matrix);
  track.edit_media_time = edit_media_time;
  const InitSegmentProtection protection = Protection(params, true);
  track.protection = &protection;
  return Write(track, out, capacity);
}

uint32_t GetSingleFrameMp4Size(uint32_t codec, uint32_t config_size, uint32_t frame_size) {
  static const uint8_t kDummy[1] = {0};
  return ToU32(Dash::ISOBMFF::GetOneSampleMp4Size(
      VideoTrack(1000, 0, 0, config_size > 0 ? kDummy : nullptr, config_size,
                 codec == FourCC("hvc1") ? codec : FourCC("avc1"), nullptr),
      frame_size));
}

uint32_t BuildSingleFrameMp4(uint8_t* out, uint32_t capacity, uint32_t timescale, uint16_t width, uint16_t height,
                             const uint8_t* config, uint32_t config_size, uint32_t codec, const uint8_t* frame,
                             uint32_t frame_size) {
  if (out == nullptr || (frame == nullptr && frame_size > 0)) return 0;
  const InitSegmentTrack track = VideoTrack(timescale, width, height, config, config_size,
                                            codec == FourCC("hvc1") ? codec : FourCC("avc1"), nullptr);
  return Dash::ISOBMFF::WriteOneSampleMp4(track, frame, frame_size, out, capacity);
}

std::shared_ptr<const AvcSyntaxParser> BuildAvcSyntaxParser(const uint8_t* record, uint32_t size) {
  if (record == nullptr || size < 7) return nullptr;
  auto parser = std::make_shared<AvcSyntaxParser>();
  uint64_t pos = 6;
  uint32_t stored = 0;
  // Each list: a count, then 16-bit lengths and the units. The parser reads
  // a PPS against its SPS, so the SPS list comes first as in the record.
  auto read_list = [&](uint32_t count, bool sps) {
    for (uint32_t i = 0; i < count; ++i) {
      if (pos + 2 > size) return false;
      const uint32_t length = ReadU16(record + pos);
      pos += 2;
      if (pos + length > size) return false;
      NalUnit nalu;
      if (length > 0 && nalu.Parse(NalUnitCodec::H264, record + pos, length)) {
        int32_t id = -1;
        const SyntaxParseStatus status =
            sps ? parser->ReadSeqParameterSet(nalu, &id) : parser->ReadPicParameterSet(nalu, &id);
        if (status == SyntaxParseStatus::Ok) ++stored;
      }
      pos += length;
    }
    return true;
  };
  if (read_list(record[5] & 0x1F, true) && pos < size) {
    const uint32_t pps_count = record[pos++];
    read_list(pps_count, false);
  }
  if (stored == 0) return nullptr;
  return parser;
}

std::shared_ptr<const HevcSyntaxParser> BuildHevcSyntaxParser(const uint8_t* record, uint32_t size) {
  std::vector<NalUnitView> vps, sps, pps;
  // A record cut short keeps the units read before the cut.
  ParseHvcC(record, size, vps, sps, pps);
  auto parser = std::make_shared<HevcSyntaxParser>();
  uint32_t stored = 0;
  // Every SPS, then every PPS (a PPS is kept without its SPS, but slices
  // need both); the parser has no VPS reader and needs none.
  auto read = [&](const std::vector<NalUnitView>& units, bool is_sps) {
    for (const NalUnitView& v : units) {
      NalUnit nalu;
      if (!nalu.Parse(NalUnitCodec::H265, v.data, v.size)) continue;
      int32_t id = -1;
      const SyntaxParseStatus status =
          is_sps ? parser->ReadSeqParameterSet(nalu, &id) : parser->ReadPicParameterSet(nalu, &id);
      if (status == SyntaxParseStatus::Ok) ++stored;
    }
  };
  read(sps, true);
  read(pps, false);
  if (stored == 0) return nullptr;
  return parser;
}

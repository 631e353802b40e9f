// Codec headers of the DVR TS chunks, read from the period's init segment,
// and the small helpers every chunk maker shares.
#include <cstring>
#include <vector>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "formats/hevc_config.h"
#include "formats/mp4_box_header.h"
#include "formats/mpeg2ts_mux.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/mp4_loader.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

bool VideoSegmentRef::IsValid() const {
  return segment_data != nullptr && segment_size != 0 && init_data != nullptr && init_size != 0;
}

bool AudioSegmentRef::IsValid() const {
  if (segment_data == nullptr || segment_size == 0) return false;
  const bool has_init = init_data != nullptr && init_size != 0;
  const bool no_init = init_data == nullptr && init_size == 0;
  return codec == kAudioSegmentAac ? has_init : no_init;
}

bool MakeAvcTsHeader(const VideoSegmentRef& video, uint8_t* buffer, uint32_t length, uint32_t& position) {
  try {
    MP4Loader loader;
    loader.LoadInit(MemoryMP4Source(video.init_data, video.init_size));
    const auto* trak = loader.GetMoov().FirstVideoTrak();
    if (trak == nullptr) {
      LogError("cannot load video_init_segment(video trak doesn't exist)");
      return false;
    }
    const MP4Stsd& stsd = trak->Stsd();
    for (int table = 0; table < 2; ++table) {
      const uint8_t count = table == 0 ? stsd.GetSpsCount() : stsd.GetPpsCount();
      const AvcParameterSet* list = table == 0 ? stsd.GetSpsList() : stsd.GetPpsList();
      for (uint8_t i = 0; i < count && list != nullptr; ++i) {
        const AvcParameterSet& unit = list[i];
        // Every write must end strictly before the buffer's end: the
        // buffer's last byte stays free.
        if (uint64_t(position) + unit.length + 4 >= length) {
          LogError("cannot load video_init_segment(avc header too long)");
          return false;
        }
        if (unit.length > 0) std::memcpy(buffer + position, unit.data, unit.length);
        position += unit.length;
        std::memcpy(buffer + position, kStartCode, 4);
        position += 4;
      }
    }
    return true;
  } catch (const BaseMP4LoaderException&) {
    LogError("cannot load video_init_segment");
    return false;
  }
}

bool MakeHevcTsHeader(const VideoSegmentRef& video, SocketBuffer& header) {
  try {
    MP4Loader loader;
    loader.LoadInit(MemoryMP4Source(video.init_data, video.init_size));
    const auto* trak = loader.GetMoov().FirstVideoTrak();
    if (trak == nullptr) {
      LogError("cannot load video_hevc_init_segment(video trak doesn't exist)");
      return false;
    }
    const uint8_t* record = nullptr;
    uint32_t record_length = 0;
    trak->Stsd().GetHevcConfig(record, record_length);
    std::vector<NalUnitView> vps, sps, pps;
    if (record == nullptr || !ParseHvcC(record, record_length, vps, sps, pps)) {
      LogError("failed to split hevc_decoder_record");
      return false;
    }
    for (const auto* list : {&vps, &sps, &pps}) {
      for (const NalUnitView& unit : *list) {
        if (!header.Append(kStartCode, 4) || !header.Append(unit.data, unit.size)) {
          LogError("[VM] cannot allocate memory for mpeg2ts_hevc_header");
          return false;
        }
      }
    }
    if (!header.Append(kStartCode, 4)) {
      LogError("[VM] cannot allocate memory for mpeg2ts_hevc_header");
      return false;
    }
    return true;
  } catch (const BaseMP4LoaderException&) {
    LogError("cannot load video_init_segment");
    return false;
  }
}

bool ReadAacAdtsParameters(const AudioSegmentRef& audio, uint8_t& object_type, uint8_t& frequency_index,
                           uint8_t& channel_configuration) {
  try {
    MP4Loader loader;
    loader.LoadInit(MemoryMP4Source(audio.init_data, audio.init_size));
    const auto* trak = loader.GetMoov().FirstAudioTrak();
    if (trak == nullptr) {
      LogError("cannot load audio_init_segment(audio trak doesn't exist)");
      return false;
    }
    const CodecInfo info = trak->Stsd().GetCodecInfo();
    if (info.length < 2) {
      LogError("[AM] wrong codec_info_size %d", static_cast<int>(info.length));
      return false;
    }
    const uint8_t b0 = info.data[0];
    const uint8_t b1 = info.data[1];
    object_type = b0 >> 3;
    // An SBR stream is announced by its AAC-LC core: players without SBR
    // still decode it, at half the rate.
    if (object_type == 5) object_type = 2;
    frequency_index = uint8_t(((b0 & 7) << 1) | (b1 >> 7));
    if (frequency_index == 15) {
      // An explicit rate cannot be written into an ADTS header.
      LogError("[AM] wrong samplingFrequencyIndex %d", 15);
      return false;
    }
    channel_configuration = (b1 >> 3) & 0x0F;
    return true;
  } catch (const BaseMP4LoaderException&) {
    LogError("cannot load audio_init_segment");
    return false;
  }
}

void WriteDvrAdtsHeader(uint8_t* out, uint8_t object_type, uint8_t frequency_index, uint8_t channel_configuration,
                        uint32_t frame_length) {
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] =
      uint8_t((((object_type - 1) & 3) << 6) | ((frequency_index & 0x0F) << 2) | ((channel_configuration & 7) >> 2));
  out[3] = uint8_t(((channel_configuration & 3) << 6) | ((frame_length >> 11) & 3));
  out[4] = uint8_t((frame_length >> 3) & 0xFF);
  out[5] = uint8_t(((frame_length & 7) << 5) | 0x1F);
  out[6] = 0xFC;
}

int CompareToVideoWindow(uint64_t time, uint32_t timescale, uint64_t first, uint64_t last, uint32_t video_timescale) {
  if (timescale == video_timescale) {
    if (time < first) return -1;
    if (time > last) return 1;
    return 0;
  }
  const int64_t t = static_cast<int64_t>(Mpeg2tsMux::ToTicks90k(time, timescale));
  const int64_t a = static_cast<int64_t>(Mpeg2tsMux::ToTicks90k(first, video_timescale));
  const int64_t b = static_cast<int64_t>(Mpeg2tsMux::ToTicks90k(last, video_timescale));
  if (t < a) return -1;
  if (t > b) return 1;
  return 0;
}

namespace {

// Calls test(header byte) for every NAL unit of a length-prefixed unit until
// it answers true; false when none does or a length runs past the unit.
template <class Test>
bool AnyNalUnit(const uint8_t* data, uint32_t size, Test test) {
  if (data == nullptr) return false;
  uint32_t position = 0;
  while (uint64_t(position) + 4 < size) {
    const uint32_t length = (uint32_t(data[position]) << 24) | (uint32_t(data[position + 1]) << 16) |
                            (uint32_t(data[position + 2]) << 8) | data[position + 3];
    position += 4;
    if (length > size - position) return false;
    // A zero-length unit has no header byte of its own; the byte at the
    // position belongs to the next length.
    if (length > 0 && test(data[position])) return true;
    position += length;
  }
  return false;
}

}  // namespace

bool IsAvcIdrSample(const uint8_t* data, uint32_t size) {
  return AnyNalUnit(data, size, [](uint8_t header) { return (header & 0x60) != 0 && (header & 0x1F) == 5; });
}

bool IsHevcIrapSample(const uint8_t* data, uint32_t size) {
  return AnyNalUnit(data, size, [](uint8_t header) {
    const uint8_t type = (header & 0x7F) >> 1;
    return type >= 16 && type <= 21;
  });
}

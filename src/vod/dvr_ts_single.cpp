// DVR chunks of periods with one kind of track: video-only MPEG-TS (with the
// stored DVB subtitles) and packed audio.
#include <cstring>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "formats/aac_frames.h"
#include "formats/id3_timestamp.h"
#include "formats/mp4_box_header.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/dvr_ts_chunks_impl.h"
#include "vod/mp4_loader.h"

namespace {

using namespace dvr_ts_detail;

bool MakeVideoOnlyChunk(const VideoVariant& variant, SocketBuffer& output, const VideoSegmentRef& video,
                        std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                        const std::vector<SubtitleSegmentRef>& subtitles) {
  if (!video.IsValid()) return false;
  CodecHeader header;
  // The video-only header keeps to one packet's worth.
  if (!header.Build(variant, video, kAvcTsHeaderSmall)) return false;
  SubtitlePass subtitle_pass;
  if (!subtitle_pass.Begin(subtitles, subtitling_descriptor)) return false;
  try {
    VideoPass video_pass;
    video_pass.Open(video);
    if (!WritePatPmtHead(output, variant.stream_type, 0, video.psi_continuity_counter, subtitling_descriptor.get())) {
      return false;
    }
    for (uint32_t k = 0; k < video_pass.run->sample_count; ++k) {
      uint32_t duration = 0, size = 0;
      if (!video_pass.WriteSample(output, variant, header, k, duration, size)) return false;
      if (k > 0 && !subtitle_pass.Interleave(output, MakeWindow(video_pass, k, duration))) return false;
      video_pass.offset += size;
      video_pass.decode_time += duration;
    }
    return true;
  } catch (const BaseMP4LoaderException&) {
    LogError("%s", variant.loader_message);
    return false;
  }
}

// The tag's time: AAC stored at millisecond timescale is aligned to whole
// 1024-sample frames, so that the time a player reads matches the frame grid
// of the audio it decodes.
uint64_t PackedAudioStart(const AudioSegmentRef& audio, uint64_t start, uint32_t timescale, uint8_t frequency_index) {
  if (audio.codec == kAudioSegmentAac && timescale == 1000) {
    const uint32_t rate = AacSamplingFrequency(frequency_index);
    if (rate != 0) {
      // In 128 bits: a hostile start time must not wrap into a small one.
      const unsigned __int128 frames = (static_cast<unsigned __int128>(start) + 1) * rate / (1000 * 1024);
      return static_cast<uint64_t>(frames * 92160000u / rate);
    }
  }
  return Mpeg2tsMux::ToTicks90k(start, timescale);
}

}  // namespace

bool MakeAvcTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                    std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                    const std::vector<SubtitleSegmentRef>& subtitles) {
  return MakeVideoOnlyChunk(kAvcVariant, output, video, std::move(subtitling_descriptor), subtitles);
}

bool MakeHevcTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                     std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                     const std::vector<SubtitleSegmentRef>& subtitles) {
  return MakeVideoOnlyChunk(kHevcVariant, output, video, std::move(subtitling_descriptor), subtitles);
}

bool MakeMpeg2VideoTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                           std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                           const std::vector<SubtitleSegmentRef>& subtitles) {
  return MakeVideoOnlyChunk(kMpeg2Variant, output, video, std::move(subtitling_descriptor), subtitles);
}

bool MakeFmp4PackedAudioChunk(SocketBuffer& output, const AudioSegmentRef& audio) {
  if (!audio.IsValid()) return false;
  const bool aac = audio.codec == kAudioSegmentAac;
  uint8_t object_type = 0, frequency_index = 0, channels = 0;
  if (aac && !ReadAacAdtsParameters(audio, object_type, frequency_index, channels)) return false;
  try {
    MP4Loader loader;
    loader.LoadSegment(MemoryMP4Source(audio.segment_data, audio.segment_size));
    const uint32_t timescale = loader.GetSidx().timescale;
    const uint64_t start = loader.GetSidx().earliest_presentation_time;
    uint64_t offset = loader.GetMdat().payload_offset;
    const bool has_id3 = audio.id3_size > 0 && audio.id3_data != nullptr;
    if (!output.Reserve((has_id3 ? audio.id3_size : 0) + kId3TimestampTagSize)) {
      LogError("cannot allocate buffer for chunk");
      return false;
    }
    uint8_t* head = output.Data();
    const uint32_t prefix = WriteId3TimestampTag(head);
    WriteId3TransportStreamTimestamp(head + prefix, PackedAudioStart(audio, start, timescale, frequency_index));
    output.SetSize(kId3TimestampTagSize);
    if (has_id3 && !output.Append(audio.id3_data, audio.id3_size)) {
      LogError("[AM] audio_buffer too small: failed to write id3 info");
      return false;
    }
    const Mp4SampleRun<MemoryMP4Source>& run = loader.GetMoof().traf.run;
    for (uint32_t i = 0; i < run.sample_count; ++i) {
      uint32_t duration = 0, size = 0, composition_offset = 0;
      run.GetEntry(i, duration, size, composition_offset);
      const uint8_t* bytes = SampleBytes(audio.segment_data, audio.segment_size, offset, size);
      if (aac) {
        if (uint64_t(size) + 7 > 8191) {
          LogError("[AM] cannot write mpeg2ts body");
          return false;
        }
        uint8_t adts[7];
        WriteDvrAdtsHeader(adts, object_type, frequency_index, channels, size + 7);
        if (!output.Append(adts, sizeof(adts))) {
          LogError("[AM] audio_buffer too small");
          return false;
        }
      }
      if (!output.Append(bytes, size)) {
        LogError("[AM] audio_buffer too small");
        return false;
      }
      offset += size;
    }
    return true;
  } catch (const BaseMP4LoaderException&) {
    LogError("cannot load audio_init_segment");
    return false;
  }
}

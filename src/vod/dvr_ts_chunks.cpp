// The DVR MPEG-TS chunk makers: one stored video segment, the audio segments
// overlapping it and the stored DVB subtitle packets become one
// self-contained transport stream chunk.
//
// Everything is written in place: samples are read where the caller mapped
// the segment and go straight into the output's storage, each PES after one
// reservation large enough that the writers never need to grow the buffer.
// Nothing is allocated per sample.
#include "vod/dvr_ts_chunks.h"

#include <cstring>
#include <optional>
#include <set>

#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "formats/dvb_subtitles_sample.h"
#include "formats/mp4_box_header.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "formats/video_headers.h"
#include "vod/dvr_ts_chunks_impl.h"
#include "vod/mp4_loader.h"

namespace dvr_ts_detail {

namespace {

const std::set<uint16_t> kNoKlvPids;

uint8_t AudioStreamTypeOf(uint32_t codec) {
  switch (codec) {
    case kAudioSegmentAac:
      return 0x0F;
    case kAudioSegmentMp3:
      return 0x04;
    case kAudioSegmentEac3:
      return 0x87;
    default:
      return 0x81;
  }
}

}  // namespace

const VideoVariant kAvcVariant{VideoCodec::kAvc, 0x1B, "cannot load avc_init_segment"};
const VideoVariant kHevcVariant{VideoCodec::kHevc, 0x24, "cannot load hevc_init_segment"};
const VideoVariant kMpeg2Variant{VideoCodec::kMpeg2, 0x02, "cannot load mpeg2video segment"};

int64_t CompositionOffset(const Mp4SampleRun<MemoryMP4Source>& run, uint32_t raw) {
  // A version 1 run stores signed offsets.
  return run.version == 1 ? int64_t(int32_t(raw)) : int64_t(raw);
}

const uint8_t* SampleBytes(const uint8_t* segment, uint64_t segment_size, uint64_t offset, uint32_t size) {
  // A damaged file may describe more bytes than it holds; treated as a
  // segment that does not parse.
  if (offset > segment_size || size > segment_size - offset) throw InvalidFileformatMP4LoaderException();
  return segment + offset;
}

bool CodecHeader::Build(const VideoVariant& variant, const VideoSegmentRef& video, uint32_t avc_length) {
  switch (variant.codec) {
    case VideoCodec::kAvc: {
      std::memcpy(avc, kAvcTsHeaderStart, sizeof(kAvcTsHeaderStart));
      std::memset(avc + sizeof(kAvcTsHeaderStart), 0, sizeof(avc) - sizeof(kAvcTsHeaderStart));
      uint32_t position = sizeof(kAvcTsHeaderStart);
      if (!MakeAvcTsHeader(video, avc, avc_length, position)) return false;
      data = avc;
      length = position;
      return true;
    }
    case VideoCodec::kHevc:
      hevc.emplace(kHevcTsHeaderMax, kHevcTsHeaderMax);
      if (!MakeHevcTsHeader(video, *hevc)) return false;
      data = hevc->Data();
      length = hevc->Size();
      return true;
    case VideoCodec::kMpeg2:
      data = nullptr;
      length = 0;
      return true;
  }
  return false;
}

bool WritePatPmtHead(SocketBuffer& output, uint8_t video_stream_type, uint8_t audio_stream_type, uint8_t psi_counter,
                     const Mpeg2tsDescriptor* subtitling_descriptor) {
  if (!output.Reserve(Mpeg2tsMux::kPatPmtSize)) {
    LogError("cannot allocate buffer for chunk");
    return false;
  }
  try {
    Mpeg2tsMux::WritePatPmt(video_stream_type, audio_stream_type, output.Data(), psi_counter, false,
                            subtitling_descriptor, kNoKlvPids, nullptr, nullptr);
  } catch (const BaseMPEG2TSException&) {
    // Only a stored subtitling descriptor too large for the PMT gets here.
    LogError("cannot write mpeg2ts pat/pmt for chunk");
    return false;
  }
  output.SetSize(Mpeg2tsMux::kPatPmtSize);
  return true;
}

void VideoPass::Open(const VideoSegmentRef& ref) {
  loader.LoadSegment(MemoryMP4Source(ref.segment_data, ref.segment_size));
  segment = ref.segment_data;
  segment_size = ref.segment_size;
  timescale = loader.GetSidx().timescale;
  start = loader.GetSidx().earliest_presentation_time;
  decode_time = start;
  offset = loader.GetMdat().payload_offset;
  counter = ref.video_continuity_counter;
  run = &loader.GetMoof().traf.run;
}

bool VideoPass::WriteSample(SocketBuffer& output, const VideoVariant& variant, const CodecHeader& header, uint32_t k,
                            uint32_t& duration, uint32_t& size) {
  uint32_t raw_offset = 0;
  duration = 0;
  size = 0;
  run->GetEntry(k, duration, size, raw_offset);
  const int64_t composition_offset = CompositionOffset(*run, raw_offset);
  const uint8_t* bytes = SampleBytes(segment, segment_size, offset, size);
  if (!output.Reserve(uint64_t(output.Size()) + 2 * (uint64_t(size) + header.length) + Mpeg2tsMux::kPacketSize)) {
    LogError("cannot allocate buffer for chunk");
    return false;
  }
  uint32_t position = output.Size();
  try {
    switch (variant.codec) {
      case VideoCodec::kAvc: {
        // The first sample opens the chunk: a player starts there, so it
        // gets the parameter sets whatever the slice type.
        const bool key = k == 0 || IsAvcIdrSample(bytes, size);
        Mpeg2tsMux::WriteAvcPes(output.Data(), output.Capacity(), position, bytes, size, counter, Mpeg2tsMux::kVideoPid,
                                key, decode_time, composition_offset, timescale, header.data, header.length);
        break;
      }
      case VideoCodec::kHevc: {
        const bool key = k == 0 || IsHevcIrapSample(bytes, size);
        Mpeg2tsMux::WriteHevcPes(output.Data(), output.Capacity(), position, bytes, size, counter,
                                 Mpeg2tsMux::kVideoPid, key, decode_time, composition_offset, timescale, header.data,
                                 header.length);
        break;
      }
      case VideoCodec::kMpeg2: {
        const bool key = k == 0 || IsMpeg2VideoKeyFrame(bytes, size);
        // MPEG-2 tracks are 90 kHz here, so the conversion changes nothing
        // for them; it keeps any other timescale right as well.
        const uint64_t dts = Mpeg2tsMux::ToTicks90k(decode_time, timescale);
        const uint64_t pts = Mpeg2tsMux::ToTicks90k(decode_time + static_cast<uint64_t>(composition_offset), timescale);
        Mpeg2tsMux::WritePes(output.Data(), output.Capacity(), position, bytes, size, counter, Mpeg2tsMux::kVideoPid,
                             true, key, true, pts, dts);
        break;
      }
    }
  } catch (const BaseMPEG2TSException&) {
    // Too small a room, a NAL length past its sample, or a sample with
    // nothing to write: a damaged sample fails the chunk rather than the
    // thread.
    LogError("[VM] cannot write mpeg2ts body");
    return false;
  }
  output.SetSize(position);
  return true;
}

bool SubtitlePass::Begin(const std::vector<SubtitleSegmentRef>& list, std::shared_ptr<Mpeg2tsDescriptor>& slot) {
  segments = &list;
  index = 0;
  packet = 0;
  if (list.empty()) return true;
  return DvbSubtitlesSample(list[0].data, list[0].size).GetSubtitlingDescriptor(slot);
}

bool SubtitlePass::Interleave(SocketBuffer& output, const Window& window) {
  while (index < segments->size()) {
    const SubtitleSegmentRef& ref = (*segments)[index];
    DvbSubtitlesSample sample(ref.data, ref.size);
    uint32_t count = 0;
    if (!sample.GetPacketCount(count)) return false;
    while (packet < count) {
      DvbSubtitlesPacket p;
      if (!sample.GetPacket(p, packet)) return false;
      const int r = window.Compare(p.time, 90000);
      if (r > 0) return true;
      if (r == 0) {
        // The stored packets are whole TS packets; anything else would
        // break the chunk's packet grid.
        if (p.size % Mpeg2tsMux::kPacketSize != 0) return false;
        if (!output.Append(p.data, p.size)) return false;
      }
      ++packet;
    }
    ++index;
    packet = 0;
  }
  return true;
}

int Window::Compare(uint64_t time, uint32_t time_scale) const {
  if (nothing_due) return 1;
  return CompareToVideoWindow(time, time_scale, first, last, timescale);
}

Window MakeWindow(const VideoPass& video, uint32_t k, uint32_t duration) {
  Window window;
  window.first = video.start;
  window.timescale = video.timescale;
  if (k + 1 == video.run->sample_count) {
    const uint64_t end = video.decode_time + duration;
    window.nothing_due = end == 0;
    window.last = end - 1;
  } else {
    window.last = video.decode_time;
  }
  return window;
}

}  // namespace dvr_ts_detail

namespace {

using namespace dvr_ts_detail;

// The audio side of a chunk: a cursor over the audio list with at most one
// loader, that of the current segment.
struct AudioPass {
  const std::vector<AudioSegmentRef>* segments = nullptr;
  size_t index = 0;
  bool done = false;
  std::optional<MP4Loader> loader;
  const Mp4SampleRun<MemoryMP4Source>* run = nullptr;
  const uint8_t* segment = nullptr;
  uint64_t segment_size = 0;
  uint32_t codec = kAudioSegmentAac;
  uint32_t timescale = 0;
  uint32_t sample = 0;
  uint64_t decode_time = 0;
  uint64_t offset = 0;
  uint8_t counter = 0;
  uint8_t object_type = 0, frequency_index = 0, channels = 0;

  // Loader exceptions pass to the caller.
  void Start(const AudioSegmentRef& ref) {
    counter = ref.audio_continuity_counter;
    codec = ref.codec;
    loader.reset();
    loader.emplace();
    loader->LoadSegment(MemoryMP4Source(ref.segment_data, ref.segment_size));
    segment = ref.segment_data;
    segment_size = ref.segment_size;
    timescale = loader->GetSidx().timescale;
    run = &loader->GetMoof().traf.run;
    sample = 0;
    offset = loader->GetMdat().payload_offset;
    decode_time = loader->GetSidx().earliest_presentation_time;
  }

  bool ReadParameters(const AudioSegmentRef& ref) {
    if (ref.codec != kAudioSegmentAac) return true;
    return ReadAacAdtsParameters(ref, object_type, frequency_index, channels);
  }

  bool WriteFrame(SocketBuffer& output, const uint8_t* bytes, uint32_t size, int64_t composition_offset) {
    const bool aac = codec == kAudioSegmentAac;
    uint8_t adts[7];
    const uint32_t prefix = aac ? 7 : 0;
    if (aac) {
      // The 13-bit frame_length cannot describe a longer frame; writing it
      // anyway would give a corrupt header.
      if (uint64_t(size) + 7 > 8191) {
        LogError("[AM] cannot write mpeg2ts body");
        return false;
      }
      WriteDvrAdtsHeader(adts, object_type, frequency_index, channels, size + 7);
    }
    if (!output.Reserve(uint64_t(output.Size()) + 2 * (uint64_t(size) + prefix) + Mpeg2tsMux::kPacketSize)) {
      LogError("cannot allocate buffer for chunk");
      return false;
    }
    uint32_t position = output.Size();
    try {
      Mpeg2tsMux::WriteAudioPes(output.Data(), output.Capacity(), position, bytes, size, counter, Mpeg2tsMux::kAudioPid,
                                false, decode_time, composition_offset, timescale, aac ? adts : nullptr, prefix,
                                nullptr);
    } catch (const BaseMPEG2TSException&) {
      LogError("[AM] cannot write mpeg2ts body");
      return false;
    }
    output.SetSize(position);
    return true;
  }

  // Skipped frames count exactly the packets WriteAudioPes would have
  // written, a DTS included when the PTS differs from it, so the counter
  // stays in step with the one the DVR writer stored.
  void Skip(uint32_t size, int64_t composition_offset) {
    const uint64_t dts = Mpeg2tsMux::ToTicks90k(decode_time, timescale);
    const bool has_dts =
        composition_offset != 0 &&
        Mpeg2tsMux::ToTicks90k(decode_time + static_cast<uint64_t>(composition_offset), timescale) != dts;
    Mpeg2tsMux::AdvanceAudioContinuity(size, counter, false, has_dts, codec == kAudioSegmentAac);
  }

  // Writes the frames due in the window; later segments are started here,
  // inside the caller's loader catch.
  bool Interleave(SocketBuffer& output, const Window& window) {
    while (!done) {
      while (sample < run->sample_count) {
        uint32_t duration = 0, size = 0, raw_offset = 0;
        run->GetEntry(sample, duration, size, raw_offset);
        const int64_t composition_offset = CompositionOffset(*run, raw_offset);
        const int r = window.Compare(decode_time, timescale);
        if (r > 0) return true;
        if (r < 0) {
          Skip(size, composition_offset);
        } else {
          const uint8_t* bytes = SampleBytes(segment, segment_size, offset, size);
          if (!WriteFrame(output, bytes, size, composition_offset)) return false;
        }
        offset += size;
        decode_time += duration;
        ++sample;
      }
      ++index;
      if (index >= segments->size()) {
        done = true;
        loader.reset();
        break;
      }
      const AudioSegmentRef& next = (*segments)[index];
      if (!next.IsValid()) return false;
      if (!ReadParameters(next)) return false;
      Start(next);
    }
    return true;
  }
};

bool MakeAudioVideoChunk(const VideoVariant& variant, SocketBuffer& output, const VideoSegmentRef& video,
                         const std::vector<AudioSegmentRef>& audio,
                         std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                         const std::vector<SubtitleSegmentRef>& subtitles) {
  if (!video.IsValid()) return false;
  CodecHeader header;
  if (!header.Build(variant, video, kAvcTsHeaderLarge)) return false;
  // Chunks without audio belong to the video-only makers.
  if (audio.empty()) return false;
  const AudioSegmentRef& first = audio.front();
  const uint8_t audio_stream_type = AudioStreamTypeOf(first.codec);
  AudioPass audio_pass;
  audio_pass.segments = &audio;
  if (!audio_pass.ReadParameters(first)) return false;
  if (!first.IsValid()) return false;
  // Not caught: the caller learns that its first audio segment is no media
  // segment.
  audio_pass.Start(first);

  SubtitlePass subtitle_pass;
  if (!subtitle_pass.Begin(subtitles, subtitling_descriptor)) return false;

  try {
    VideoPass video_pass;
    video_pass.Open(video);
    if (!WritePatPmtHead(output, variant.stream_type, audio_stream_type, video.psi_continuity_counter,
                         subtitling_descriptor.get())) {
      return false;
    }
    for (uint32_t k = 0; k < video_pass.run->sample_count; ++k) {
      uint32_t duration = 0, size = 0;
      if (!video_pass.WriteSample(output, variant, header, k, duration, size)) return false;
      if (k > 0) {
        const Window window = MakeWindow(video_pass, k, duration);
        if (!audio_pass.Interleave(output, window)) return false;
        if (!subtitle_pass.Interleave(output, window)) return false;
      }
      video_pass.offset += size;
      video_pass.decode_time += duration;
    }
    return true;
  } catch (const BaseMP4LoaderException&) {
    // The same words for a damaged video segment and a later audio one.
    LogError("cannot load audio_init_segment");
    return false;
  }
}

}  // namespace

bool MakeAvcAudioTsChunk(SocketBuffer& output, const VideoSegmentRef& video, const std::vector<AudioSegmentRef>& audio,
                         std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                         const std::vector<SubtitleSegmentRef>& subtitles) {
  return MakeAudioVideoChunk(kAvcVariant, output, video, audio, std::move(subtitling_descriptor), subtitles);
}

bool MakeHevcAudioTsChunk(SocketBuffer& output, const VideoSegmentRef& video, const std::vector<AudioSegmentRef>& audio,
                          std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                          const std::vector<SubtitleSegmentRef>& subtitles) {
  return MakeAudioVideoChunk(kHevcVariant, output, video, audio, std::move(subtitling_descriptor), subtitles);
}

bool MakeMpeg2VideoAudioTsChunk(SocketBuffer& output, const VideoSegmentRef& video,
                                const std::vector<AudioSegmentRef>& audio,
                                std::shared_ptr<Mpeg2tsDescriptor> subtitling_descriptor,
                                const std::vector<SubtitleSegmentRef>& subtitles) {
  return MakeAudioVideoChunk(kMpeg2Variant, output, video, audio, std::move(subtitling_descriptor), subtitles);
}

#include "vod/vod_audio_files.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/aac_frames.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_sample_entries.h"
#include "live/fmp4_init_segments.h"
#include "vod/fmp4_media_segment.h"
#include "vod/vod_exceptions.h"

void BuildPlaylist(BaseMpegAudioLoader& loader, VodPlaylistStructure& structure, uint32_t seconds) {
  structure.Clear();
  structure.audio_file_ = true;
  structure.video_index_ = -1;
  structure.audio_index_ = 0;
  structure.audio_codec_ = loader.GetStreamType() == 15 ? "mp4a.40.2" : "mp4a.40.34";
  std::vector<MpegAudioChunk> chunks;
  loader.BuildChunks(chunks, seconds == 0 ? 1 : seconds);
  structure.chunks_.reserve(chunks.size());
  for (const MpegAudioChunk& in : chunks) {
    VodChunk chunk;
    chunk.offset = in.offset;
    chunk.size = in.size;
    chunk.start = int64_t(in.start);
    chunk.duration = in.duration.To90kHz();
    if (chunk.duration != 0) {
      structure.bandwidth_ = std::max(structure.bandwidth_, chunk.size * 8 * 90000 / chunk.duration);
    }
    structure.chunks_.push_back(chunk);
  }
}

namespace {

MpegAudioChunk ChunkOf(const VodPlaylistStructure& structure, uint32_t n) {
  if (n >= structure.GetChunkCount()) throw HLSProcessorException();
  const VodChunk& chunk = structure.GetChunks()[n];
  MpegAudioChunk out;
  out.offset = chunk.offset;
  out.size = chunk.size;
  out.start = uint64_t(chunk.start);
  out.duration.SetFrom90kHz(chunk.duration);
  return out;
}

}  // namespace

void MakeMpegtsChunk(BaseMpegAudioLoader& loader, const VodPlaylistStructure& structure, uint32_t n,
                     uint8_t* buffer, uint32_t capacity, uint32_t& out_size) {
  const MpegAudioChunk chunk = ChunkOf(structure, n);
  uint32_t position = 0;
  loader.WriteMpegtsChunk(chunk, buffer, capacity, position, n);
  out_size = position;
}

void MakePackedAudioChunk(BaseMpegAudioLoader& loader, const VodPlaylistStructure& structure, uint32_t n,
                          uint8_t* buffer, uint32_t capacity, uint32_t& out_size) {
  const MpegAudioChunk chunk = ChunkOf(structure, n);
  uint32_t position = 0;
  loader.WritePackedAudioChunk(chunk, buffer, capacity, position);
  out_size = position;
}

namespace {

bool IsAdtsLoader(const BaseMpegAudioLoader& loader) { return loader.GetStreamType() == 15; }

// The frames of one chunk in turn as MP4 samples: f(frame, payload, size,
// samples, rate) with frame at the frame's header and payload at what the
// sample holds (an ADTS frame without its header); their count.
template <class F>
uint32_t ForEachFrame(BaseMpegAudioLoader& loader, const MpegAudioChunk& chunk, F&& f) {
  const uint8_t* end = loader.Data() + chunk.offset + chunk.size;
  const bool adts = IsAdtsLoader(loader);
  uint64_t position = chunk.offset;
  uint32_t count = 0;
  for (;;) {
    const uint8_t* frame = nullptr;
    uint32_t size = 0;
    uint32_t samples = 0;
    uint32_t rate = 0;
    loader.NextFrame(position, frame, size, samples, rate);
    if (frame == nullptr || frame >= end || size > uint64_t(end - frame)) return count;
    uint32_t header = 0;
    if (adts) {
      // The loader took the frame only with its whole header and a length
      // past it.
      if ((frame[6] & 3) != 0) throw DashTransmuxingException("ADTS frames of several raw data blocks");
      header = (frame[1] & 1) ? 7 : 9;
    }
    f(frame, frame + header, size - header, samples, rate);
    ++count;
  }
}

}  // namespace

void BuildAudioFileDashIndex(BaseMpegAudioLoader& loader, uint32_t seconds, DashVodTrackIndex& index,
                             std::vector<MpegAudioChunk>* chunks) {
  index.Clear();
  const uint32_t target = seconds == 0 ? 1 : seconds;
  std::vector<MpegAudioChunk> cut;
  loader.BuildChunks(cut, target);
  auto track = std::make_unique<DashVodAudioTrack>();
  track->segment_duration = target;
  uint64_t time = 0;
  uint32_t first_sample = 0;
  std::vector<MpegAudioChunk> kept;
  kept.reserve(cut.size());
  for (const MpegAudioChunk& chunk : cut) {
    Mp4SegmentSpan span;
    span.start_time = time;
    span.first_sample = first_sample;
    span.number = uint32_t(track->segments.size());
    span.sample_count = ForEachFrame(loader, chunk, [&](const uint8_t* frame, const uint8_t*, uint32_t size,
                                                        uint32_t samples, uint32_t rate) {
      if (track->timescale == 0) {
        track->timescale = rate;
        track->sampling_rate = rate;
        if (IsAdtsLoader(loader)) {
          track->aac = true;
          track->codecs = "mp4a.40." + std::to_string((frame[2] >> 6) + 1);
          const uint8_t channels = static_cast<uint8_t>(((frame[2] & 0x01) << 2) | (frame[3] >> 6));
          // Configuration 7 is 7.1; 0 leaves it to the stream (taken as stereo).
          track->channel_count = channels == 7 ? 8 : channels == 0 ? 2 : channels;
        } else {
          track->codecs = Dash::ISOBMFF::Mp3CodecsText(rate);
          // Channel mode 3 is one channel.
          track->channel_count = (frame[3] >> 6) == 3 ? 1 : 2;
        }
      }
      span.size += size;
      span.duration += samples;
    });
    if (span.sample_count == 0) continue;
    first_sample += span.sample_count;
    time += span.duration;
    track->AddSegment(span);
    kept.push_back(chunk);
  }
  if (track->segments.empty()) throw DashTransmuxingException("no audio frames");
  index.audio.push_back(std::move(track));
  if (chunks != nullptr) *chunks = std::move(kept);
}

void MakeAudioFileDashInitSegment(BaseMpegAudioLoader& loader, const DashVodTrackIndex& index, uint8_t* buffer,
                                  uint32_t capacity, uint32_t& out_size) {
  const DashVodAudioTrack* track = index.GetAudioTrack(0);
  if (track == nullptr) throw DashTransmuxingException("wrong audio trak index");
  if (!IsAdtsLoader(loader)) {
    out_size = BuildAudioInitSegment(buffer, capacity, uint32_t(track->timescale), Dash::ISOBMFF::FourCC(".mp3"),
                                     nullptr, 0, track->sampling_rate, 0);
    if (out_size == 0) throw DashTransmuxingException("not enough buffer to generate segment");
    return;
  }
  // The configuration is the first frame's, as the index's codecs are.
  uint64_t position = 0;
  const uint8_t* frame = nullptr;
  uint32_t size = 0, samples = 0, rate = 0;
  loader.NextFrame(position, frame, size, samples, rate);
  if (frame == nullptr) throw DashTransmuxingException("no audio frames");
  uint8_t config[2];
  AdtsAudioSpecificConfig(frame, config);
  out_size = BuildAudioInitSegment(buffer, capacity, uint32_t(track->timescale), Dash::ISOBMFF::FourCC("mp4a"),
                                   config, 2, track->sampling_rate, 0);
  if (out_size == 0) throw DashTransmuxingException("not enough buffer to generate segment");
}

void MakeAudioFileDashSegment(BaseMpegAudioLoader& loader, uint32_t seconds, uint64_t key, bool by_number,
                              uint8_t* buffer, uint32_t capacity, uint32_t& out_size) {
  using namespace vod_detail;
  out_size = 0;
  DashVodTrackIndex index;
  std::vector<MpegAudioChunk> chunks;
  BuildAudioFileDashIndex(loader, seconds, index, &chunks);
  const DashVodAudioTrack* track = index.GetAudioTrack(0);
  const Mp4SegmentSpan span =
      by_number ? (key > UINT32_MAX ? throw DashTransmuxingException("wrong segment number", true)
                                    : track->FindSegmentByNumber(uint32_t(key)))
                : track->FindSegmentByTime(key);
  if (span.number >= chunks.size()) throw DashTransmuxingException("wrong segment number", true);
  const MpegAudioChunk* chunk = &chunks[span.number];
  const uint64_t moof_size = Fmp4MoofSize(span.sample_count, false, false);
  if (kFmp4SegmentHeadSize + moof_size + span.size + 8 >= capacity) {
    throw DashTransmuxingException("not enough buffer to generate segment");
  }
  Fmp4MediaSegment segment(buffer, uint32_t(track->timescale), span.start_time, span.duration, span.number,
                           span.sample_count, false, false, 0);
  uint8_t* payload = segment.Payload();
  const uint32_t written = ForEachFrame(loader, *chunk, [&](const uint8_t*, const uint8_t* data, uint32_t size,
                                                            uint32_t samples, uint32_t) {
    std::memcpy(payload, data, size);
    payload += size;
    segment.AddSample(samples, 0, size);
  });
  if (written != span.sample_count) throw DashTransmuxingException("audio frames changed");
  out_size = segment.Close();
}

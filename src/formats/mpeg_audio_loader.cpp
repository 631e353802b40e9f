#include "formats/mpeg_audio_loader.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "formats/aac_frames.h"
#include "formats/audio_frames.h"
#include "formats/audio_sample_counter.h"
#include "formats/id3_timestamp.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"

namespace {

// Bytes a frame test needs beyond its position before it looks at all.
constexpr uint64_t kAdtsMinimum = 7;
constexpr uint64_t kMpegAudioMinimum = 4;
constexpr uint64_t kId3v1Size = 128;
constexpr uint64_t kId3v2HeaderSize = 10;

// position + minimum < limit, without overflowing.
bool Room(uint64_t position, uint64_t minimum, uint64_t limit) {
  return position < limit && limit - position > minimum;
}

void Count(AudioSampleCounter& counter, const MpegAudioFrame& frame) {
  counter.AddFrames(frame.raw_blocks, frame.sampling_index);
}

void Count(MpegAudioSampleCounter& counter, const MpegAudioFrame& frame) {
  counter.AddSamples(frame.samples, frame.sampling_index, frame.version_bits);
}

// The chunk scan shared by both loaders, from position (after anything the
// loader skips first) over the loader's frames.
template <typename Counter, typename Loader>
void CutChunks(const Loader& loader, uint64_t position, uint64_t minimum, std::vector<MpegAudioChunk>& chunks,
               uint32_t target_seconds) {
  const uint64_t size = loader.Size();
  uint64_t chunk_start = 0;
  uint64_t chunk_start_time = 0;
  Counter total;
  Counter chunk;
  MpegAudioFrame frame;
  while (Room(position, minimum, size)) {
    if (!loader.FrameAt(position, size, frame)) {
      ++position;
      continue;
    }
    position += frame.size;
    Count(total, frame);
    Count(chunk, frame);
    uint64_t seconds = 0, milliseconds = 0;
    chunk.GetSecondsAndMillis(seconds, milliseconds);
    if (seconds >= target_seconds) {
      chunks.push_back({chunk_start, position - chunk_start, chunk_start_time, DecimalSeconds(seconds, milliseconds)});
      chunk_start = position;
      chunk_start_time = total.GetDuration();
      chunk.Reset();
    }
  }
  if (chunk_start < position) {
    uint64_t seconds = 0, milliseconds = 0;
    chunk.GetSecondsAndMillis(seconds, milliseconds);
    chunks.push_back({chunk_start, position - chunk_start, chunk_start_time, DecimalSeconds(seconds, milliseconds)});
  }
}

// The table packets, then the frames of [position, end) as PES packets.
// The muxer's own exceptions stay inside: callers of a loader catch the
// loader family only.
template <typename Counter, typename Loader>
void WriteFrames(const Loader& loader, const MpegAudioChunk& chunk, uint64_t position, uint64_t end,
                 uint64_t frame_limit, uint64_t minimum, uint8_t* output, uint32_t capacity,
                 uint32_t& write_position, uint32_t chunk_index) {
  if (output == nullptr || write_position > capacity || capacity - write_position < Mpeg2tsMux::kPacketSize * 2) {
    throw BufferTooSmallMPEGAudioLoaderException();
  }
  try {
    Mpeg2tsMux::WritePatPmt(0, loader.GetStreamType(), output + write_position, static_cast<uint8_t>(chunk_index & 15), false,
                nullptr, std::set<uint16_t>(), nullptr, nullptr);
    write_position += Mpeg2tsMux::kPacketSize * 2;
    Counter local;
    uint8_t continuity = 0;
    MpegAudioFrame frame;
    const uint8_t* data = loader.Data();
    while (Room(position, minimum, end)) {
      if (!loader.FrameAt(position, frame_limit, frame)) {
        ++position;
        continue;
      }
      Mpeg2tsMux::WriteAudioPes(output, capacity, write_position, data + position, frame.size, continuity,
                                Mpeg2tsMux::kAudioPid, true, chunk.start + local.GetDuration(), 0, 90000, nullptr, 0,
                                nullptr);
      Count(local, frame);
      position += frame.size;
    }
  } catch (const BufferTooSmallMPEG2TSException&) {
    throw BufferTooSmallMPEGAudioLoaderException();
  } catch (const BaseMPEG2TSException&) {
    throw InvalidFileformatMPEGAudioLoaderException();
  }
}

template <typename Loader>
void FindFrame(const Loader& loader, uint64_t& position, uint64_t minimum, const uint8_t*& frame_data,
               uint32_t& frame_size, uint32_t& samples, uint32_t& sample_rate) {
  MpegAudioFrame frame;
  const uint64_t size = loader.Size();
  while (Room(position, minimum, size)) {
    if (loader.FrameAt(position, size, frame)) {
      frame_data = loader.Data() + position;
      frame_size = frame.size;
      samples = frame.samples;
      sample_rate = frame.sample_rate;
      position += frame.size;
      return;
    }
    ++position;
  }
}

}  // namespace

BaseMpegAudioLoader::~BaseMpegAudioLoader() = default;

void BaseMpegAudioLoader::WritePackedAudioChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity,
                                                uint32_t& position) {
  if (output == nullptr || chunk.size > capacity ||
      uint64_t{capacity} < chunk.size + position + kId3TimestampTagSize) {
    throw BufferTooSmallMPEGAudioLoaderException();
  }
  if (chunk.offset > size_ || size_ - chunk.offset < chunk.size) throw InvalidFileformatMPEGAudioLoaderException();
  uint8_t* out = output + position;
  const uint32_t tag = WriteId3TimestampTag(out);
  WriteId3TransportStreamTimestamp(out + tag, chunk.start);
  if (chunk.size != 0) std::memcpy(out + kId3TimestampTagSize, data_ + chunk.offset, chunk.size);
  position += kId3TimestampTagSize + static_cast<uint32_t>(chunk.size);
}

// ---------------------------------------------------------------------------
// AAC (ADTS)

bool AACLoader::FrameAt(uint64_t p, uint64_t limit, MpegAudioFrame& frame) const {
  if (!Room(p, kAdtsMinimum, limit)) return false;
  const uint8_t* h = data_ + p;
  if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || (h[1] & 0x06) != 0) return false;
  const uint32_t header = (h[1] & 1) ? 7 : 9;
  if (header == 9 && !Room(p, 9, limit)) return false;
  const uint32_t index = (h[2] >> 2) & 0x0F;
  const uint32_t rate = AacSamplingFrequency(index);
  if (rate == 0) return false;
  const uint32_t length = ((h[3] & 3u) << 11) | (uint32_t{h[4]} << 3) | (h[5] >> 5);
  if (length <= header || limit - p < length) return false;
  frame.size = length;
  frame.header_size = header;
  frame.raw_blocks = static_cast<uint8_t>((h[6] & 3) + 1);
  frame.samples = 1024u * frame.raw_blocks;
  frame.sample_rate = rate;
  frame.sampling_index = index;
  frame.version_bits = 0;
  return true;
}

void AACLoader::BuildChunks(std::vector<MpegAudioChunk>& chunks, uint32_t target_seconds) {
  chunks.clear();
  if (data_ == nullptr) return;
  CutChunks<AudioSampleCounter>(*this, 0, kAdtsMinimum, chunks, target_seconds);
}

void AACLoader::WriteMpegtsChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity,
                                 uint32_t& position, uint32_t chunk_index) {
  const uint64_t end = chunk.offset > size_ ? size_ : std::min(size_, chunk.offset + std::min(chunk.size, size_));
  WriteFrames<AudioSampleCounter>(*this, chunk, chunk.offset, end, size_, kAdtsMinimum, output, capacity, position,
                                  chunk_index);
}

bool AACLoader::NextFrame(uint64_t& position, const uint8_t*& frame, uint32_t& frame_size, uint32_t& samples,
                          uint32_t& sample_rate) {
  frame = nullptr;
  frame_size = samples = sample_rate = 0;
  if (data_ != nullptr) FindFrame(*this, position, kAdtsMinimum, frame, frame_size, samples, sample_rate);
  return true;
}

// ---------------------------------------------------------------------------
// MP3 (MPEG audio)

bool MP3Loader::FrameAt(uint64_t p, uint64_t limit, MpegAudioFrame& frame) const {
  if (!Room(p, kMpegAudioMinimum, limit)) return false;
  const uint8_t* h = data_ + p;
  if (h[0] != 0xFF || h[1] < 0xE0) return false;
  const uint32_t version = (h[1] >> 3) & 3;
  const uint32_t layer = (h[1] >> 1) & 3;
  const uint32_t sampling = (h[2] >> 2) & 3;
  if (version == 1 || layer == 0 || sampling == 3) return false;
  uint32_t size = 0, duration = 0, rate = 0, samples = 0;
  // The shared header reader also refuses the free-format and invalid
  // bit-rate indexes, whose frames have no size to walk by.
  if (!MpegAudioParseFrame(h, static_cast<uint32_t>(std::min<uint64_t>(limit - p, UINT32_MAX)), size, duration) ||
      !MpegAudioFrameSamples(h, 4, rate, samples)) {
    return false;
  }
  if (size == 0 || limit - p < size) return false;
  frame.size = size;
  frame.header_size = 4;
  frame.raw_blocks = 1;
  frame.samples = samples;
  frame.sample_rate = rate;
  frame.sampling_index = sampling;
  frame.version_bits = version;
  return true;
}

bool MP3Loader::SkipId3(uint64_t& position) {
  if (size_ - position >= kId3v2HeaderSize && std::memcmp(data_ + position, "ID3", 3) == 0) {
    const uint8_t* s = data_ + position + 6;
    const uint64_t tag = kId3v2HeaderSize + ((uint64_t{s[0] & 0x7Fu} << 21) | (uint64_t{s[1] & 0x7Fu} << 14) |
                                              (uint64_t{s[2] & 0x7Fu} << 7) | (s[3] & 0x7Fu));
    if (tag > size_ - position) return false;
    position += tag;
  }
  while (size_ > kId3v1Size && std::memcmp(data_ + size_ - kId3v1Size, "TAG", 3) == 0) size_ -= kId3v1Size;
  return true;
}

void MP3Loader::BuildChunks(std::vector<MpegAudioChunk>& chunks, uint32_t target_seconds) {
  chunks.clear();
  if (data_ == nullptr) return;
  uint64_t position = 0;
  if (!SkipId3(position)) throw InvalidID3FormatMPEGAudioLoaderException();
  CutChunks<MpegAudioSampleCounter>(*this, position, kMpegAudioMinimum, chunks, target_seconds);
}

void MP3Loader::WriteMpegtsChunk(const MpegAudioChunk& chunk, uint8_t* output, uint32_t capacity,
                                 uint32_t& position, uint32_t chunk_index) {
  uint64_t start = chunk.offset;
  if (data_ != nullptr && start == 0 && !SkipId3(start)) throw InvalidID3FormatMPEGAudioLoaderException();
  const uint64_t end = chunk.offset > size_ ? size_ : std::min(size_, chunk.offset + std::min(chunk.size, size_));
  WriteFrames<MpegAudioSampleCounter>(*this, chunk, start, end, end, kMpegAudioMinimum, output, capacity, position,
                                      chunk_index);
}

bool MP3Loader::NextFrame(uint64_t& position, const uint8_t*& frame, uint32_t& frame_size, uint32_t& samples,
                          uint32_t& sample_rate) {
  frame = nullptr;
  frame_size = samples = sample_rate = 0;
  if (data_ == nullptr) return true;
  // A tag that runs past the file leaves nothing to play: the end, not an
  // exception, since a reader walking frames must never throw.
  if (position == 0 && !SkipId3(position)) return true;
  FindFrame(*this, position, kMpegAudioMinimum, frame, frame_size, samples, sample_rate);
  return true;
}

#pragma once
// What the AAC and MP3 loader targets share: chunks are built with a target
// taken from the first byte, every chunk is written as MPEG-TS and as packed
// audio into a bounded buffer (and once into one too small for it), then a
// reader turns the file into ring items from StartAt to the end. Only the
// loader family may be thrown; anything else escapes and fails the target.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/live/audio_reader.h"
#include "formats/mpeg_audio_loader.h"

namespace {

constexpr uint32_t kCapacity = 1 << 20;
constexpr int kMaxItems = 20000;

}  // namespace

template <class Loader>
int FuzzStoredAudio(const uint8_t* data, size_t size, uint32_t kind) {
  if (size == 0 || size > (1u << 20)) return 0;
  static std::vector<uint8_t> output(kCapacity);
  const uint32_t target = data[0] % 8;
  {
    Loader loader(data, size);
    std::vector<MpegAudioChunk> chunks;
    try {
      loader.BuildChunks(chunks, target);
    } catch (const BaseMPEGAudioLoaderException&) {
    }
    for (uint32_t i = 0; i < chunks.size(); ++i) {
      try {
        uint32_t position = 0;
        loader.WriteMpegtsChunk(chunks[i], output.data(), kCapacity, position, i);
      } catch (const BaseMPEGAudioLoaderException&) {
      }
      try {
        uint32_t position = 0;
        loader.WritePackedAudioChunk(chunks[i], output.data(), kCapacity, position);
      } catch (const BaseMPEGAudioLoaderException&) {
      }
    }
    if (!chunks.empty()) {
      const uint32_t small = static_cast<uint32_t>(chunks[0].size / 2 + 376);
      try {
        uint32_t position = 0;
        loader.WriteMpegtsChunk(chunks[0], output.data(), small, position, 0);
      } catch (const BaseMPEGAudioLoaderException&) {
      }
    }
  }
  Loader loader(data, size);
  AudioReader reader(&loader, kind);
  reader.SelectTracks(AudioReader::kTrackAudio);
  RtmpBufferItemPtr header;
  reader.GetAudioSequenceHeader(header);
  bool end = false;
  RtmpBufferItemPtr item;
  if (!reader.StartAt(end, 0, item)) return 0;
  for (int i = 0; i < kMaxItems && !end; ++i) {
    if (!reader.ReadNextItem(end, item, false)) break;
  }
  return 0;
}

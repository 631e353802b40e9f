// fuzz-links: tarvex_transcoder
// The DVR thumbnail's reading of stored segments. The input is a 32-bit
// big-endian length, that many bytes of init segment (a length past the
// input takes what is left), then the media segment. Each lies in a heap
// block of its own size, so a read past either is a fault. The init segment
// picks the decoder; the segment's samples go to a recording decoder that
// reads every byte it is handed. Only the loader's family may throw.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "transcoder/dvr_thumbnail_walk.h"

namespace {

// Stands in for the FFmpeg decoder: keeps a checksum of every sample and
// stops after a few, as a decoder that delivered a picture would.
struct RecordingDecoder {
  uint32_t samples = 0;
  uint64_t sum = 0;
  DvrSampleStep Write(const uint8_t* data, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) sum += data[i];
    return ++samples < 8 ? DvrSampleStep::kNext : DvrSampleStep::kDone;
  }
};

std::unique_ptr<uint8_t[]> Copy(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(block.get(), data, size);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t init_size = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3];
  if (init_size > size - 4) init_size = size - 4;
  const size_t segment_size = size - 4 - init_size;
  const std::unique_ptr<uint8_t[]> init = Copy(data + 4, init_size);
  const std::unique_ptr<uint8_t[]> segment = Copy(data + 4 + init_size, segment_size);

  RecordingDecoder decoder;
  try {
    MP4Loader media;
    media.LoadSegment(MemoryMP4Source(segment.get(), segment_size));
    MP4Loader movie;
    movie.LoadInit(MemoryMP4Source(init.get(), init_size));
    DvrThumbnailCodec codec;
    if (FindDvrThumbnailCodec(movie, codec)) {
      // The configuration record lies inside the loader: read it whole.
      for (uint32_t i = 0; i < codec.config_size; ++i) decoder.sum += codec.config[i];
    }
    // Walked whatever the entry, so every segment shape reaches the walk.
    WalkDvrSamples(media, [&](const uint8_t* sample, uint32_t length) { return decoder.Write(sample, length); });
  } catch (const BaseMP4LoaderException&) {
  }
  return decoder.sum == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}

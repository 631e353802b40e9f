// fuzz-links: tarvex_vod
// The MP4 loader: the input as a whole file (every track walked, every
// sample's bytes asked for) and as a media segment (the run walked, every
// sample's bytes asked for).
#include <cstddef>
#include <cstdint>

#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    MP4Loader loader;
    try {
      loader.LoadInit(MemoryMP4Source(data, size));
      for (const auto* list : {&loader.GetMoov().video, &loader.GetMoov().audio}) {
        for (const auto& trak : *list) {
          try {
            MP4SampleCursor cursor(*trak);
            Mp4Sample sample;
            while (cursor.Next(sample)) {
              try {
                loader.GetData(sample.position, sample.size);
              } catch (const InvalidFileformatMP4LoaderException&) {
              }
            }
          } catch (const InvalidFileformatMP4LoaderException&) {
          }
        }
      }
    } catch (const InvalidFileformatMP4LoaderException&) {
    }
  }
  {
    MP4Loader loader;
    try {
      loader.LoadSegment(MemoryMP4Source(data, size));
      const auto& run = loader.GetMoof().traf.run;
      uint64_t position = loader.GetMdat().payload_offset;
      for (uint32_t i = 0; i < run.sample_count; ++i) {
        uint32_t duration, length, offset = 0;
        run.GetEntry(i, duration, length, offset);
        try {
          loader.GetData(position, length);
        } catch (const InvalidFileformatMP4LoaderException&) {
        }
        position += length;
      }
    } catch (const InvalidFileformatMP4LoaderException&) {
    }
  }
  return 0;
}

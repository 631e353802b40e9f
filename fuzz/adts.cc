// fuzz-links: tarvex_formats
// ADTS AAC: frame headers walked back to back, as MPEG-TS ingest and the
// segmenters cut a run of frames.
#include <cstddef>
#include <cstdint>

#include "formats/aac_frames.h"
#include "formats/audio_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  uint32_t offset = 0, frame_length = 0, duration = 0;
  while (offset < length && AdtsParseFrame(data + offset, length - offset, frame_length, duration)) {
    offset += frame_length;
  }
  uint64_t total = 0;
  uint32_t last = 0;
  AudioFramesDuration(kStreamTypeAdts, data, length, total);
  ScanAudioFrames(kStreamTypeAdts, data, length, 90000, &total, &last);
  return 0;
}

// fuzz-links: tarvex_formats
// MPEG-1/2/2.5 audio frame headers, walked back to back.
#include <cstddef>
#include <cstdint>

#include "formats/audio_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  uint32_t sample_rate = 0, samples = 0;
  MpegAudioGetSampleRate(data, length, sample_rate);
  MpegAudioFrameSamples(data, length, sample_rate, samples);
  uint32_t offset = 0, frame_size = 0, duration = 0;
  while (offset < length && MpegAudioParseFrame(data + offset, length - offset, frame_size, duration) &&
         frame_size > 0) {
    offset += frame_size;
  }
  if (length >= 3) IsMpegAudioFrameHeader(data);
  uint64_t total = 0;
  uint32_t last = 0;
  AudioFramesDuration(kStreamTypeMpegAudio, data, length, total);
  ScanAudioFrames(kStreamTypeMpegAudio, data, length, 90000, &total, &last);
  return 0;
}

// fuzz-links: tarvex_formats
// AC-3 and E-AC-3 sync frames: headers, channel codes and the splitters
// that cut a PES payload into frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/audio_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  uint32_t sample_rate = 0, frame_size = 0, duration = 0;
  uint8_t channel_code = 0;
  Ac3ParseSyncFrame(data, length, sample_rate, frame_size);
  Ac3GetChannelCode(data, length, channel_code);
  Ac3ParseFrame(data, length, frame_size, duration);
  std::vector<Ac3FrameInfo> frames;
  Ac3FrameInfo remainder;
  Ac3SplitFrames(data, length, frames, remainder);

  Eac3ParseFrame(data, length, frame_size, duration);
  for (bool whole : {false, true}) {
    Eac3FrameInfo info;
    Eac3ParseSyncFrame(info, data, length, frame_size, whole);
    Eac3FrameInfo run_info;
    Eac3FrameRun run;
    Eac3SplitFrames(run_info, data, length, run, whole);
  }
  uint64_t total = 0;
  uint32_t last = 0;
  for (uint32_t type : {kStreamTypeAc3, kStreamTypeEac3}) {
    AudioFramesDuration(type, data, length, total);
    ScanAudioFrames(type, data, length, 90000, &total, &last);
  }
  return 0;
}

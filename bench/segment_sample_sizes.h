#pragma once
// The sample sizes of a 2-s fragment of each track the fMP4 benchmarks
// write: 6 Mbit/s video at 25 fps (1.5 MB: a 150 KB key frame and 49
// frames of about 27.5 KB) and 128 kbit/s AAC at 48 kHz (94 frames of about
// 340 bytes).
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<uint32_t> VideoFragmentSampleSizes() {
  std::vector<uint32_t> video(50, 27551);
  video[0] = 150000;
  return video;
}

inline std::vector<uint32_t> AudioFragmentSampleSizes() {
  std::vector<uint32_t> audio(94);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 320 + static_cast<uint32_t>(i % 41);
  return audio;
}

}  // namespace bench

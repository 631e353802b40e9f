#pragma once
// The encoder thread's output codec codes and output clock, shared by its
// encoded, raw-frame and passthrough compile units.
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

namespace encoder_output {

inline constexpr uint8_t kVideoOutMpeg2 = 2;
inline constexpr uint8_t kVideoOutAvc = 27;
inline constexpr uint8_t kVideoOutHevc = 36;
inline constexpr uint8_t kVideoOutVp8 = 88;
inline constexpr uint8_t kVideoOutVp9 = 249;
inline constexpr uint8_t kVideoOutRaw = 92;
inline constexpr uint8_t kAudioOutAac = 1;
inline constexpr uint8_t kAudioOutMpeg = 2;
inline constexpr uint8_t kAudioOutSpeex = 3;
inline constexpr uint8_t kAudioOutAc3 = 4;
inline constexpr uint8_t kAudioOutEac3 = 5;
inline constexpr uint8_t kAudioOutRaw = 6;
inline constexpr uint8_t kAudioOutOpus = 7;

// The output clock of a time base and the factor that turns its counts into
// clock ticks. Timescale den/num only where it is a whole number: a time
// base such as 1001/30000 keeps den as the clock and scales times by num.
inline void OutputClock(AVRational time_base, uint32_t& clock, int64_t& factor) {
  if (time_base.num <= 0 || time_base.den <= 0) {
    clock = 0;
    factor = 1;
  } else if (time_base.den % time_base.num == 0) {
    clock = static_cast<uint32_t>(time_base.den / time_base.num);
    factor = 1;
  } else {
    clock = static_cast<uint32_t>(time_base.den);
    factor = time_base.num;
  }
}

}  // namespace encoder_output

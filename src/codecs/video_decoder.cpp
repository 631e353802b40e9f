#include <chrono>

#include "codecs/codec_adapters.h"
#include "codecs/sei_timecode.h"

namespace {

// a * b / c rounded to nearest with halves away from zero (av_rescale_q's
// rounding), without FFmpeg so that the decoder thread's clock maths work
// before any library is loaded.
int64_t RescaleRounded(int64_t a, int64_t b, int64_t c) {
  if (c <= 0) return 0;
  const __int128 product = static_cast<__int128>(a) * b;
  const __int128 half = c / 2;
  const __int128 result = product >= 0 ? (product + half) / c : -((-product + half) / c);
  return static_cast<int64_t>(result);
}

}  // namespace

int64_t SystemClockNow() {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, kHundredNsPerSecond>>>(
             system_clock::now().time_since_epoch())
      .count();
}

int64_t TimecodeToWallClock(const SeiTimecode& timecode, int64_t now, AVRational frame_duration) {
  const int64_t day_start = now / kHundredNsPerDay * kHundredNsPerDay;
  const int64_t elapsed = now - day_start;
  // frames x duration, in milliseconds
  const int64_t frame_ms =
      frame_duration.den > 0 ? RescaleRounded(timecode.frames, int64_t{frame_duration.num} * 1000, frame_duration.den)
                             : 0;
  const int64_t time_of_day = timecode.time_of_day.count() * kHundredNsPerSecond + frame_ms * 10000;
  const int64_t candidate = day_start + time_of_day;
  if (time_of_day > elapsed) {
    const int64_t alternative = candidate - kHundredNsPerDay;
    if (now - alternative < candidate - now) return alternative;
  } else {
    const int64_t alternative = candidate + kHundredNsPerDay;
    if (alternative - now < now - candidate) return alternative;
  }
  return candidate;
}

// The caption and timecode queues keyed by packet timestamps are not built
// yet: forwarding modes accept what the packets carry and deliver frames
// without side items until they are.
bool VideoDecoder::QueueCea708(int64_t, int64_t, const std::shared_ptr<SocketBuffer>&) { return forward_cea708_; }

void VideoDecoder::QueueSeiTimecode(int64_t, int64_t, const std::shared_ptr<SeiTimecode>&) {}

bool VideoDecoder::WriteFrame(const AVFrameWrapperPtr& frame) { return BaseDecoder::WriteFrame(frame); }

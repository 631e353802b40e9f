#include <chrono>
#include <cstring>

#include "codecs/codec_adapters.h"
#include "codecs/codec_libraries.h"
#include "core/base/socket_buffer.h"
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

bool VideoDecoder::QueueCea708(int64_t dts, int64_t pts, const std::shared_ptr<SocketBuffer>& payload) {
  if (!forward_cea708_) return false;
  if (payload != nullptr && payload->Size() > 0) caption_queue_.Insert(name_, dts, pts, payload);
  return true;
}

void VideoDecoder::QueueSeiTimecode(int64_t dts, int64_t pts, const std::shared_ptr<SeiTimecode>& timecode) {
  if (timecode != nullptr) timecode_queue_.Insert(name_, dts, pts, timecode);
}

bool VideoDecoder::WriteFrame(const AVFrameWrapperPtr& frame) {
  AVFrame* picture = frame->frame;
  if (forward_cea708_) {
    const auto payload = std::static_pointer_cast<SocketBuffer>(caption_queue_.TakeForPts(name_, picture->pts));
    if (payload != nullptr && payload->Size() > 0) {
      // libavcodec's H.264 decoder attaches the captions it found itself;
      // one copy per frame, the one matched by pts, is what travels on.
      AvUtilApi().av_frame_remove_side_data(picture, AV_FRAME_DATA_A53_CC);
      AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(picture, AV_FRAME_DATA_A53_CC, payload->Size());
      if (side != nullptr) std::memcpy(side->data, payload->Data(), payload->Size());
    }
  }
  std::shared_ptr<SeiTimecode> timecode;
  if (timecode_mode_ == 2) {
    ReadS12mTimecode(frame, &timecode);
  } else if (timecode_mode_ == 1) {
    timecode = std::static_pointer_cast<SeiTimecode>(timecode_queue_.TakeForPts(name_, picture->pts));
  }
  if (timecode != nullptr) {
    PushSeiTimecodeItem(*this, TimecodeToWallClock(*timecode, SystemClockNow(), frame->frame_duration));
  }
  return BaseDecoder::WriteFrame(frame);
}

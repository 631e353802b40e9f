#include "workers/ndi_frame_message.h"

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"

namespace {

bool ReadRational(PipeFieldReader& body, AVRational& value) {
  return body.I32(value.num) && body.I32(value.den);
}

void ReleaseOwner(void* opaque, uint8_t* /*data*/) { delete static_cast<std::shared_ptr<void>*>(opaque); }

}  // namespace

bool ParseVideoFrameMessage(PipeFieldReader& body, AVFrame* frame, AVRational& time_base,
                            AVRational& frame_duration, const std::shared_ptr<void>& owner) {
  int64_t pts = 0;
  int32_t width = 0, height = 0, format = 0, interlaced = 0, top_field_first = 0, line_size = 0;
  uint8_t key = 0;
  if (!body.I64(pts) || !ReadRational(body, time_base) || !ReadRational(body, frame_duration) ||
      !body.I32(width) || !body.I32(height) || !body.I32(format) || !body.I32(interlaced) ||
      !body.I32(top_field_first) || !body.U8(key)) {
    return false;
  }
  if (format != kPipePixUyvy422 && format != kPipePixBgra) return false;
  if (!body.I32(line_size)) return false;
  // The picture is used in place: its rows must lie inside the message.
  const int64_t min_line = static_cast<int64_t>(width) * (format == kPipePixBgra ? 4 : 2);
  if (width <= 0 || height <= 0 || line_size < min_line) {
    LogError("refused ndi video frame %dx%d format=%d line size=%d", width, height, format, line_size);
    return false;
  }
  const uint64_t picture = static_cast<uint64_t>(line_size) * static_cast<uint64_t>(height);
  const uint8_t* data = body.Current();
  if (!body.Skip(picture)) return false;

  frame->pts = pts;
  frame->width = width;
  frame->height = height;
  frame->format = format;
  frame->interlaced_frame = interlaced;
  frame->top_field_first = top_field_first;
  frame->key_frame = key != 0 ? 1 : 0;
  frame->linesize[0] = line_size;
  frame->data[0] = const_cast<uint8_t*>(data);
  if (owner != nullptr) {
    auto* hold = new std::shared_ptr<void>(owner);
    AVBufferRef* buffer = AvUtilApi().av_buffer_create(const_cast<uint8_t*>(data), static_cast<size_t>(picture),
                                                       ReleaseOwner, hold, 0);
    if (buffer == nullptr) {
      delete hold;
      frame->data[0] = nullptr;
      return false;
    }
    frame->buf[0] = buffer;
  }

  int32_t caption = 0;
  if (!body.I32(caption)) return false;
  if (caption <= 0) return true;
  // The length comes from the worker: nothing is allocated for bytes the
  // message does not hold.
  if (static_cast<uint64_t>(caption) > body.Left()) {
    LogError("refused ndi video frame caption size=%d, %llu bytes left", caption,
             static_cast<unsigned long long>(body.Left()));
    return false;
  }
  AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame, AV_FRAME_DATA_A53_CC, caption);
  if (side == nullptr) return false;
  return body.Bytes(side->data, static_cast<uint64_t>(caption));
}

// fuzz-links: tarvex_workers
// What the NDI worker sends the server as a VideoFrame: one payload (after
// the type byte) through the reader's parser, its picture used in place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec_libraries.h"
#include "workers/ndi_frame_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = InitTranscoding();
  if (!loaded) return 0;
  // A copy the frame's plane can keep, as the reader's body buffer is.
  auto body = std::make_shared<std::vector<uint8_t>>(data, data + size);
  PipeFieldReader reader(body->data(), body->size());
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  AVRational time_base{};
  AVRational duration{};
  if (ParseVideoFrameMessage(reader, frame, time_base, duration, body)) {
    // Every row of the picture must lie inside the payload.
    const uint8_t* plane = frame->data[0];
    uint64_t sum = 0;
    for (int y = 0; y < frame->height; ++y) sum += plane[static_cast<size_t>(y) * frame->linesize[0] + frame->linesize[0] - 1];
    AVFrame* clone = AvUtilApi().av_frame_clone(frame);
    AvUtilApi().av_frame_free(&clone);
    (void)sum;
  }
  AvUtilApi().av_frame_free(&frame);
  return 0;
}

#include "transcoder/thumbnail_encoder.h"

#include <limits>

#include "codecs/codec_libraries.h"

namespace {

// 64-bit arithmetic: a configured side times a source side overflows 32 bits
// long before either is absurd on its own.
bool DerivedSide(int32_t given, int32_t source_given, int32_t source_other, int32_t& out) {
  const int64_t side = int64_t{given} * source_other / source_given;
  const int64_t even = side % 2 != 0 ? side + 1 : side;
  if (even <= 0 || even > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(even);
  return true;
}

std::shared_ptr<AVPacket> NewPacket() {
  AVPacket* packet = AvCodecApi().av_packet_alloc();
  if (packet == nullptr) return nullptr;
  InitEmptyPacket(packet);
  return std::shared_ptr<AVPacket>(packet, [](AVPacket* p) { AvCodecApi().av_packet_free(&p); });
}

// What one encoding holds; released on every way out.
struct EncodeParts {
  AVCodecContext* context = nullptr;
  AVFrame* picture = nullptr;
  SwsContext* scaler = nullptr;
  ~EncodeParts() {
    if (scaler != nullptr) SwScaleApi().sws_freeContext(scaler);
    if (picture != nullptr) AvUtilApi().av_frame_free(&picture);
    FreeCodecContext(context);
  }
};

}  // namespace

bool ThumbnailPictureSize(int32_t width, int32_t height, int32_t source_width, int32_t source_height,
                          int32_t& out_width, int32_t& out_height) {
  if (width < 0 || height < 0) return false;
  if (width != 0 && height != 0) {
    out_width = width;
    out_height = height;
    return true;
  }
  if (source_width <= 0 || source_height <= 0) return false;
  if (width != 0) {
    out_width = width;
    return DerivedSide(width, source_width, source_height, out_height);
  }
  if (height != 0) {
    out_height = height;
    return DerivedSide(height, source_height, source_width, out_width);
  }
  out_width = source_width;
  out_height = source_height;
  return true;
}

bool ThumbnailEncoder::Write(const AVFrameWrapperPtr& frame) {
  packet_ = NewPacket();
  if (!packet_ || !frame || frame->frame == nullptr ||
      !EncodeJpeg(frame->frame, codec_id_, width_, height_, packet_.get())) {
    packet_.reset();
    return false;
  }
  return true;
}

bool ThumbnailEncoder::EncodeJpeg(const AVFrame* source, AVCodecID codec_id, int32_t width, int32_t height,
                                  AVPacket* packet) {
  const AvCodecFunctions& codec = AvCodecApi();
  const AvUtilFunctions& util = AvUtilApi();
  if (source == nullptr || packet == nullptr) return false;
  const AVCodec* encoder = codec.avcodec_find_encoder(codec_id);
  if (encoder == nullptr || encoder->pix_fmts == nullptr) return false;
  EncodeParts parts;
  parts.context = codec.avcodec_alloc_context3(encoder);
  if (parts.context == nullptr) return false;
  AVCodecContext* context = parts.context;
  // FFmpeg's MJPEG encoder lists its full-range format first; the scaler
  // converts into it.
  context->pix_fmt = encoder->pix_fmts[0];
  if (!ThumbnailPictureSize(width, height, source->width, source->height, context->width, context->height)) {
    return false;
  }
  context->time_base = AVRational{1, 25};
  if (codec.avcodec_open2(context, encoder, nullptr) != 0) return false;

  parts.picture = util.av_frame_alloc();
  if (parts.picture == nullptr) return false;
  AVFrame* picture = parts.picture;
  picture->format = context->pix_fmt;
  picture->width = context->width;
  picture->height = context->height;
  if (util.av_frame_get_buffer(picture, 0) != 0) return false;

  const SwScaleFunctions& scale = SwScaleApi();
  parts.scaler = scale.sws_getContext(source->width, source->height, static_cast<AVPixelFormat>(source->format),
                                      picture->width, picture->height, context->pix_fmt, SWS_BILINEAR, nullptr,
                                      nullptr, nullptr);
  if (parts.scaler == nullptr) return false;
  if (scale.sws_scale(parts.scaler, source->data, source->linesize, 0, source->height, picture->data,
                      picture->linesize) <= 0) {
    return false;
  }

  packet->data = nullptr;
  packet->size = 0;
  int result = codec.avcodec_send_frame(context, picture);
  if (result != 0 && result != AVERROR(EAGAIN)) return false;
  if (codec.avcodec_send_frame(context, nullptr) != 0) return false;
  return codec.avcodec_receive_packet(context, packet) == 0;
}

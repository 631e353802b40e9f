#include "codecs/codec_adapters.h"
#include "codecs/codec_libraries.h"

VideoEncoder::~VideoEncoder() {
  if (converter_ != nullptr && SwScaleApi().sws_freeContext != nullptr) SwScaleApi().sws_freeContext(converter_);
}

void VideoEncoder::TakeKeepSar(ParameterMap& parameters) {
  auto it = parameters.find("keep-sar");
  if (it == parameters.end()) return;
  keep_sar_ = it->second == "true";
  parameters.erase(it);
}

bool VideoEncoder::CreateConverter(int32_t width, int32_t height, int32_t input_format, int32_t output_format) {
  if (input_format == output_format) return false;
  SwsContext* context = SwScaleApi().sws_getContext(width, height, static_cast<AVPixelFormat>(input_format), width,
                                                    height, static_cast<AVPixelFormat>(output_format), SWS_BILINEAR,
                                                    nullptr, nullptr, nullptr);
  if (context == nullptr) return false;
  if (converter_ != nullptr) SwScaleApi().sws_freeContext(converter_);
  converter_ = context;
  converter_output_format_ = output_format;
  return true;
}

bool VideoEncoder::ConvertFrame(AVFrameWrapperPtr& result, const AVFrameWrapperPtr& input) {
  if (converter_ == nullptr) {
    result = input;
    return true;
  }
  const AvUtilFunctions& util = AvUtilApi();
  AVFrame* frame = util.av_frame_alloc();
  if (frame == nullptr) return false;
  result = std::make_shared<AVFrameWrapper>(frame, input->time_base, input->frame_duration, nullptr);
  const AVFrame* source = input->frame;
  frame->format = converter_output_format_;
  frame->width = source->width;
  frame->height = source->height;
  if (util.av_frame_copy_props(frame, source) < 0) return false;
  if (util.av_frame_get_buffer(frame, 0) < 0) return false;
  return SwScaleApi().sws_scale(converter_, source->data, source->linesize, 0, source->height, frame->data,
                                frame->linesize) >= 0;
}

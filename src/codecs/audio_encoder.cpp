#include "codecs/audio_encoder.h"

#include <cstdlib>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/base/logger.h"

AudioEncoder::~AudioEncoder() {
  if (converter_ != nullptr) SwResampleApi().swr_free(&converter_);
  if (converted_frame_ != nullptr) AvUtilApi().av_frame_free(&converted_frame_);
  if (encoder_frame_ != nullptr) AvUtilApi().av_frame_free(&encoder_frame_);
}

bool AudioEncoder::Convert(const AVFrame* frame, AVChannelLayout& layout, int32_t sample_format) {
  const int32_t count = frame->nb_samples;
  if (converter_ == nullptr) {
    // Built from the frame's own layout (not a mask made from it) so the
    // converter never sees its input as changed.
    int result = SwResampleApi().swr_alloc_set_opts2(
        &converter_, &layout, static_cast<AVSampleFormat>(sample_format), frame->sample_rate, &layout,
        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    if (result >= 0 && converter_ != nullptr) result = SwResampleApi().swr_init(converter_);
    if (result < 0 || converter_ == nullptr) {
      if (converter_ != nullptr) SwResampleApi().swr_free(&converter_);
      LogError("failed to create audio format conv ctx");
      return false;
    }
    LogInfo("added audio converter from %d to %d for %s", frame->format, sample_format, name_.c_str());
  }
  if (converted_frame_ != nullptr && converted_frame_->nb_samples != count) {
    AvUtilApi().av_frame_free(&converted_frame_);
  }
  if (converted_frame_ == nullptr) {
    converted_frame_ = AvUtilApi().av_frame_alloc();
    if (converted_frame_ == nullptr) {
      LogError("failed to alloc audio frame");
      return false;
    }
    converted_frame_->pts = frame->pts;
    AvUtilApi().av_channel_layout_copy(&converted_frame_->ch_layout, &layout);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    converted_frame_->channel_layout = frame->channel_layout;
    converted_frame_->channels = frame->channels;
#pragma GCC diagnostic pop
    converted_frame_->sample_rate = frame->sample_rate;
    converted_frame_->format = sample_format;
  }
  if (SwResampleApi().swr_convert_frame(converter_, converted_frame_, frame) != 0 ||
      converted_frame_->nb_samples != count) {
    LogError("failed to convert audio frame from %d to %d", frame->format, sample_format);
    return false;
  }
  return true;
}

bool AudioEncoder::FeedFrame(const AVFrameWrapperPtr& wrapper, int32_t frame_size, int32_t sample_format,
                             AVRational time_base) {
  if (wrapper == nullptr || wrapper->frame == nullptr || frame_size <= 0) return false;
  AVFrame* frame = wrapper->frame;
  uint8_t** source = frame->extended_data;
  const int32_t count = frame->nb_samples;

  // The shape checks come before any conversion so that a changed input
  // is reported as such, not as a converter that no longer fits it.
  if (encoder_frame_ == nullptr) {
    encoder_frame_ = AllocAudioFrame(frame_size, sample_format, GetFrameChannelMask(frame), frame->sample_rate);
    if (encoder_frame_ == nullptr) return false;
  }
  if (frame->sample_rate != encoder_frame_->sample_rate) {
    LogError("audio encoder reset for stream='%s' as sample rate changed (%d -> %d)", name_.c_str(),
             encoder_frame_->sample_rate, frame->sample_rate);
    return false;
  }
  const int32_t channels = GetFrameChannels(encoder_frame_);
  if (GetFrameChannels(frame) != channels) {
    LogError("audio encoder reset for stream='%s' as channel count changed (%d -> %d)", name_.c_str(), channels,
             GetFrameChannels(frame));
    return false;
  }

  if (frame->format != sample_format) {
    // A frame made outside FFmpeg 5.1 may carry only the old count and
    // mask; the converter needs a real layout either way.
    AVChannelLayout layout{};
    if (frame->ch_layout.nb_channels > 0) {
      AvUtilApi().av_channel_layout_copy(&layout, &frame->ch_layout);
    } else {
      AvUtilApi().av_channel_layout_from_mask(&layout, GetFrameChannelMask(frame));
    }
    const bool converted = Convert(frame, layout, sample_format);
    AvUtilApi().av_channel_layout_uninit(&layout);
    if (!converted) return false;
    source = converted_frame_->extended_data;
  }

  const bool has_pts = frame->pts != AV_NOPTS_VALUE && wrapper->time_base.num > 0 && wrapper->time_base.den > 0;
  const int64_t tolerance = AvUtilApi().av_rescale_q(1, AVRational{1, 1000}, time_base);
  for (int32_t offset = 0; offset < count;) {
    if (filled_samples_ == 0) {
      int64_t pts = AV_NOPTS_VALUE;
      if (has_pts) {
        pts = AvUtilApi().av_rescale_q(frame->pts, wrapper->time_base, time_base) + offset;
        if (next_pts_ != AV_NOPTS_VALUE && std::llabs(pts - next_pts_) <= tolerance) pts = next_pts_;
      } else {
        // A frame without a time stamp continues the running count; with
        // nothing to continue, the encoder frame goes without one.
        pts = next_pts_;
      }
      encoder_frame_->pts = pts;
      next_pts_ = pts != AV_NOPTS_VALUE ? pts + frame_size : AV_NOPTS_VALUE;
    }
    const int32_t n = std::min(frame_size - filled_samples_, count - offset);
    AvUtilApi().av_samples_copy(encoder_frame_->extended_data, source, filled_samples_, offset, n, channels,
                                static_cast<AVSampleFormat>(sample_format));
    filled_samples_ += n;
    offset += n;
    if (filled_samples_ < frame_size) return true;
    if (!Encode(encoder_frame_)) return false;
    filled_samples_ = 0;
  }
  return true;
}

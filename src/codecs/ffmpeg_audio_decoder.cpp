#include "codecs/ffmpeg_audio_decoder.h"

#include <cstring>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"

// The old mask and count fields are deprecated in FFmpeg 5.1 but still read
// by parts of it; they are kept in step with AVChannelLayout on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr uint64_t kMonoMask = AV_CH_FRONT_CENTER;
constexpr uint64_t kStereoMask = AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT;

}  // namespace

std::string FFmpegErrorText(int result) {
  char text[64] = {};
  if (AvUtilApi().av_strerror(result, text, sizeof(text)) < 0) {
    std::snprintf(text, sizeof(text), "error %d", result);
  }
  return text;
}

int32_t GetFrameChannels(const AVFrame* frame) {
  if (frame->ch_layout.nb_channels > 0) return frame->ch_layout.nb_channels;
  return frame->channels;
}

uint64_t GetFrameChannelMask(const AVFrame* frame) {
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && frame->ch_layout.u.mask != 0) {
    return frame->ch_layout.u.mask;
  }
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && frame->channel_layout != 0) return frame->channel_layout;
  const int32_t channels = GetFrameChannels(frame);
  return channels > 0 ? static_cast<uint64_t>(AvUtilApi().av_get_default_channel_layout(channels)) : 0;
}

void SetFrameChannelMask(AVFrame* frame, uint64_t mask) {
  AvUtilApi().av_channel_layout_uninit(&frame->ch_layout);
  AvUtilApi().av_channel_layout_from_mask(&frame->ch_layout, mask);
  frame->channel_layout = mask;
  frame->channels = AvUtilApi().av_get_channel_layout_nb_channels(mask);
}

void SetContextChannelMask(AVCodecContext* context, uint64_t mask) {
  AvUtilApi().av_channel_layout_uninit(&context->ch_layout);
  AvUtilApi().av_channel_layout_from_mask(&context->ch_layout, mask);
  context->channel_layout = mask;
  context->channels = AvUtilApi().av_get_channel_layout_nb_channels(mask);
}

AVFrame* AllocAudioFrame(int32_t nb_samples, int32_t sample_format, uint64_t channel_layout, int32_t sample_rate) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  if (frame == nullptr) {
    LogError("failed to alloc audio frame");
    return nullptr;
  }
  frame->nb_samples = nb_samples;
  frame->format = sample_format;
  frame->sample_rate = sample_rate;
  SetFrameChannelMask(frame, channel_layout);
  const int result = AvUtilApi().av_frame_get_buffer(frame, 0);
  if (result < 0) {
    LogError("failed to alloc audio buffer, %d", result);
    AvUtilApi().av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

FFmpegAudioDecoder::FFmpegAudioDecoder(int32_t codec_id, int32_t thread_count, std::string decoder_name)
    : codec_id_(codec_id), thread_count_(thread_count), decoder_name_(std::move(decoder_name)) {}

FFmpegAudioDecoder::~FFmpegAudioDecoder() {
  if (context_ != nullptr) {
    AvCodecApi().avcodec_close(context_);
    AvUtilApi().av_free(context_->extradata);
    context_->extradata = nullptr;
    AvUtilApi().av_free(context_);
    context_ = nullptr;
  }
  if (frame_ != nullptr) AvUtilApi().av_frame_free(&frame_);
}

bool FFmpegAudioDecoder::Open() {
  const AVCodec* decoder = decoder_name_.empty()
                               ? AvCodecApi().avcodec_find_decoder(static_cast<AVCodecID>(codec_id_))
                               : AvCodecApi().avcodec_find_decoder_by_name(decoder_name_.c_str());
  if (decoder == nullptr) return false;
  AVCodecContext* context = AvCodecApi().avcodec_alloc_context3(decoder);
  if (context == nullptr) return false;
  SetPacketTimeBase(context, time_base_);
  if (sample_rate_ != -1) context->sample_rate = sample_rate_;
  if (channel_count_ != -1) {
    // Mono and stereo are all the transcoder's outputs carry; a wider input
    // is refused here rather than downmixed behind the operator's back.
    if (channel_count_ != 1 && channel_count_ != 2) {
      FreeCodecContext(context);
      return false;
    }
    SetContextChannelMask(context, channel_count_ == 1 ? kMonoMask : kStereoMask);
  }
  if (thread_count_ >= 0) context->thread_count = thread_count_;
  if (!audio_config_.empty()) {
    // FFmpeg reads past the end of its input: the zero tail is required.
    auto* extradata = static_cast<uint8_t*>(AvUtilApi().av_mallocz(audio_config_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extradata == nullptr) {
      FreeCodecContext(context);
      return false;
    }
    std::memcpy(extradata, audio_config_.data(), audio_config_.size());
    context->extradata = extradata;
    context->extradata_size = static_cast<int>(audio_config_.size());
    audio_config_.clear();
  }
  if (AvCodecApi().avcodec_open2(context, decoder, nullptr) < 0) {
    AvUtilApi().av_free(context->extradata);
    context->extradata = nullptr;
    AvUtilApi().av_channel_layout_uninit(&context->ch_layout);
    // Closing also frees the decoder's private data, allocated with the
    // context even when it never opened.
    FreeCodecContext(context);
    return false;
  }
  context_ = context;
  open_ = true;
  return true;
}

bool FFmpegAudioDecoder::WritePacket(const AVPacketWrapperPtr& packet) {
  if (!open_ && !Open()) return false;
  return Decode(packet != nullptr ? packet->Get() : nullptr);
}

bool FFmpegAudioDecoder::Decode(AVPacket* packet) {
  int result = AvCodecApi().avcodec_send_packet(context_, packet);
  bool pending = false;
  if (result == AVERROR(EAGAIN)) {
    pending = true;
  } else if (result != 0) {
    LogError("failed to send audio pkt to decoder [%s]: %s", name_.c_str(), FFmpegErrorText(result).c_str());
    return true;
  }
  for (;;) {
    if (frame_ == nullptr) {
      frame_ = AvUtilApi().av_frame_alloc();
      if (frame_ == nullptr) {
        LogError("failed to alloc audio frame");
        return false;
      }
    }
    result = AvCodecApi().avcodec_receive_frame(context_, frame_);
    if (result == AVERROR(EAGAIN)) {
      if (!pending) return true;
      pending = false;
      result = AvCodecApi().avcodec_send_packet(context_, packet);
      if (result != 0) {
        LogError("failed to send again audio pkt to decoder [%s]: %s ", name_.c_str(), FFmpegErrorText(result).c_str());
        // A decoder that refuses twice in a row would spin forever.
        return result != AVERROR(EAGAIN);
      }
      continue;
    }
    if (result != 0) {
      LogError("failed to recv decoded audio from decoder [%s]: %s", name_.c_str(), FFmpegErrorText(result).c_str());
      return true;
    }
    if (!DeliverFrame()) return false;
  }
}

bool FFmpegAudioDecoder::DeliverFrame() {
  if (frame_->pts != AV_NOPTS_VALUE) {
    base_pts_ = frame_->pts;
    samples_since_base_ = frame_->nb_samples;
  } else if (context_->sample_rate > 0 && base_pts_ != AV_NOPTS_VALUE && time_base_.num > 0 && time_base_.den > 0) {
    // Counted from the base rather than stepped per frame, so rounding never
    // accumulates. Before any base exists there is nothing to count from and
    // the frame stays without a time stamp.
    frame_->pts = base_pts_ + AvUtilApi().av_rescale_q(samples_since_base_, AVRational{1, context_->sample_rate},
                                                       time_base_);
    samples_since_base_ += frame_->nb_samples;
  }
  if (outputs_.empty()) return false;
  auto wrapper = std::make_shared<AVFrameWrapper>(frame_, time_base_);
  frame_ = nullptr;
  return WriteFrame(wrapper);
}

#include "codecs/ffmpeg_audio_encoder.h"

#include <cstring>
#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/base/logger.h"

FFmpegAudioEncoder::FFmpegAudioEncoder(std::shared_ptr<AudioPacketWriter> writer, std::string encoder_name)
    : writer_(std::move(writer)), encoder_name_(std::move(encoder_name)) {}

FFmpegAudioEncoder::~FFmpegAudioEncoder() { FreeCodecContext(context_); }

bool FFmpegAudioEncoder::Write(const AVFrameWrapperPtr& frame) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  if (!open_ && !Open(frame->frame->sample_rate, GetFrameChannelMask(frame->frame))) return false;
  return FeedFrame(frame, context_->frame_size, context_->sample_fmt, context_->time_base);
}

bool FFmpegAudioEncoder::Open(int32_t sample_rate, uint64_t channel_layout) {
  const AVCodec* encoder = encoder_name_.empty()
                               ? AvCodecApi().avcodec_find_encoder(AV_CODEC_ID_AAC)
                               : AvCodecApi().avcodec_find_encoder_by_name(encoder_name_.c_str());
  if (encoder == nullptr) {
    LogError("failed to find %s audio encoder", encoder_name_.empty() ? "aac" : encoder_name_.c_str());
    return false;
  }
  if (sample_rate <= 0 || channel_layout == 0) {
    LogError("failed to open %s audio encoder: no sample rate or channel layout for [%s]", encoder->name,
             name_.c_str());
    return false;
  }
  AVCodecContext* context = AvCodecApi().avcodec_alloc_context3(encoder);
  if (context == nullptr) return false;
  ApplyCodecOptions(context, parameters_, name_.c_str());
  const char* ffmpeg_name = encoder->name != nullptr ? encoder->name : "";
  if (std::strcmp(ffmpeg_name, "libfdk_aac") == 0) {
    context->sample_fmt = AV_SAMPLE_FMT_S16;
    context->flags = AV_CODEC_FLAG_GLOBAL_HEADER;
  } else if (std::strcmp(ffmpeg_name, "libopus") == 0 || std::strcmp(ffmpeg_name, "mp2") == 0) {
    context->sample_fmt = AV_SAMPLE_FMT_S16;
  } else {
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  }
  context->sample_rate = sample_rate;
  context->time_base = AVRational{1, sample_rate};
  SetContextChannelMask(context, channel_layout);
  context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  const int result = AvCodecApi().avcodec_open2(context, encoder, nullptr);
  if (result < 0) {
    LogError("failed to open %s audio encoder: %s", ffmpeg_name, FFmpegErrorText(result).c_str());
    AvUtilApi().av_channel_layout_uninit(&context->ch_layout);
    FreeCodecContext(context);
    return false;
  }
  writer_->SetTimeBase(context->time_base);
  if (!writer_->SetAudioConfig(context->extradata, static_cast<uint32_t>(std::max(context->extradata_size, 0)))) {
    FreeCodecContext(context);
    return false;
  }
  switch (context->codec_id) {
    case AV_CODEC_ID_AAC:
      writer_->SetAudioFormat(kAudioFormatAac);
      break;
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_MP2:
      writer_->SetAudioFormat(context->codec_id == AV_CODEC_ID_AC3    ? kAudioFormatAc3
                              : context->codec_id == AV_CODEC_ID_EAC3 ? kAudioFormatEac3
                                                                      : kAudioFormatMp2);
      writer_->SetSampleRate(context->sample_rate);
      writer_->SetChannelCount(context->ch_layout.nb_channels);
      break;
    case AV_CODEC_ID_OPUS:
      writer_->SetAudioFormat(kAudioFormatOpus);
      break;
    default:
      // Opened fine, but no packet writer can carry this codec.
      FreeCodecContext(context);
      return false;
  }
  context_ = context;
  open_ = true;
  return true;
}

bool FFmpegAudioEncoder::Encode(AVFrame* frame) {
  if (context_ == nullptr) return true;
  int result = AvCodecApi().avcodec_send_frame(context_, frame);
  bool pending = false;
  if (result == AVERROR(EAGAIN)) {
    pending = true;
  } else if (result != 0) {
    // A second drain of the same encoder is answered with EOF: nothing left.
    if (frame == nullptr && result == AVERROR_EOF) return true;
    LogError("failed to send audio frame to encoder: %s", FFmpegErrorText(result).c_str());
    return false;
  }
  for (;;) {
    auto packet = std::make_shared<AVPacketWrapper>();
    result = AvCodecApi().avcodec_receive_packet(context_, packet->Get());
    if (result == AVERROR(EAGAIN)) {
      if (!pending) return true;
      pending = false;
      result = AvCodecApi().avcodec_send_frame(context_, frame);
      if (result != 0) {
        LogError("failed to send again audio frame to encoder: %s", FFmpegErrorText(result).c_str());
        return false;
      }
      continue;
    }
    if (result == AVERROR_EOF && frame == nullptr) return true;
    if (result != 0) {
      LogError("failed to recv encoded audio packet from encoder: %s", FFmpegErrorText(result).c_str());
      return false;
    }
    // FFmpeg shifts packets back by the encoder's start delay; adding it
    // again lines the first packet up with the first frame. An unset time
    // stamp stays unset rather than turning into a huge negative number.
    AVPacket* encoded = packet->Get();
    if (encoded->pts != AV_NOPTS_VALUE) encoded->pts += context_->initial_padding;
    if (encoded->dts != AV_NOPTS_VALUE) encoded->dts += context_->initial_padding;
    if (!writer_->WritePacket(packet)) return false;
  }
}

bool FFmpegAudioEncoder::AcceptsFrame(const AVFrameWrapperPtr& frame) {
  if (frame == nullptr || frame->frame == nullptr) return true;
  const AVFrame* encoder_frame = GetEncoderFrame();
  if (encoder_frame == nullptr || context_ == nullptr) return true;
  return GetFrameChannels(frame->frame) == GetFrameChannels(encoder_frame);
}

bool FFmpegAudioEncoder::Flush() { return Encode(nullptr); }

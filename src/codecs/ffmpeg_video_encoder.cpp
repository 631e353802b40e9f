#include "codecs/ffmpeg_video_encoder.h"

#include <cstring>
#include <utility>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "codecs/shared_hw_device.h"
#include "core/base/logger.h"
#include "formats/nal_forms.h"

namespace {

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool SameRational(AVRational a, AVRational b) { return a.num == b.num && a.den == b.den; }

}  // namespace

bool IsLengthPrefixed(const uint8_t* bytes, uint32_t size) {
  uint32_t position = 0;
  while (size - position > 4) {
    const uint32_t length = (static_cast<uint32_t>(bytes[position]) << 24) |
                            (static_cast<uint32_t>(bytes[position + 1]) << 16) |
                            (static_cast<uint32_t>(bytes[position + 2]) << 8) | bytes[position + 3];
    position += 4;
    if (length == 0 || length > size - position) return false;
    position += length;
  }
  return position == size;
}

FFmpegVideoEncoder::FFmpegVideoEncoder(std::string encoder_name, std::shared_ptr<AvcPacketWriter> writer)
    : encoder_name_(std::move(encoder_name)), writer_(std::move(writer)) {}

FFmpegVideoEncoder::~FFmpegVideoEncoder() {
  if (context_ != nullptr) FreeCodecContext(context_);
}

void FFmpegVideoEncoder::SetParameters(const ParameterMap& parameters) {
  parameters_ = parameters;
  TakeKeepSar(parameters_);
}

bool FFmpegVideoEncoder::Open(int32_t width, int32_t height, AVRational frame_time_base, AVRational frame_duration,
                              int32_t pixel_format, AVRational sample_aspect_ratio, const int32_t colour[3],
                              AVBufferRef* hw_frames) {
  const AvCodecFunctions& codec_api = AvCodecApi();
  const AvUtilFunctions& util = AvUtilApi();
  const AVCodec* encoder = codec_api.avcodec_find_encoder_by_name(encoder_name_.c_str());
  if (encoder == nullptr) {
    LogError("failed to find %s video encoder for [%s]", encoder_name_.c_str(), name_.c_str());
    return false;
  }
  AVCodecContext* context = codec_api.avcodec_alloc_context3(encoder);
  if (context == nullptr) {
    LogError("failed to alloc %s video encoder context for [%s]", encoder_name_.c_str(), name_.c_str());
    return false;
  }
  // Every return below frees the context unless it was kept.
  struct ContextGuard {
    AVCodecContext*& context;
    ~ContextGuard() {
      if (context != nullptr) FreeCodecContext(context);
    }
  } guard{context};

  const bool qsv = EndsWith(encoder_name_, "_qsv");
  const bool netint = EndsWith(encoder_name_, "_ni_enc");
  // Key frames the encoder thread asks for must be IDR frames, or a
  // segment would start on a picture that refers to the one before it.
  if (!qsv && !netint && parameters_.find("forced-idr") == parameters_.end()) parameters_["forced-idr"] = "true";

  time_base_ = (SameRational(frame_time_base, {1, 1000}) || SameRational(frame_time_base, {1, 90000}))
                   ? frame_time_base
                   : AVRational{1, 90000};

  const int32_t fps_n = GetParamIntInRange(parameters_, "fps_n", 1, 2147483647, -1);
  const int32_t fps_d = GetParamIntInRange(parameters_, "fps_d", 1, 2147483647, -1);
  parameters_.erase("fps_n");
  parameters_.erase("fps_d");
  if (fps_n > 0 && fps_d > 0) {
    frame_duration = AVRational{fps_d, fps_n};
  } else if (frame_duration.num <= 0 || frame_duration.den <= 0 || frame_duration.den / frame_duration.num > 100) {
    frame_duration = AVRational{1, 25};
  }

  ApplyCodecOptions(context, parameters_, name_.c_str());

  int32_t chosen_format = pixel_format;
  if (encoder->pix_fmts != nullptr) {
    bool listed = false;
    for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) listed = listed || *f == pixel_format;
    if (!listed) {
      chosen_format = codec_api.avcodec_find_best_pix_fmt_of_list(encoder->pix_fmts,
                                                                  static_cast<AVPixelFormat>(pixel_format), 0, nullptr);
      if (chosen_format == AV_PIX_FMT_NONE) {
        LogError("failed to find conv format for [%s]", name_.c_str());
        return false;
      }
      if (!CreateConverter(width, height, pixel_format, chosen_format)) {
        LogError("failed to create frame converter: %d->%d for [%s]", pixel_format, chosen_format, name_.c_str());
        return false;
      }
    }
  }
  context->pix_fmt = static_cast<AVPixelFormat>(chosen_format);
  input_pixel_format_ = pixel_format;
  context->width = width;
  context->height = height;
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  if (EndsWith(encoder_name_, "_nvenc")) {
    if (hw_frames != nullptr) {
      context->hw_frames_ctx = util.av_buffer_ref(hw_frames);
    } else {
      context->hw_device_ctx = CreateSharedHwDevice(GetGpuParam(parameters_), true, name_);
      if (context->hw_device_ctx == nullptr) return false;
    }
  } else if (qsv) {
    return false;
  } else if (netint) {
    // Twice the ticks, so that the halving rounds half up.
    const int32_t v = static_cast<int32_t>((int64_t{2} * frame_duration.num * time_base_.den) /
                                           (int64_t{time_base_.num} * frame_duration.den));
    context->ticks_per_frame = v / 2 + (v % 2 != 0 ? 1 : 0);
  }

  context->time_base = time_base_;
  context->framerate = AVRational{frame_duration.den, frame_duration.num};
  LogDebug("time_base=%d/%d, framerate=%d/%d for [%s]", time_base_.num, time_base_.den, context->framerate.num,
           context->framerate.den, name_.c_str());

  if (keep_sar_) {
    if (sample_aspect_ratio.num <= 0 || sample_aspect_ratio.den <= 0) {
      keep_sar_ = false;
    } else {
      context->sample_aspect_ratio = sample_aspect_ratio;
      sample_aspect_ratio_ = sample_aspect_ratio;
    }
  }
  context->color_primaries = static_cast<AVColorPrimaries>(colour[0]);
  context->color_trc = static_cast<AVColorTransferCharacteristic>(colour[1]);
  context->colorspace = static_cast<AVColorSpace>(colour[2]);

  const int result = codec_api.avcodec_open2(context, encoder, nullptr);
  if (result < 0) {
    LogError("failed to open %s video encoder for [%s]: %s", encoder->name, name_.c_str(),
             FFmpegErrorText(result).c_str());
    return false;
  }
  context_ = context;
  context = nullptr;  // kept: the guard leaves it alone
  writer_->SetTimeBase(time_base_);
  if (context_->extradata != nullptr && context_->extradata_size >= 1 && !SendConfig()) return false;
  return true;
}

bool FFmpegVideoEncoder::AcceptsFrame(const AVFrameWrapperPtr& frame) {
  if (!opened_ || context_ == nullptr) return true;
  const AVFrame* raw = frame->frame;
  if (raw->width != context_->width || raw->height != context_->height) return false;
  if (raw->format != input_pixel_format_) return false;
  if (raw->hw_frames_ctx != nullptr && context_->hw_frames_ctx != nullptr &&
      raw->hw_frames_ctx->data != context_->hw_frames_ctx->data) {
    return false;
  }
  if (keep_sar_ && av_cmp_q(raw->sample_aspect_ratio, context_->sample_aspect_ratio) != 0) return false;
  return true;
}

bool FFmpegVideoEncoder::Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  const AVFrame* raw = frame->frame;
  const int32_t colour[3] = {raw->color_primaries, raw->color_trc, raw->colorspace};
  if (!opened_) {
    if (!Open(raw->width, raw->height, frame->time_base, frame->frame_duration, raw->format, raw->sample_aspect_ratio,
              colour, raw->hw_frames_ctx)) {
      return false;
    }
    opened_ = true;
  }
  if (raw->width != context_->width || raw->height != context_->height) {
    LogError("failed to change frame size from %dx%d to %dx%d on the fly for [%s]", context_->width,
             context_->height, raw->width, raw->height, name_.c_str());
    return false;
  }
  if (raw->format != input_pixel_format_) {
    LogError("failed to change frame format from %d to %d on the fly for [%s]", input_pixel_format_, raw->format,
             name_.c_str());
    return false;
  }
  if (keep_sar_ && av_cmp_q(raw->sample_aspect_ratio, context_->sample_aspect_ratio) != 0) {
    LogError("failed to change sar from %d/%d to %d/%d on the fly for [%s]", context_->sample_aspect_ratio.num,
             context_->sample_aspect_ratio.den, raw->sample_aspect_ratio.num, raw->sample_aspect_ratio.den,
             name_.c_str());
    return false;
  }
  if (raw->color_primaries != context_->color_primaries || raw->color_trc != context_->color_trc ||
      raw->colorspace != context_->colorspace) {
    LogError("failed to change color params from %d/%d/%d to %d/%d/%d on the fly for [%s]",
             context_->color_primaries, context_->color_trc, context_->colorspace, raw->color_primaries,
             raw->color_trc, raw->colorspace, name_.c_str());
    return false;
  }
  if (!SameRational(frame->time_base, time_base_)) {
    // An unset pts stays unset: rescaling AV_NOPTS_VALUE would turn it into
    // a timestamp far in the past.
    const int64_t source = pts != AV_NOPTS_VALUE ? pts : raw->pts;
    pts = source != AV_NOPTS_VALUE ? AvUtilApi().av_rescale_q(source, frame->time_base, time_base_) : AV_NOPTS_VALUE;
  }
  AVFrameWrapperPtr converted;
  if (!ConvertFrame(converted, frame)) {
    LogError("failed to convert frame: %d->%d for [%s]", raw->format, context_->pix_fmt, name_.c_str());
    return false;
  }
  AVFrameWrapperPtr sent = converted;
  if (force_key_frame || pts != AV_NOPTS_VALUE) {
    // The input frame is shared with other consumers and never changed.
    AVFrame* clone = AvUtilApi().av_frame_clone(converted->frame);
    if (clone == nullptr) return false;
    if (force_key_frame) {
      clone->pict_type = AV_PICTURE_TYPE_I;
      clone->key_frame = 1;
    }
    if (pts != AV_NOPTS_VALUE) clone->pts = pts;
    sent = std::make_shared<AVFrameWrapper>(clone, converted->time_base, converted->frame_duration, nullptr);
  }
  const int result = AvCodecApi().avcodec_send_frame(context_, sent->frame);
  if (result < 0 && result != AVERROR(EAGAIN)) {
    LogError("failed to send video frame to encoder for [%s]: %s", name_.c_str(), FFmpegErrorText(result).c_str());
    return false;
  }
  return ReceivePackets(sent->frame, result == AVERROR(EAGAIN));
}

bool FFmpegVideoEncoder::ReceivePackets(const AVFrame* resend_frame, bool resend) {
  const AvCodecFunctions& api = AvCodecApi();
  // Each turn hands out a packet or resends once; an encoder that answers
  // EAGAIN to both ends through the resend rule.
  for (int turns = 0; turns < 100000; ++turns) {
    auto packet = std::make_shared<AVPacketWrapper>();
    const int result = api.avcodec_receive_packet(context_, packet->Get());
    if (result == AVERROR(EAGAIN)) {
      if (!resend) return true;
      resend = false;
      const int sent = api.avcodec_send_frame(context_, resend_frame);
      if (sent < 0) {
        LogError("failed to send again video frame to encoder for [%s]: %s", name_.c_str(),
                 FFmpegErrorText(sent).c_str());
        return false;
      }
      continue;
    }
    if (result < 0) {
      LogError("failed to recv encoded video packet from encoder for [%s]: %s", name_.c_str(),
               FFmpegErrorText(result).c_str());
      return false;
    }
    if (!WriteEncodedPacket(packet)) return false;
  }
  return true;
}

bool FFmpegVideoEncoder::WriteEncodedPacket(const AVPacketWrapperPtr& packet) {
  AVPacket* read = packet->Get();
  if (read->dts < 0) read->dts = 0;  // AV_NOPTS_VALUE included
  if (read->pts != AV_NOPTS_VALUE && read->pts < read->dts) read->dts = read->pts;
  AVPacketWrapperPtr written = packet;
  if (!IsLengthPrefixed(read->data, static_cast<uint32_t>(read->size))) {
    converted_.Clear();
    if (!AppendAnnexBAsLengthPrefixed(converted_, read->data, static_cast<uint32_t>(read->size))) {
      LogError("failed to convert annexb buffer to avcc for [%s]", name_.c_str());
      return false;
    }
    written = std::make_shared<AVPacketWrapper>();
    AVPacket* out = written->Get();
    out->dts = read->dts;
    out->pts = read->pts;
    out->flags = read->flags;
    out->data = converted_.Data();
    out->size = static_cast<int>(converted_.Size());
  }
  if (!SendConfig()) return false;
  return writer_->WritePacket(written);
}

bool FFmpegVideoEncoder::SendConfig() {
  if (config_sent_) return true;
  if (context_ == nullptr) return false;
  if (context_->extradata == nullptr || context_->extradata_size < 1) {
    LogError("failed to get encoder extradata for [%s]", name_.c_str());
    return false;
  }
  const uint8_t* extradata = context_->extradata;
  const uint32_t size = static_cast<uint32_t>(context_->extradata_size);
  const bool prefixed = IsLengthPrefixed(extradata, size);
  if (context_->codec_id == AV_CODEC_ID_HEVC) {
    HevcConfigHelper helper;
    if (prefixed ? !helper.AddLengthPrefixed(extradata, size) : !helper.AddAnnexB(extradata, size)) {
      LogError(prefixed ? "failed to parse avcc sps/pps/vps for [%s]" : "failed to parse annexb sps/pps/vps for [%s]",
               name_.c_str());
      return false;
    }
    writer_->SetParameterSets(helper.GetVpsList(), helper.GetSpsList(), helper.GetPpsList());
  } else if (context_->codec_id == AV_CODEC_ID_H264) {
    H264ConfigRecordBuilder builder;
    if (prefixed ? !builder.AddLengthPrefixed(extradata, size) : !builder.AddAnnexB(extradata, size)) {
      LogError(prefixed ? "failed to parse avcc sps/pps for [%s]" : "failed to parse annexb sps/pps/vps for [%s]",
               name_.c_str());
      return false;
    }
    std::vector<uint8_t> record;
    if (!builder.Build(record)) {
      LogError("failed to build avc config record for [%s]", name_.c_str());
      return false;
    }
    writer_->SetDecoderConfig(record.data(), static_cast<uint32_t>(record.size()));
  } else {
    return false;
  }
  config_sent_ = true;
  return true;
}

bool FFmpegVideoEncoder::Flush() {
  if (context_ == nullptr) return true;
  const AvCodecFunctions& api = AvCodecApi();
  if (api.avcodec_send_frame(context_, nullptr) < 0) return false;
  // Bounded by what the encoder still holds: each turn takes one packet.
  for (;;) {
    auto packet = std::make_shared<AVPacketWrapper>();
    const int result = api.avcodec_receive_packet(context_, packet->Get());
    if (result == AVERROR_EOF) return true;
    if (result < 0) {
      LogError("failed to recv encoded video packet during flush from encoder for [%s]: %s", name_.c_str(),
               FFmpegErrorText(result).c_str());
      return false;
    }
    if (!WriteEncodedPacket(packet)) return false;
  }
}

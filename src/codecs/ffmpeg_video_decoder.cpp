#include "codecs/ffmpeg_video_decoder.h"

#include <cstring>

#include "codecs/codec_libraries.h"
#include "codecs/file_input_reader.h"
#include "codecs/shared_hw_device.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "formats/hevc_config.h"
#include "formats/sei_readers.h"

namespace {

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string ErrorText(int error) {
  char text[64] = {};
  AvUtilApi().av_strerror(error, text, sizeof(text));
  return text;
}

// libavcodec reads past the end of extradata in whole words.
constexpr int kExtradataPadding = 64;

}  // namespace

FFmpegVideoDecoder::FFmpegVideoDecoder(AVCodecID codec_id, int32_t thread_count)
    : VideoDecoder(false), codec_id_(codec_id), thread_count_(thread_count) {}

FFmpegVideoDecoder::FFmpegVideoDecoder(std::string decoder_name, ParameterMap parameters, ParameterMap codec_options)
    : VideoDecoder(GetParamBool(parameters, "forward_cea708", false)),
      codec_id_(AV_CODEC_ID_NONE),
      decoder_name_(std::move(decoder_name)),
      parameters_(std::move(parameters)),
      codec_options_(std::move(codec_options)) {}

FFmpegVideoDecoder::~FFmpegVideoDecoder() {
  if (still_converter_ != nullptr) SwScaleApi().sws_freeContext(still_converter_);
  CloseContext();
  if (work_frame_ != nullptr) AvUtilApi().av_frame_free(&work_frame_);
  if (stored_still_frame_ != nullptr) AvUtilApi().av_frame_free(&stored_still_frame_);
}

void FFmpegVideoDecoder::CloseContext() {
  if (context_ == nullptr) return;
  if (context_->extradata != nullptr) {
    AvUtilApi().av_free(context_->extradata);
    context_->extradata = nullptr;
    context_->extradata_size = 0;
  }
  FreeCodecContext(context_);
  opened_ = false;
}

bool FFmpegVideoDecoder::SetContextExtradata() {
  uint8_t* copy = static_cast<uint8_t*>(AvUtilApi().av_mallocz(decoder_config_.size() + kExtradataPadding));
  if (copy == nullptr) return false;
  std::memcpy(copy, decoder_config_.data(), decoder_config_.size());
  if (context_->extradata != nullptr) AvUtilApi().av_free(context_->extradata);
  context_->extradata = copy;
  context_->extradata_size = static_cast<int>(decoder_config_.size());
  decoder_config_.clear();
  return true;
}

bool FFmpegVideoDecoder::Open() {
  const AvCodecFunctions& codec = AvCodecApi();
  // A QuickSync decoder through FFmpeg would need a device this path never
  // makes; the QuickSync decoder proper is a class of its own.
  if (EndsWith(decoder_name_, "_qsv")) return false;
  const AVCodec* decoder = decoder_name_.empty() ? codec.avcodec_find_decoder(codec_id_)
                                                 : codec.avcodec_find_decoder_by_name(decoder_name_.c_str());
  if (decoder == nullptr) return false;
  context_ = codec.avcodec_alloc_context3(decoder);
  if (context_ == nullptr) return false;
  ApplyCodecOptions(context_, codec_options_, name_.c_str());
  SetPacketTimeBase(context_, time_base_);
  if (!decoder_config_.empty() && !SetContextExtradata()) {
    CloseContext();
    return false;
  }
  if (thread_count_ >= 0) context_->thread_count = thread_count_;
  if (EndsWith(decoder_name_, "_cuvid")) {
    AVBufferRef* device = CreateSharedHwDevice(GetGpuParam(parameters_), false, name_);
    if (device == nullptr) {
      CloseContext();
      return false;
    }
    context_->hw_device_ctx = device;
    context_->pix_fmt = AV_PIX_FMT_CUDA;
    context_->framerate = AVRational{25, 1};
    hardware_frames_ = true;
  }
  if (codec.avcodec_open2(context_, decoder, nullptr) < 0) {
    CloseContext();
    return false;
  }
  codec_id_ = decoder->id;
  opened_ = true;
  LogDebug("created decoder for [%s] n='%s' ln='%s'", name_.c_str(), decoder->name,
           decoder->long_name != nullptr ? decoder->long_name : "");
  return true;
}

bool FFmpegVideoDecoder::WritePacket(const AVPacketWrapperPtr& packet) {
  const AvUtilFunctions& util = AvUtilApi();
  if (stored_still_frame_ != nullptr) {
    if (work_frame_ != nullptr) util.av_frame_free(&work_frame_);
    work_frame_ = util.av_frame_clone(stored_still_frame_);
    if (work_frame_ == nullptr) return false;
    const AVPacket* read = packet->Get();
    work_frame_->pts = read->pts != AV_NOPTS_VALUE ? read->pts : read->dts;
    return DeliverFrame();
  }
  if (!opened_ && !Open()) return false;
  AVPacket* read = packet->Get();
  AvCodecApi().av_packet_free_side_data(read);
  if (!decoder_config_.empty()) {
    if (context_->extradata != nullptr) {
      uint8_t* side = AvCodecApi().av_packet_new_side_data(read, AV_PKT_DATA_NEW_EXTRADATA, decoder_config_.size());
      if (side == nullptr) return false;
      std::memcpy(side, decoder_config_.data(), decoder_config_.size());
      decoder_config_.clear();
    } else if (!SetContextExtradata()) {
      return false;
    }
  }
  const bool read_timecodes = timecode_mode_ == 1 && avc_sps_info_.pic_struct_present_flag;
  if (codec_id_ == AV_CODEC_ID_H264 && (forward_cea708_ || read_timecodes)) {
    CaptionSlot captions;
    TimecodeSlot timecode;
    if (read->data != nullptr && read->size > 0 &&
        !ParseH264SeiUnits(read->data, static_cast<uint32_t>(read->size), forward_cea708_ ? &captions : nullptr,
                           read_timecodes ? &timecode : nullptr, avc_sps_info_)) {
      return false;
    }
    QueueCea708(read->dts, read->pts, captions);
    QueueSeiTimecode(read->dts, read->pts, timecode);
  }
  return Decode(packet);
}

bool FFmpegVideoDecoder::Decode(const AVPacketWrapperPtr& packet) {
  const AvCodecFunctions& codec = AvCodecApi();
  if (context_ == nullptr) return true;  // never opened: nothing inside to drain
  AVPacket* sent = packet != nullptr ? packet->Get() : nullptr;
  bool resend = false;
  int result = codec.avcodec_send_packet(context_, sent);
  if (result == AVERROR(EAGAIN)) {
    resend = true;
  } else if (result < 0 && !(sent == nullptr && result == AVERROR_EOF)) {
    LogError("failed to send video pkt to decoder [%s]: %s ", name_.c_str(), ErrorText(result).c_str());
    return true;
  }
  // Each turn either hands out a frame or resends once; a decoder that
  // keeps answering EAGAIN to both ends the loop through the resend rule.
  for (int turns = 0; turns < 100000; ++turns) {
    if (work_frame_ == nullptr) {
      work_frame_ = AvUtilApi().av_frame_alloc();
      if (work_frame_ == nullptr) return false;
    }
    result = codec.avcodec_receive_frame(context_, work_frame_);
    if (result == AVERROR(EAGAIN)) {
      if (!resend) return true;
      resend = false;
      result = codec.avcodec_send_packet(context_, sent);
      if (result < 0) {
        LogError("failed to send again video pkt to decoder [%s]: %s ", name_.c_str(), ErrorText(result).c_str());
        return result != AVERROR(EAGAIN);
      }
      continue;
    }
    if (result == AVERROR_EOF) return true;
    if (result < 0) {
      LogError("failed to recv decoded video frame [%s]: %s ", name_.c_str(), ErrorText(result).c_str());
      return true;
    }
    if (codec_id_ == AV_CODEC_ID_MPEG2VIDEO && work_frame_->best_effort_timestamp != AV_NOPTS_VALUE) {
      work_frame_->pts = work_frame_->best_effort_timestamp;
    }
    if (!DeliverFrame()) return false;
  }
  return true;
}

bool FFmpegVideoDecoder::DeliverFrame() {
  if (work_frame_ == nullptr || context_ == nullptr) return false;
  const AvUtilFunctions& util = AvUtilApi();
  AVRational frame_duration{context_->framerate.den, context_->framerate.num};
  if (IsStillImageCodec(codec_id_)) {
    const int64_t second =
        time_base_.den != 0 ? int64_t{time_base_.num} * work_frame_->pts / time_base_.den : work_frame_->pts;
    if (first_still_frame_ || second != last_still_second_) {
      work_frame_->key_frame = 1;
      last_still_second_ = second;
      first_still_frame_ = false;
    } else {
      work_frame_->key_frame = 0;
    }
    frame_duration = time_base_;
    const int format = work_frame_->format;
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_NV12) {
      AVFrame* converted = util.av_frame_alloc();
      if (converted == nullptr) return false;
      converted->format = AV_PIX_FMT_NV12;
      converted->width = work_frame_->width;
      converted->height = work_frame_->height;
      bool ok = util.av_frame_copy_props(converted, work_frame_) >= 0 && util.av_frame_get_buffer(converted, 0) >= 0;
      if (ok && still_converter_ == nullptr) {
        still_converter_ = SwScaleApi().sws_getContext(work_frame_->width, work_frame_->height,
                                                       static_cast<AVPixelFormat>(format), work_frame_->width,
                                                       work_frame_->height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                                       nullptr, nullptr);
        ok = still_converter_ != nullptr;
      }
      if (ok) {
        ok = SwScaleApi().sws_scale(still_converter_, work_frame_->data, work_frame_->linesize, 0,
                                    work_frame_->height, converted->data, converted->linesize) >= 0;
      }
      if (!ok) {
        util.av_frame_free(&converted);
        return false;
      }
      util.av_frame_free(&work_frame_);
      work_frame_ = converted;
    }
    if (still_image_repeat_ && stored_still_frame_ == nullptr && codec_id_ != AV_CODEC_ID_GIF) {
      stored_still_frame_ = util.av_frame_clone(work_frame_);
      if (stored_still_frame_ == nullptr) return false;
    }
  }
  auto wrapper = std::make_shared<AVFrameWrapper>(work_frame_, time_base_, frame_duration, nullptr);
  work_frame_ = nullptr;
  return WriteFrame(wrapper);
}

void FFmpegVideoDecoder::SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) {
  // Without an SPS the record still carries the VPS and PPS, with the
  // defaults of an unread SPS.
  HevcSpsInfo info;
  if (!sps.empty() && sps.front().Data() != nullptr) {
    if (!ParseHevcSps(sps.front().Data(), sps.front().Size(), info)) {
      LogError("set_hevc_info function failed, get_h265_sps_info call failed for [%s]", name_.c_str());
      return;
    }
  }
  SocketBuffer record(2048, 4096);
  if (!info.WriteHvcC(record, vps, sps, pps)) {
    LogError("set_hevc_info function failed, buildHEVCDecoderConfigurationRecord call failed for [%s]",
             name_.c_str());
    return;
  }
  SetDecoderConfig(record.Data(), record.Size());
}

int64_t FFmpegVideoDecoder::GetFrameDuration() {
  if (context_ == nullptr || context_->framerate.num <= 0 || context_->framerate.den <= 0) return 0;
  return AvUtilApi().av_rescale_q(1, AVRational{context_->framerate.den, context_->framerate.num}, time_base_);
}

bool FFmpegVideoDecoder::Flush() { return Decode(nullptr); }

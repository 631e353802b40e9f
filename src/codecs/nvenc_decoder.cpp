#include "codecs/nvenc_decoder.h"

#include <algorithm>
#include <utility>

#include "codecs/nvenc_context_cache.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/annexb.h"
#include "formats/sei_readers.h"

namespace {

constexpr uint32_t kBufferStep = 1024;
constexpr uint32_t kBufferLimit = 0xA00000;
constexpr unsigned long kCreatePreferCuvid = 4;
constexpr int kSurfaceNv12 = 0;

}  // namespace

NvencDecoder::NvencDecoder(int32_t codec, std::string gpu, int32_t deinterlace, bool forward_cea708)
    : VideoDecoder(forward_cea708),
      gpu_(std::move(gpu)),
      deinterlace_(deinterlace),
      codec_(codec),
      buffer_(kBufferStep, kBufferLimit),
      scan_from_sequence_header_(GetConfig().GetNvdecSetFrameScanFromSequenceHeader()) {}

NvencDecoder::~NvencDecoder() {
  const NvCuvidFunctions& cuvid = NvCuvidApi();
  if (parser_ != nullptr) NvidiaCall<nvidia::CuvidDestroyVideoParser>(cuvid.cuvidDestroyVideoParser)(parser_);
  if (decoder_ != nullptr) NvidiaCall<nvidia::CuvidDestroyDecoder>(cuvid.cuvidDestroyDecoder)(decoder_);
  if (context_ != nullptr) NvencContextCache::Instance().ReleaseContext(context_);
}

void NvencDecoder::SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) {
  AppendParameterSetsAsAnnexB(buffer_, vps, sps, pps);
}

int64_t NvencDecoder::GetFrameDuration() {
  // Unknown until the first sequence: no duration rather than a rescale by
  // a zero denominator.
  if (frame_duration_.num <= 0 || frame_duration_.den <= 0 || time_base_.num <= 0 || time_base_.den <= 0) return 0;
  return AvUtilApi().av_rescale_q(1, frame_duration_, time_base_);
}

bool NvencDecoder::WritePacket(const AVPacketWrapperPtr& packet) {
  const char* name = name_.c_str();
  if (context_ == nullptr &&
      !NvencContextCache::Instance().AcquireDecoderContext(context_, lock_, gpu_, name_)) {
    LogError("failed to create nvdec cuda ctx for [%s]", name);
    return false;
  }
  if (!parser_created_) {
    if (!CreateParser()) return false;
    parser_created_ = true;
  }
  const AVPacket* read = packet->Get();
  CuvidSourceDataPacket source = {};
  if (read->pts != AV_NOPTS_VALUE) {
    source.flags = kCuvidPacketTimestamp;
    source.timestamp = read->pts;
  }
  const uint32_t size = read->size > 0 ? static_cast<uint32_t>(read->size) : 0;
  if (codec_ == kCudaVideoCodecH264 || codec_ == kCudaVideoCodecHevc) {
    buffer_.Clear();
    const bool read_timecodes = timecode_mode_ == 1 && avc_sps_info_.pic_struct_present_flag;
    if (codec_ == kCudaVideoCodecH264 && (forward_cea708_ || read_timecodes)) {
      CaptionSlot captions;
      TimecodeSlot timecode;
      if (!AppendLengthPrefixedAsAnnexBWithSei(buffer_, read->data, size, forward_cea708_ ? &captions : nullptr,
                                               read_timecodes ? &timecode : nullptr, avc_sps_info_)) {
        return false;
      }
      QueueCea708(read->dts, read->pts, captions);
      QueueSeiTimecode(read->dts, read->pts, timecode);
    } else if (!AppendLengthPrefixedAsAnnexB(buffer_, read->data, size)) {
      return false;
    }
    source.payload = buffer_.Data();
    source.payload_size = buffer_.Size();
  } else {
    source.payload = read->data;
    source.payload_size = size;
  }
  const CUresult result = NvidiaCall<nvidia::CuvidParseVideoData>(NvCuvidApi().cuvidParseVideoData)(parser_, &source);
  if (result != 0) {
    LogError("failed to parse pkt for [%s], res=%d", name, result);
    return false;
  }
  if (error_) return false;
  return DeliverFrames();
}

bool NvencDecoder::CreateParser() {
  const NvCuvidFunctions& cuvid = NvCuvidApi();
  const char* name = name_.c_str();
  CuvidVideoFormatEx extra = {};
  CuvidParserParams params = {};
  if (codec_ == kCudaVideoCodecH264 || codec_ == kCudaVideoCodecHevc) {
    if (codec_ == kCudaVideoCodecH264 &&
        !AvcConfigToAnnexB(buffer_, decoder_config_.data(), static_cast<uint32_t>(decoder_config_.size()))) {
      return false;
    }
    const uint32_t n = std::min<uint32_t>(buffer_.Size(), kCuvidSequenceHeaderLimit);
    if (n > 0) std::copy(buffer_.Data(), buffer_.Data() + n, extra.raw_seqhdr_data);
    extra.format.seqhdr_data_length = n;
    params.pExtVideoInfo = &extra;
  }
  params.CodecType = codec_;
  params.ulMaxNumDecodeSurfaces = kDecodeSurfaces;
  params.ulMaxDisplayDelay = kDisplayDelay;
  // CUVID timestamps are the packets' own only in a time base of 1/n.
  if (time_base_.num != 1 || time_base_.den <= 0) return false;
  params.ulClockRate = static_cast<unsigned>(time_base_.den);
  params.pUserData = this;
  params.pfnSequenceCallback = &NvencDecoder::OnSequenceCallback;
  params.pfnDecodePicture = &NvencDecoder::OnDecodeCallback;
  params.pfnDisplayPicture = &NvencDecoder::OnDisplayCallback;
  CUresult result = NvidiaCall<nvidia::CuvidCreateVideoParser>(cuvid.cuvidCreateVideoParser)(&parser_, &params);
  if (result != 0) {
    LogError("failed to create nv decoder for [%s], res=%d", name, result);
    parser_ = nullptr;
    return false;
  }
  bool made = true;
  if (buffer_.Size() > 0) {
    CuvidSourceDataPacket header = {};
    header.payload = buffer_.Data();
    header.payload_size = buffer_.Size();
    result = NvidiaCall<nvidia::CuvidParseVideoData>(cuvid.cuvidParseVideoData)(parser_, &header);
    if (result != 0) {
      LogError("failed to parse extra data for [%s], res=%d", name, result);
      made = false;
    } else if (error_) {
      made = false;
    }
  }
  if (!made) {
    NvidiaCall<nvidia::CuvidDestroyVideoParser>(cuvid.cuvidDestroyVideoParser)(parser_);
    parser_ = nullptr;
  }
  return made;
}

int NvencDecoder::OnSequenceCallback(void* self, CuvidVideoFormat* format) {
  return static_cast<NvencDecoder*>(self)->OnSequence(*format);
}

int NvencDecoder::OnDecodeCallback(void* self, CuvidPictureParams* picture) {
  return static_cast<NvencDecoder*>(self)->OnDecodePicture(*picture);
}

int NvencDecoder::OnDisplayCallback(void* self, CuvidDisplayInfo* info) {
  return static_cast<NvencDecoder*>(self)->OnDisplayPicture(*info);
}

int NvencDecoder::OnSequence(const CuvidVideoFormat& format) {
  colour_primaries_ = format.video_signal_description.colour_primaries;
  transfer_characteristics_ = format.video_signal_description.transfer_characteristics;
  matrix_coefficients_ = format.video_signal_description.matrix_coefficients;
  if (decoder_ == nullptr) {
    if (!CreateDecoder(format)) {
      error_ = true;
      return 0;
    }
    return 1;
  }
  if (format.codec == codec_ && format.chroma_format == chroma_format_ && format.coded_width == coded_width_ &&
      format.coded_height == coded_height_) {
    return 1;
  }
  LogError("failed to reinit nvidia encoder from w:%d h:%d fmt:%d to w:%d h:%d fmt:%d for [%s] ", display_width_,
           display_height_, chroma_format_, format.display_area.right, format.display_area.bottom,
           format.chroma_format, name_.c_str());
  error_ = true;
  return 0;
}

bool NvencDecoder::CreateDecoder(const CuvidVideoFormat& format) {
  const AvUtilFunctions& avutil = AvUtilApi();
  display_width_ = format.display_area.right;
  display_height_ = format.display_area.bottom;
  if (format.frame_rate.numerator != 0 && format.frame_rate.denominator != 0) {
    frame_duration_ = AVRational{static_cast<int>(format.frame_rate.denominator),
                                 static_cast<int>(format.frame_rate.numerator)};
  }
  if (format.display_aspect_ratio.x > 0 && format.display_aspect_ratio.y > 0 && display_width_ > 0 &&
      display_height_ > 0) {
    sample_aspect_ratio_ = avutil.av_div_q(AVRational{format.display_aspect_ratio.x, format.display_aspect_ratio.y},
                                           AVRational{display_width_, display_height_});
    if (avutil.av_image_check_sar(display_width_, display_height_, sample_aspect_ratio_) < 0) {
      sample_aspect_ratio_ = AVRational{0, 1};
    }
  }
  coded_width_ = format.coded_width;
  coded_height_ = format.coded_height;
  chroma_format_ = format.chroma_format;
  CuvidDecodeCreateInfo info = {};
  info.ulWidth = coded_width_;
  info.ulHeight = coded_height_;
  info.ulNumDecodeSurfaces = kDecodeSurfaces;
  info.CodecType = format.codec;
  info.ChromaFormat = chroma_format_;
  info.ulCreationFlags = kCreatePreferCuvid;
  info.OutputFormat = kSurfaceNv12;
  info.DeinterlaceMode = deinterlace_;
  info.ulTargetWidth = (coded_width_ + 1) & ~1u;
  info.ulTargetHeight = (coded_height_ + 1) & ~1u;
  info.ulNumOutputSurfaces = 1;
  info.vidLock = lock_;
  info.target_rect.right = static_cast<short>(coded_width_);
  info.target_rect.bottom = static_cast<short>(coded_height_);
  const CUresult result = NvidiaCall<nvidia::CuvidCreateDecoder>(NvCuvidApi().cuvidCreateDecoder)(&decoder_, &info);
  if (result != 0) {
    LogError("failed to create nvenc decoder for [%s], res=%d", name_.c_str(), result);
    decoder_ = nullptr;
    return false;
  }
  progressive_sequence_ = format.progressive_sequence;
  LogDebug("nvidia decoder created for [%s], w:%d h:%d fmt:%d", name_.c_str(), display_width_, display_height_,
           chroma_format_);
  return true;
}

int NvencDecoder::OnDecodePicture(CuvidPictureParams& picture) {
  // The index comes from the driver's parser: one outside the surfaces it
  // was given would write past the flags.
  if (picture.CurrPicIdx < 0 || picture.CurrPicIdx >= static_cast<int>(kDecodeSurfaces)) {
    LogError("failed to decode picture for [%s], res=%d", name_.c_str(), -1);
    error_ = true;
    return 0;
  }
  key_flags_[picture.CurrPicIdx] = picture.ref_pic_flag != 0 && picture.intra_pic_flag != 0 ? 1 : 0;
  picture.PicWidthInMbs = static_cast<int>((coded_width_ + 15) / 16);
  const CUresult result = NvidiaCall<nvidia::CuvidDecodePicture>(NvCuvidApi().cuvidDecodePicture)(decoder_, &picture);
  if (result != 0) {
    LogError("failed to decode picture for [%s], res=%d", name_.c_str(), result);
    error_ = true;
    return 0;
  }
  return 1;
}

int NvencDecoder::OnDisplayPicture(const CuvidDisplayInfo& info) {
  const bool known = info.picture_index >= 0 && info.picture_index < static_cast<int>(kDecodeSurfaces);
  displayed_.push_back(DisplayItem{info, known ? key_flags_[info.picture_index] : 0});
  return 1;
}

AVFrame* NvencDecoder::AllocateHostFrame(int64_t pts, int32_t key) {
  const AvUtilFunctions& avutil = AvUtilApi();
  AVFrame* frame = avutil.av_frame_alloc();
  if (frame == nullptr) return nullptr;
  frame->format = AV_PIX_FMT_NV12;
  frame->width = display_width_;
  frame->height = display_height_;
  const int line = (display_width_ + 31) & ~31;
  frame->linesize[0] = line;
  frame->linesize[1] = line;
  const size_t luma = static_cast<size_t>(line) * static_cast<size_t>(display_height_);
  frame->buf[0] = display_width_ > 0 && display_height_ > 0 ? avutil.av_buffer_alloc(luma + luma / 2) : nullptr;
  if (frame->buf[0] == nullptr) {
    avutil.av_frame_free(&frame);
    return nullptr;
  }
  frame->data[0] = frame->buf[0]->data;
  frame->data[1] = frame->buf[0]->data + luma;
  frame->pts = pts;
  frame->key_frame = key;
  if (sample_aspect_ratio_.num > 0 && sample_aspect_ratio_.den > 0) frame->sample_aspect_ratio = sample_aspect_ratio_;
  frame->color_primaries = static_cast<AVColorPrimaries>(colour_primaries_);
  frame->color_trc = static_cast<AVColorTransferCharacteristic>(transfer_characteristics_);
  frame->colorspace = static_cast<AVColorSpace>(matrix_coefficients_);
  return frame;
}

bool NvencDecoder::CopyToHost(AVFrame* frame, unsigned long long device, unsigned pitch, unsigned coded_height) {
  const char* name = name_.c_str();
  if (lock_ != nullptr) {
    const CUresult result = NvidiaCall<nvidia::CuvidCtxLock>(NvCuvidApi().cuvidCtxLock)(lock_, 0);
    if (result != 0) {
      LogError("failed to lock cuda ctx, res=%d", result);
      return false;
    }
  }
  const auto copy = NvidiaCall<nvidia::CuMemcpy2D>(NvCudaApi().cuMemcpy2D_v2);
  CudaMemcpy2D luma = {};
  luma.srcMemoryType = 2;
  luma.srcDevice = device;
  luma.srcPitch = pitch;
  luma.dstMemoryType = 1;
  luma.dstHost = frame->data[0];
  luma.dstPitch = static_cast<size_t>(frame->linesize[0]);
  luma.WidthInBytes = std::min<size_t>(static_cast<size_t>(frame->linesize[0]), pitch);
  luma.Height = std::min<size_t>(static_cast<size_t>(frame->height), coded_height);
  CUresult result = copy(&luma);
  bool copied = result == 0;
  if (!copied) LogError("failed to copy Y plane for [%s], res=%d", name, result);
  if (copied) {
    CudaMemcpy2D chroma = {};
    chroma.srcMemoryType = 2;
    chroma.srcDevice = device + static_cast<unsigned long long>(coded_height) * pitch;
    chroma.srcPitch = pitch;
    chroma.dstMemoryType = 1;
    chroma.dstHost = frame->data[1];
    chroma.dstPitch = static_cast<size_t>(frame->linesize[1]);
    chroma.WidthInBytes = std::min<size_t>(static_cast<size_t>(frame->linesize[1]), pitch);
    chroma.Height = std::min<size_t>(static_cast<size_t>(frame->height / 2), coded_height / 2);
    result = copy(&chroma);
    if (result != 0) {
      LogError("failed to copy UV plane for [%s], res=%d", name, result);
      copied = false;
    }
  }
  if (lock_ != nullptr) {
    result = NvidiaCall<nvidia::CuvidCtxLock>(NvCuvidApi().cuvidCtxUnlock)(lock_, 0);
    if (result != 0) {
      LogError("failed to unlock cuda ctx, res=%d", result);
      copied = false;
    }
  }
  return copied;
}

bool NvencDecoder::DeliverFrames() {
  const NvCuvidFunctions& cuvid = NvCuvidApi();
  const char* name = name_.c_str();
  while (!displayed_.empty()) {
    const DisplayItem item = displayed_.front();
    displayed_.pop_front();
    CuvidProcParams process = {};
    process.progressive_frame = scan_from_sequence_header_ ? progressive_sequence_ : item.info.progressive_frame;
    process.second_field = 0;
    process.top_field_first = item.info.top_field_first;
    AVFrame* frame = AllocateHostFrame(item.info.timestamp, item.key);
    if (frame == nullptr) {
      LogError("failed to create video frame w:%d h:%d fmt:nv12 for [%s]", display_width_, display_height_, name);
      return false;
    }
    const auto wrapper = std::make_shared<AVFrameWrapper>(frame, time_base_, frame_duration_, nullptr);
    unsigned long long device = 0;
    unsigned pitch = 0;
    CUresult result = NvidiaCall<nvidia::CuvidMapVideoFrame>(cuvid.cuvidMapVideoFrame64)(
        decoder_, item.info.picture_index, &device, &pitch, &process);
    if (result != 0) {
      LogError("failed to map video frame for [%s], res=%d", name, result);
      return false;
    }
    if (!CopyToHost(frame, device, pitch, coded_height_)) {
      LogError("failed to copy video frame w:%d h:%d for [%s]", display_width_, display_height_, name);
      NvidiaCall<nvidia::CuvidUnmapVideoFrame>(cuvid.cuvidUnmapVideoFrame64)(decoder_, device);
      return false;
    }
    result = NvidiaCall<nvidia::CuvidUnmapVideoFrame>(cuvid.cuvidUnmapVideoFrame64)(decoder_, device);
    if (result != 0) {
      LogError("failed to unmap video frame for [%s], res=%d", name, result);
      return false;
    }
    if (!WriteFrame(wrapper)) return false;
  }
  return true;
}

bool NvencDecoder::Flush() {
  // Nothing was ever parsed: nothing is held.
  if (parser_ == nullptr) return true;
  CuvidSourceDataPacket end = {};
  end.flags = kCuvidPacketEndOfStream;
  const CUresult result = NvidiaCall<nvidia::CuvidParseVideoData>(NvCuvidApi().cuvidParseVideoData)(parser_, &end);
  if (result != 0) {
    LogError("failed to flush decoder for [%s], res=%d", name_.c_str(), result);
    return false;
  }
  if (error_) return false;
  return DeliverFrames();
}

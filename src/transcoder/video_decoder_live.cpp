// The live side of VideoDecoderThread: the decoder that fits the ring's
// codec, and one packet per coded picture of the ring's items.
#include <atomic>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "formats/avc_config.h"
#include "formats/hevc_config.h"
#include "formats/sei_readers.h"
#include "formats/video_headers.h"
#include "transcoder/mpeg2_item_cutter.h"
#include "transcoder/video_decoder_thread.h"

namespace {

// NVDEC's cudaVideoCodec numbers.
constexpr int32_t kNvdecMpeg2 = 1;
constexpr int32_t kNvdecH264 = 4;
constexpr int32_t kNvdecHevc = 8;
constexpr int32_t kNvdecVp8 = 9;
constexpr int32_t kNvdecVp9 = 10;

constexpr uint32_t kFlvVideoHeader = 5;
// An AVCDecoderConfigurationRecord up to its first SPS count.
constexpr uint32_t kAvcConfigMinimum = 6;

constexpr uint32_t kForwardScte35 = 1;
constexpr uint32_t kForwardSubtitles = 2;

bool OnTheFlyChanges() { return GetConfig().GetTranscoderChangeParamsOnTheFlyEnabled(); }

}  // namespace

struct VideoDecoderThread::CodecChoice {
  AVCodecID codec;
  int32_t nvdec;
  const char* cuvid;
  const char* qsv;          // null: no QuickSync decoder for the codec
  const char* short_name;   // in the QuickSync creation error
};

namespace {

const struct {
  AVCodecID codec;
  int32_t nvdec;
  const char* cuvid;
  const char* qsv;
  const char* short_name;
} kChoices[] = {
    {AV_CODEC_ID_MPEG2VIDEO, kNvdecMpeg2, "mpeg2_cuvid", nullptr, "mpeg2"},
    {AV_CODEC_ID_H264, kNvdecH264, "h264_cuvid", "h264_qsv", "avc"},
    {AV_CODEC_ID_HEVC, kNvdecHevc, "hevc_cuvid", "hevc_qsv", "hevc"},
    {AV_CODEC_ID_VP8, kNvdecVp8, "vp8_cuvid", "vp8_qsv", "vp8"},
    {AV_CODEC_ID_VP9, kNvdecVp9, "vp9_cuvid", "vp9_qsv", "vp9"},
};

}  // namespace

void VideoDecoderThread::ChooseDecoder(const CodecChoice& choice) {
  decoder_.reset();
  forward_cea708_from_mpeg2_ = false;
  forward_hevc_sei_timecodes_ = false;
  const auto found = params_.find("decoder");
  const std::string wanted = found != params_.end() ? found->second : std::string();
  const bool forward_cea708 = GetParamBool(params_, "forward_cea708", false);
  const bool caption_flag = forward_cea708 && (choice.codec == AV_CODEC_ID_MPEG2VIDEO || choice.codec == AV_CODEC_ID_H264);
  const char* name = display_name_.c_str();
  enum { kSoftware, kNvidia, kCuvid, kQuickSync, kQsv } made_by = kSoftware;
  std::shared_ptr<VideoDecoder> made;
  if (wanted == "NVENC") {
    if (factory_->IsNvidiaAvailable()) {
      auto gpu = params_.find("gpu");
      made = factory_->MakeNvidia(choice.nvdec, gpu != params_.end() && !gpu->second.empty() ? gpu->second : "0",
                                  GetDeinterlaceMode(params_), caption_flag);
      made_by = kNvidia;
    } else {
      LogInfo("nvidia decoder is unavailable, using default decoder for [%s]", name);
    }
  } else if (wanted == "NVENC-ffmpeg") {
    // FFmpeg lists its CUVID decoders without a GPU; they would fail to open
    // and the thread would be rebuilt every second.
    if (factory_->IsNvidiaAvailable() && factory_->HasNamedDecoder(choice.cuvid)) {
      made = factory_->MakeNamed(choice.cuvid, params_, extra_params_);
      made_by = kCuvid;
    } else {
      LogInfo("%s decoder is unavailable, using default decoder for [%s]", choice.cuvid, name);
    }
  } else if (wanted == "quicksync" && choice.qsv != nullptr) {
    if (factory_->IsQuickSyncAvailable()) {
      made = factory_->MakeQuickSync(choice.codec);
      made_by = kQuickSync;
      if (made == nullptr) {
        LogError("failed to create quicksync %s decoder, using default decoder for [%s]", choice.short_name, name);
      }
    } else {
      LogInfo("quicksync decoder is unavailable, using default decoder for [%s]", name);
    }
  } else if (wanted == "quicksync-ffmpeg" && choice.qsv != nullptr) {
    if (factory_->IsQuickSyncAvailable() && factory_->HasNamedDecoder(choice.qsv)) {
      made = factory_->MakeNamed(choice.qsv, params_, extra_params_);
      made_by = kQsv;
    } else {
      LogInfo("%s decoder is unavailable, using default decoder for [%s]", choice.qsv, name);
    }
  }
  if (made == nullptr) {
    made = factory_->MakeSoftware(choice.codec, GetParamInt(params_, "threads", -1));
    made_by = kSoftware;
  }
  made->SetName(display_name_);
  if (choice.codec == AV_CODEC_ID_MPEG2VIDEO) {
    forward_cea708_from_mpeg2_ = forward_cea708 && (made_by == kNvidia || made_by == kCuvid);
  }
  if (GetParamBool(params_, "forward_sei_timecodes", false)) {
    if (choice.codec == AV_CODEC_ID_H264) {
      if (made_by == kNvidia || made_by == kCuvid || made_by == kQsv) {
        made->SetTimecodeMode(1);
      } else if (made_by == kSoftware) {
        made->SetTimecodeMode(2);
      }
    } else if (choice.codec == AV_CODEC_ID_HEVC) {
      made->SetTimecodeMode(1);
      forward_hevc_sei_timecodes_ = true;
    }
  }
  decoder_ = std::move(made);
}

bool VideoDecoderThread::CreateDecoderFor(AVCodecID codec, AVRational time_base) {
  for (const auto& row : kChoices) {
    if (row.codec != codec) continue;
    ChooseDecoder(CodecChoice{row.codec, row.nvdec, row.cuvid, row.qsv, row.short_name});
    if (codec != AV_CODEC_ID_MPEG2VIDEO) ApplyTimeBase(time_base);
    return true;
  }
  return false;
}

bool VideoDecoderThread::CreateMpeg2Decoder() { return CreateDecoderFor(AV_CODEC_ID_MPEG2VIDEO, AVRational{0, 0}); }
bool VideoDecoderThread::CreateAvcDecoder(AVRational time_base) { return CreateDecoderFor(AV_CODEC_ID_H264, time_base); }
bool VideoDecoderThread::CreateHevcDecoder(AVRational time_base) { return CreateDecoderFor(AV_CODEC_ID_HEVC, time_base); }
bool VideoDecoderThread::CreateVp8Decoder(AVRational time_base) { return CreateDecoderFor(AV_CODEC_ID_VP8, time_base); }
bool VideoDecoderThread::CreateVp9Decoder(AVRational time_base) { return CreateDecoderFor(AV_CODEC_ID_VP9, time_base); }

bool VideoDecoderThread::EnsureLiveDecoder() {
  const RtmpStreamBuffer& source = *current_source_;
  const AVRational time_base = LiveTimeBase();
  if (source.IsVideoMpeg2()) {
    if (codec_ == AV_CODEC_ID_MPEG2VIDEO) return true;
    CreateMpeg2Decoder();
    codec_ = AV_CODEC_ID_MPEG2VIDEO;
  } else if (source.IsVideoVp8() || source.IsVideoVp9()) {
    const AVCodecID codec = source.IsVideoVp8() ? AV_CODEC_ID_VP8 : AV_CODEC_ID_VP9;
    if (codec_ == codec) return true;
    CreateDecoderFor(codec, time_base);
    codec_ = codec;
    width_ = height_ = 0;
  } else {
    if (!source.HasVideo()) return true;
    RtmpBufferItemPtr metadata, audio_header, video_header;
    source.GetSequenceHeaders(metadata, audio_header, video_header);
    if (video_header == nullptr) return true;
    if (static_cast<int64_t>(video_header->GetSequence()) == last_sequence_header_) return true;
    if (source.IsVideoAvc()) {
      if (codec_ == AV_CODEC_ID_H264) return true;
      CreateAvcDecoder(time_base);
      if (!SetAvcDecoderConfig(*video_header)) return false;
      if (OnTheFlyChanges() || decoder_->GetTimecodeMode() == 1) {
        AvcSpsInfo info;
        if (ReadAvcResolution(*video_header, width_, height_, info) && decoder_->GetTimecodeMode() == 1) {
          decoder_->SetAvcSpsInfo(info);
        }
      }
      codec_ = AV_CODEC_ID_H264;
    } else if (source.IsVideoHevc()) {
      if (codec_ == AV_CODEC_ID_HEVC) return true;
      CreateHevcDecoder(time_base);
      SetHevcParameterSets(*video_header);
      if (OnTheFlyChanges()) ReadHevcResolution(*video_header, width_, height_);
      codec_ = AV_CODEC_ID_HEVC;
    } else {
      LogError("unsupported video format [%s]", display_name_.c_str());
      return false;
    }
    last_sequence_header_ = static_cast<int64_t>(video_header->GetSequence());
  }
  waiting_for_key_frame_ = true;
  {
    std::lock_guard<std::mutex> guard(outputs_lock_);
    outputs_changed_ = true;
  }
  PushOutputsToDecoder();
  forward_flags_ = (GetParamBool(params_, "forward_scte35", false) ? kForwardScte35 : 0) |
                   (GetParamBool(params_, "forward_dvb_subtitles", false) ? kForwardSubtitles : 0);
  return true;
}

void VideoDecoderThread::ResetDecoder(AVCodecID codec, const char* codec_name) {
  LogDebug("reset decoder on %s params change for [%s]", codec_name, display_name_.c_str());
  decoder_->Flush();
  decoder_.reset();
  CreateDecoderFor(codec, LiveTimeBase());
  {
    std::lock_guard<std::mutex> guard(outputs_lock_);
    outputs_changed_ = true;
  }
  PushOutputsToDecoder();
}

bool VideoDecoderThread::ProcessLiveItem(bool& idle) {
  RtmpBufferItemPtr item;
  int result = ring_position_ < 0 ? current_source_->NextForDecoder(ring_position_, item)
                                  : current_source_->NextChecked(ring_position_, item);
  if (result == kRingOverrun) {
    LogError("failed to decode video in appropriate rate from [%s]", display_name_.c_str());
    ring_position_ = -1;
    waiting_for_key_frame_ = true;
    result = current_source_->NextForDecoder(ring_position_, item);
  }
  if (result != kRingItem || item == nullptr) return true;
  idle = false;
  if (ring_position_ < last_sequence_header_) {
    // The start position counts back from the newest item and can fall
    // before the sequence header the decoder was made from: frames stored
    // before it were coded without it (or with other parameters) and are
    // not decoded with it. Reading goes on after the header while it is
    // still in the ring.
    int64_t at = last_sequence_header_ - 1;
    RtmpBufferItemPtr header;
    if (current_source_->NextChecked(at, header) == kRingItem && header != nullptr &&
        static_cast<int64_t>(header->GetSequence()) == last_sequence_header_ &&
        (header->GetType() == RtmpBufferItemType::AvcSequenceHeader ||
         header->GetType() == RtmpBufferItemType::HevcSequenceHeader)) {
      ring_position_ = at;
      waiting_for_key_frame_ = true;
      return true;
    }
  }
  // Items of another codec are left before the sequence header that
  // switched the stream; they mean nothing to the current decoder.
  switch (item->GetType()) {
    case RtmpBufferItemType::AvcSequenceHeader:
      if (codec_ != AV_CODEC_ID_H264) return true;
      return OnAvcSequenceHeader(item);
    case RtmpBufferItemType::AvcKeyFrame:
      if (codec_ != AV_CODEC_ID_H264) return true;
      NotifySwitchSync(*item);
      waiting_for_key_frame_ = false;
      return DecodeAvcItem(item);
    case RtmpBufferItemType::AvcInterFrame:
      if (codec_ != AV_CODEC_ID_H264 || waiting_for_key_frame_) return true;
      return DecodeAvcItem(item);
    case RtmpBufferItemType::HevcSequenceHeader:
      if (codec_ != AV_CODEC_ID_HEVC) return true;
      OnHevcSequenceHeader(item);
      return true;
    case RtmpBufferItemType::HevcKeyFrame:
      if (codec_ != AV_CODEC_ID_HEVC) return true;
      NotifySwitchSync(*item);
      waiting_for_key_frame_ = false;
      return DecodeHevcItem(item);
    case RtmpBufferItemType::HevcInterFrame:
      if (codec_ != AV_CODEC_ID_HEVC || waiting_for_key_frame_) return true;
      return DecodeHevcItem(item);
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
      if (codec_ != AV_CODEC_ID_MPEG2VIDEO) return true;
      if (waiting_for_key_frame_) ApplyTimeBase(LiveTimeBase());
      NotifySwitchSync(*item);
      waiting_for_key_frame_ = false;
      return DecodeMpeg2Item(item);
    case RtmpBufferItemType::Mpeg2VideoFrame:
      if (codec_ != AV_CODEC_ID_MPEG2VIDEO || waiting_for_key_frame_) return true;
      return DecodeMpeg2Item(item);
    case RtmpBufferItemType::Vp8KeyFrame:
    case RtmpBufferItemType::Vp9KeyFrame: {
      const AVCodecID codec = item->GetType() == RtmpBufferItemType::Vp8KeyFrame ? AV_CODEC_ID_VP8 : AV_CODEC_ID_VP9;
      if (codec_ != codec) return true;
      OnVpxKeyFrame(item, codec);
      NotifySwitchSync(*item);
      waiting_for_key_frame_ = false;
      return DecodeVpxItem(item);
    }
    case RtmpBufferItemType::Vp8InterFrame:
    case RtmpBufferItemType::Vp9InterFrame: {
      const AVCodecID codec =
          item->GetType() == RtmpBufferItemType::Vp8InterFrame ? AV_CODEC_ID_VP8 : AV_CODEC_ID_VP9;
      if (codec_ != codec || waiting_for_key_frame_) return true;
      return DecodeVpxItem(item);
    }
    case RtmpBufferItemType::SpliceInfo:
      if ((forward_flags_ & kForwardScte35) != 0) decoder_->AddPendingItem(std::make_shared<ForwardItem>(item));
      return true;
    case RtmpBufferItemType::Subtitle:
      if ((forward_flags_ & kForwardSubtitles) != 0) decoder_->AddPendingItem(std::make_shared<ForwardItem>(item));
      return true;
    default:
      return true;
  }
}

bool VideoDecoderThread::OnAvcSequenceHeader(const RtmpBufferItemPtr& item) {
  const bool resettable = OnTheFlyChanges() && decoder_->HasHardwareFrames();
  const bool timecodes = decoder_->GetTimecodeMode() == 1;
  if (resettable || timecodes) {
    int32_t width = 0, height = 0;
    AvcSpsInfo info;
    if (ReadAvcResolution(*item, width, height, info)) {
      if (resettable && (width != width_ || height != height_)) {
        width_ = width;
        height_ = height;
        ResetDecoder(AV_CODEC_ID_H264, "avc");
        if (!SetAvcDecoderConfig(*item)) return false;
        if (decoder_->GetTimecodeMode() == 1) decoder_->SetAvcSpsInfo(info);
        waiting_for_key_frame_ = true;
        return true;
      }
      if (timecodes) decoder_->SetAvcSpsInfo(info);
    }
  }
  return SetAvcDecoderConfig(*item);
}

void VideoDecoderThread::OnHevcSequenceHeader(const RtmpBufferItemPtr& item) {
  int32_t width = 0, height = 0;
  if (OnTheFlyChanges() && decoder_->HasHardwareFrames() && ReadHevcResolution(*item, width, height) &&
      (width != width_ || height != height_)) {
    width_ = width;
    height_ = height;
    ResetDecoder(AV_CODEC_ID_HEVC, "hevc");
    SetHevcParameterSets(*item);
    waiting_for_key_frame_ = true;
    return;
  }
  SetHevcParameterSets(*item);
}

void VideoDecoderThread::OnVpxKeyFrame(const RtmpBufferItemPtr& item, AVCodecID codec) {
  int32_t width = 0, height = 0;
  if (!OnTheFlyChanges() || !decoder_->HasHardwareFrames() || !ReadVpxResolution(*item, codec, width, height) ||
      (width == width_ && height == height_)) {
    return;
  }
  // The first key frame after a decoder was made only records the size.
  const bool known = width_ != 0 && height_ != 0;
  width_ = width;
  height_ = height;
  if (known) ResetDecoder(codec, codec == AV_CODEC_ID_VP8 ? "vp8" : "vp9");
}

bool VideoDecoderThread::ReadAvcResolution(const RtmpBufferItem& item, int32_t& width, int32_t& height,
                                           AvcSpsInfo& info) {
  if (item.GetSize() < kFlvVideoHeader) return false;
  uint32_t max_width = 0, max_height = 0;
  if (!ParseAvcDecoderConfig(item.GetData() + kFlvVideoHeader, item.GetSize() - kFlvVideoHeader, max_width,
                             max_height, &info) ||
      info.width == 0 || info.height == 0) {
    return false;
  }
  width = static_cast<int32_t>(info.width);
  height = static_cast<int32_t>(info.height);
  return true;
}

bool VideoDecoderThread::ReadHevcResolution(const RtmpBufferItem& item, int32_t& width, int32_t& height) {
  const HevcParameterSets* sets = item.GetCodecParameters();
  if (sets == nullptr || sets->sps.empty() || sets->sps.front().Data() == nullptr) return false;
  HevcSpsInfo info;
  if (!ParseHevcSps(sets->sps.front().Data(), sets->sps.front().Size(), info)) return false;
  width = static_cast<int32_t>(info.width);
  height = static_cast<int32_t>(info.height);
  return true;
}

bool VideoDecoderThread::ReadVpxResolution(const RtmpBufferItem& item, AVCodecID codec, int32_t& width,
                                           int32_t& height) {
  VpxFrameInfo info;
  if (codec == AV_CODEC_ID_VP8) {
    if (!ParseVp8FrameHeader(item.GetData(), item.GetSize(), info)) return false;
    width = static_cast<int32_t>(info.second_a);
    height = static_cast<int32_t>(info.second_b);
  } else {
    if (!ParseVp9FrameHeader(item.GetData(), item.GetSize(), info)) return false;
    width = static_cast<int32_t>(info.first_a);
    height = static_cast<int32_t>(info.first_b);
  }
  return width > 0 && height > 0;
}

bool VideoDecoderThread::SetAvcDecoderConfig(const RtmpBufferItem& item) {
  if (item.GetSize() < kFlvVideoHeader || item.GetSize() - kFlvVideoHeader < kAvcConfigMinimum) return false;
  decoder_->SetDecoderConfig(item.GetData() + kFlvVideoHeader, item.GetSize() - kFlvVideoHeader);
  return true;
}

bool VideoDecoderThread::SetHevcParameterSets(const RtmpBufferItem& item) {
  const HevcParameterSets* sets = item.GetCodecParameters();
  if (sets == nullptr) {
    LogError("failed to get hevc codec params from [%s]", display_name_.c_str());
    return false;
  }
  decoder_->SetParameterSets(sets->vps, sets->sps, sets->pps);
  return true;
}

VideoDecoderThread::~VideoDecoderThread() = default;

void VideoDecoderThread::AttachItemBuffer(const RtmpBufferItemPtr& item) { item_refs_->Attach(packet_->Get(), item); }

void VideoDecoderThread::ReleaseItemBuffer() { RingItemPacketRefs::Release(packet_->Get()); }

bool VideoDecoderThread::SendItemPacket(const RtmpBufferItemPtr& item, const uint8_t* data, uint32_t size,
                                        int64_t dts, int64_t pts) {
  AVPacket* packet = packet_->Get();
  AttachItemBuffer(item);
  packet->data = const_cast<uint8_t*>(data);
  packet->size = static_cast<int>(size);
  packet->dts = dts;
  packet->pts = pts;
  const bool written = decoder_->WritePacket(packet_);
  ReleaseItemBuffer();
  if (!written) LogError("failed to decode packet from [%s]", display_name_.c_str());
  return written;
}

bool VideoDecoderThread::DecodeAvcItem(const RtmpBufferItemPtr& item) {
  if (item->GetSize() < kFlvVideoHeader) return false;
  return SendItemPacket(item, item->GetData() + kFlvVideoHeader, item->GetSize() - kFlvVideoHeader,
                        MapItemDts(*item), MapItemPts(*item));
}

bool VideoDecoderThread::DecodeHevcItem(const RtmpBufferItemPtr& item) {
  if (item->GetSize() < item->GetHeaderSize() + 4) return false;
  const int64_t dts = MapItemDts(*item);
  const int64_t pts = MapItemPts(*item);
  if (forward_hevc_sei_timecodes_) {
    TimecodeSlot timecode;
    if (ParseHevcTimecodeSei(item->GetPayload(), item->GetPayloadSize(), &timecode)) {
      decoder_->QueueSeiTimecode(dts, pts, timecode);
    }
  }
  return SendItemPacket(item, item->GetPayload(), item->GetPayloadSize(), dts, pts);
}

bool VideoDecoderThread::DecodeVpxItem(const RtmpBufferItemPtr& item) {
  if (item->GetSize() < 4) return false;
  return SendItemPacket(item, item->GetData(), item->GetSize(), MapItemDts(*item), MapItemPts(*item));
}

bool VideoDecoderThread::DecodeMpeg2Item(const RtmpBufferItemPtr& item) {
  Mpeg2ItemTiming timing;
  // MPEG-TS ingest stores an item without a PTS with the all-ones time.
  if (item->GetTimestamp() != UINT64_MAX) {
    timing.has_time = true;
    timing.dts = MapItemDts(*item);
    timing.pts = MapItemPts(*item);
  }
  AttachItemBuffer(item);
  const bool sent = SendMpeg2Pictures(*decoder_, packet_, item->GetData(), item->GetSize(), timing, next_mpeg2_dts_,
                                      forward_cea708_from_mpeg2_, display_name_);
  ReleaseItemBuffer();
  return sent;
}

#include "transcoder/video_decoder_thread.h"

#include <thread>

#include "codecs/codec_libraries.h"
#include "codecs/file_input_reader.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "transcoder/paced_file_round.h"
#include "transcoder/settings/scenario_model.h"

namespace {

constexpr int kRoundItems = 10;
constexpr auto kIdleSleep = std::chrono::milliseconds(40);
constexpr auto kReaderSleep = std::chrono::milliseconds(250);
constexpr auto kSourceCheckInterval = std::chrono::seconds(1);

}  // namespace

VideoDecoderThread::VideoDecoderThread(Server* server, ITimeService*, RtmpStreamBufferPtr source,
                                       std::vector<FrameWriterPtr> outputs, uint64_t outputs_version,
                                       ParameterMap params, DecoderContextPtr context, bool replacement,
                                       VideoDecoderFactoryPtr factory)
    : BaseTranscoderThread(server, ""),
      requested_source_(std::move(source)),
      outputs_(std::move(outputs)),
      outputs_version_(outputs_version),
      packet_(std::make_shared<AVPacketWrapper>()),
      params_(std::move(params)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      context_(std::move(context)),
      factory_(factory != nullptr ? std::move(factory) : DefaultVideoDecoderFactory()) {
  InitEmptyPacket(packet_->Get());
  if (replacement && context_ != nullptr) context_->Enable();
}

bool VideoDecoderThread::IsNewSource(const RtmpStreamBufferPtr& stream) {
  std::lock_guard<std::mutex> guard(source_lock_);
  return stream != current_source_ && stream != requested_source_;
}

void VideoDecoderThread::SetSource(RtmpStreamBufferPtr stream, bool replacement) {
  {
    std::lock_guard<std::mutex> guard(source_lock_);
    requested_source_ = std::move(stream);
  }
  if (replacement && context_ != nullptr) context_->Enable();
}

void VideoDecoderThread::SetOutputs(std::vector<FrameWriterPtr> outputs, uint64_t version) {
  std::vector<FrameWriterPtr> previous;  // released after the lock
  std::lock_guard<std::mutex> guard(outputs_lock_);
  previous.swap(outputs_);
  outputs_ = std::move(outputs);
  outputs_version_ = version;
  outputs_changed_ = true;
}

int32_t VideoDecoderThread::GetDeinterlaceMode(const ParameterMap& params) {
  auto found = params.find("deinterlacing");
  if (found == params.end()) return 0;
  if (found->second == "bob") return 1;
  if (found->second == "adaptive") return 2;
  return 0;
}

int VideoDecoderThread::Run() {
  {
    std::lock_guard<std::mutex> guard(source_lock_);
    if (requested_source_ != nullptr) {
      display_name_ = requested_source_->GetApp() + "/" + requested_source_->GetStream();
    }
  }
  if (display_name_.empty()) {
    auto file = params_.find("file_name");
    if (file != params_.end()) {
      file_name_ = file->second;
      file_reader_ = std::make_shared<FileInputReader>(file_name_, AVMEDIA_TYPE_VIDEO,
                                                       GetParamInt(params_, "stream_id", 0),
                                                       GetParamInt(params_, "origin_fps", -1));
      display_name_ = file_name_;
    }
  }
  SetLogThreadName("video_decoder");
  LogDebug("VideoDecoderThread(%s) started", display_name_.c_str());
  SteadyTime last_source_check = SteadyTime::min();
  while (!IsStopRequested()) {
    now_ = clock_();
    if (last_source_check == SteadyTime::min() || now_ - last_source_check >= kSourceCheckInterval) {
      if (!AcquireSource()) break;
      PushOutputsToDecoder();
      PushOutputsToReader();
      last_source_check = now_;
    }
    if (ndi_reader_ != nullptr) {
      std::this_thread::sleep_for(kReaderSleep);
      continue;
    }
    bool idle = true;
    if (current_source_ != nullptr) {
      if (!DecodeLiveRound(idle)) break;
    } else if (file_reader_ != nullptr) {
      if (!DecodeFileRound(idle)) break;
    }
    if (idle) std::this_thread::sleep_for(kIdleSleep);
  }
  decoder_.reset();
  DetachReader();
  LogDebug("VideoDecoderThread(%s) stopped", display_name_.c_str());
  return 0;
}

bool VideoDecoderThread::AcquireSource() {
  {
    std::lock_guard<std::mutex> guard(source_lock_);
    if (current_source_ == requested_source_) return true;
    current_source_ = requested_source_;
  }
  if (current_source_ == nullptr) {
    LogError("failed to get video source");
    return false;
  }
  if (context_ != nullptr) context_->SetActiveInput(current_source_);
  current_source_->EnableMpeg2VideoItems();
  decoder_.reset();
  codec_ = AV_CODEC_ID_NONE;
  last_sequence_header_ = -1;
  ring_position_ = -1;
  waiting_for_key_frame_ = true;
  DetachReader();
  if (current_source_->GetApp() == kNdiInputAppId) {
    ndi_reader_ = NDIReaderRegistry::Instance().Find(current_source_->GetStream());
    if (ndi_reader_ == nullptr) {
      LogError("failed to get video ndi reader for %s", current_source_->GetStream().c_str());
      return false;
    }
    std::lock_guard<std::mutex> guard(outputs_lock_);
    outputs_changed_ = true;
  }
  return true;
}

bool VideoDecoderThread::TakeOutputsIfChanged(std::vector<FrameWriterPtr>& outputs) {
  std::lock_guard<std::mutex> guard(outputs_lock_);
  if (!outputs_changed_) return false;
  outputs = outputs_;
  outputs_changed_ = false;
  return true;
}

void VideoDecoderThread::PushOutputsToDecoder() {
  if (decoder_ == nullptr) return;
  std::vector<FrameWriterPtr> outputs;
  if (TakeOutputsIfChanged(outputs)) decoder_->SetOutputs(std::move(outputs));
}

void VideoDecoderThread::PushOutputsToReader() {
  if (ndi_reader_ == nullptr) return;
  std::vector<FrameWriterPtr> outputs;
  if (TakeOutputsIfChanged(outputs)) ndi_reader_->AddVideoDecoder(context_, outputs);
}

void VideoDecoderThread::DetachReader() {
  if (ndi_reader_ == nullptr) return;
  ndi_reader_->AddVideoDecoder(context_, {});
  ndi_reader_.reset();
}

bool VideoDecoderThread::DecodeLiveRound(bool& idle) {
  for (int round = 0; round < kRoundItems; ++round) {
    idle = true;
    if (IsStopRequested() || !EnsureLiveDecoder()) return false;
    if (decoder_ == nullptr) return true;
    if (!ProcessLiveItem(idle)) return false;
    if (idle) return true;
  }
  return true;
}

// ---- Timestamps ----

AVRational VideoDecoderThread::LiveTimeBase() const {
  return AVRational{1, static_cast<int>(current_source_->GetVideoTimescale())};
}

void VideoDecoderThread::ApplyTimeBase(AVRational time_base) {
  if (context_ != nullptr) context_->UseVideoTimeBase(time_base);
  decoder_->SetTimeBase(time_base);
}

int64_t VideoDecoderThread::MapItemDts(const RtmpBufferItem& item) {
  auto dts = static_cast<int64_t>(item.GetTimestamp());
  if (context_ == nullptr) return dts;
  dts = context_->AdjustVideoTimestamp(dts, LiveTimeBase());
  context_->SetLastVideoTimestamp(dts);
  return dts;
}

int64_t VideoDecoderThread::MapItemPts(const RtmpBufferItem& item) {
  const int64_t pts = static_cast<int64_t>(item.GetTimestamp()) + item.GetCompositionOffset();
  if (context_ == nullptr) return pts;
  return context_->AdjustVideoTimestamp(pts, LiveTimeBase());
}

void VideoDecoderThread::NotifySwitchSync(const RtmpBufferItem& item) {
  if (context_ == nullptr) return;
  context_->ResyncVideo(current_source_, static_cast<int64_t>(item.GetTimestamp()), LiveTimeBase());
}

// ---- Files ----

bool VideoDecoderThread::DecodeFileRound(bool& idle) {
  if (!EnsureFileDecoder()) return false;
  if (decoder_ == nullptr) return true;
  return PacedFileInput::Round(*this, *file_reader_, file_packet_, *decoder_, file_time_base_, "video", file_name_, now_,
                               file_start_time_, last_file_round_, idle);
}

bool VideoDecoderThread::DecodeFilePacket() {
  return PacedFileInput::DecodeOne(*file_reader_, file_packet_, *decoder_, file_name_);
}

bool VideoDecoderThread::EnsureFileDecoder() {
  AVCodecID codec = AV_CODEC_ID_NONE;
  if (!file_reader_->GetCodecId(codec)) return false;
  if (codec == codec_ && decoder_ != nullptr) return true;
  switch (codec) {
    case AV_CODEC_ID_MPEG2VIDEO:
      CreateMpeg2Decoder();
      if (!file_reader_->GetTimeBase(file_time_base_)) return false;
      decoder_->SetTimeBase(file_time_base_);
      break;
    case AV_CODEC_ID_H264: {
      if (!file_reader_->GetTimeBase(file_time_base_)) return false;
      CreateAvcDecoder(file_time_base_);
      std::vector<uint8_t> extradata;
      if (!file_reader_->GetExtradata(extradata)) return false;
      decoder_->SetDecoderConfig(extradata.data(), static_cast<uint32_t>(extradata.size()));
      break;
    }
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_BMP:
    case AV_CODEC_ID_TIFF:
    case AV_CODEC_ID_GIF:
    case AV_CODEC_ID_PNG:
      decoder_ = factory_->MakeSoftware(codec, GetParamInt(params_, "threads", -1));
      decoder_->SetName(display_name_);
      if (!file_reader_->GetTimeBase(file_time_base_)) return false;
      decoder_->SetTimeBase(file_time_base_);
      if (codec != AV_CODEC_ID_GIF) decoder_->SetStillImageRepeat(true);
      break;
    default:
      LogError("unsupported video format: %d [%s]", static_cast<int>(codec), file_name_.c_str());
      return false;
  }
  codec_ = codec;
  {
    std::lock_guard<std::mutex> guard(outputs_lock_);
    outputs_changed_ = true;
  }
  PushOutputsToDecoder();
  file_start_time_ = last_file_round_ = now_;
  file_reader_->SetPositionMs(0);
  forward_flags_ = 0;
  return true;
}

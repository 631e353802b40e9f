#include "programs/encoder/encoder_wrappers.h"

#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/create_audio_encoder.h"
#include "codecs/create_video_encoder.h"
#include "codecs/nvenc_context_cache.h"
#include "core/base/logger.h"
#include "workers/pipe_messages.h"

namespace {

// The NVENC context cache (CUDA contexts per GPU, GPU load accounting) is
// prepared here, between the NVENC availability test and the codec test. Its
// result is not looked at: an encoder that then finds no context reports
// that itself. The worker never releases it: the process ends instead.
void PrepareNvencContextCache() { NvencContextCache::Instance().Init(); }

}  // namespace

BaseEncoderWrapper::BaseEncoderWrapper(int32_t id, bool video, std::string stream, std::string encoder,
                                       std::string codec)
    : id_(id),
      stream_(std::move(stream)),
      encoder_name_(std::move(encoder)),
      codec_(std::move(codec)),
      frame_reader_(video ? VideoFramePipeName(id) : AudioFramePipeName(id)),
      pkt_writer_(video ? VideoPktPipeName(id) : AudioPktPipeName(id)) {}

BaseEncoderWrapper::~BaseEncoderWrapper() = default;

bool BaseEncoderWrapper::Connect() {
  if (!frame_reader_.Create()) {
    LogError("failed to create frame pipe, id=%d stream=%s", id_, stream_.c_str());
    return false;
  }
  if (!pkt_writer_.Open()) {
    LogError("failed to open pkt pipe, id=%d stream=%s", id_, stream_.c_str());
    return false;
  }
  // The server connects to the frame pipe only after it has seen this.
  if (!pkt_writer_.WriteReady()) {
    LogError("failed to write initial pkt, id=%d stream=%s", id_, stream_.c_str());
    return false;
  }
  if (!frame_reader_.Open()) {
    LogError("failed to connect frame pipe, id=%d stream=%s", id_, stream_.c_str());
    return false;
  }
  LogDebug("frame pipe connected, id=%d stream=%s", id_, stream_.c_str());
  return true;
}

int BaseEncoderWrapper::ProcessMessage() {
  uint64_t length = 0;
  uint8_t type = 0;
  if (!frame_reader_.ReadHeader(length, type)) return kWorkerFrameReadFailed;
  // The length counts the type byte, so 0 cannot frame any message.
  if (length == 0) return kWorkerFrameReadFailed;
  frame_reader_.BeginBody(length - 1);
  int status = kWorkerMessageHandled;
  switch (static_cast<PipeMessageType>(type)) {
    case PipeMessageType::LogLevel: {
      uint8_t level = 0;
      if (frame_reader_.ReadU8(level)) {
        SetLogLevel(level);
      } else {
        status = kWorkerFrameReadFailed;
      }
      break;
    }
    case PipeMessageType::EncoderParams:
      // Keys already present keep their first value.
      if (!frame_reader_.ReadEncoderParams(parameters_)) status = kWorkerFrameReadFailed;
      break;
    default:
      status = HandleMessage(type);
      break;
  }
  // Every other status ends the worker's loop: nothing more is read then,
  // so a peer that stopped writing cannot hold the worker in a skip.
  if (status != kWorkerMessageHandled) return status;
  // Whatever the handler left of the body (a newer peer's extra fields) is
  // consumed, so the next header is read where the peer wrote it.
  return frame_reader_.SkipBody() ? kWorkerMessageHandled : kWorkerFrameReadFailed;
}

bool BaseEncoderWrapper::Written(bool ok) {
  if (!ok) failure_status_ = kWorkerPktWriteFailed;
  return ok;
}

AVFrame* BaseEncoderWrapper::AllocateFrame() {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  if (frame == nullptr) LogError("failed to alloc frame, id=%d stream=%s", id_, stream_.c_str());
  return frame;
}

// ---------------------------------------------------------------------------

VideoEncoderWrapper::VideoEncoderWrapper(int32_t id, std::string stream, std::string encoder, std::string codec)
    : BaseEncoderWrapper(id, true, std::move(stream), std::move(encoder), std::move(codec)) {}

VideoEncoderWrapper::~VideoEncoderWrapper() = default;

int VideoEncoderWrapper::HandleMessage(uint8_t type) {
  switch (static_cast<PipeMessageType>(type)) {
    case PipeMessageType::ForwardCea708: {
      uint8_t flag = 0;
      if (!frame_reader_.ReadU8(flag)) return kWorkerFrameReadFailed;
      forward_cea708_ = flag != 0;
      return kWorkerMessageHandled;
    }
    case PipeMessageType::VideoFrame:
      return EncodeFrame();
    default:
      return kWorkerUnknownMessage;
  }
}

int VideoEncoderWrapper::EncodeFrame() {
  AVFrame* frame = AllocateFrame();
  if (frame == nullptr) return kWorkerFrameReadFailed;
  AVRational time_base{0, 1};
  AVRational frame_duration{0, 0};
  uint8_t key_frame = 0;
  // The planes land in the frame's own buffer: no second copy.
  if (!frame_reader_.ReadVideoFrameToBuffer(frame, time_base, frame_duration, key_frame)) {
    AvUtilApi().av_frame_free(&frame);
    return kWorkerFrameReadFailed;
  }
  const auto wrapped = std::make_shared<AVFrameWrapper>(frame, time_base, frame_duration, nullptr);
  // What the encoder puts out for this frame leaves with its Ready in one
  // send: the server wakes once per frame, not once per message.
  pkt_writer_.Hold();
  if (!encoder_ && !CreateEncoder()) {
    pkt_writer_.FlushHeld();
    return kWorkerEncoderUnavailable;
  }
  if (!encoder_->Encode(wrapped, key_frame != 0, frame->pts)) {
    Written(pkt_writer_.FlushHeld());
    return failure_status_;
  }
  // A frame the encoder holds back (lookahead) is answered by Ready alone.
  return Written(pkt_writer_.WriteReady()) ? kWorkerMessageHandled : kWorkerPktWriteFailed;
}

bool VideoEncoderWrapper::CreateEncoder() {
  std::shared_ptr<AvcPacketWriter> writer = shared_from_this();
  encoder_ = CreateVideoEncoder(encoder_name_, codec_, std::move(writer), stream_, &PrepareNvencContextCache);
  if (!encoder_) return false;
  encoder_->SetName(stream_);
  encoder_->SetParameters(parameters_);
  if (forward_cea708_) encoder_->EnableCea708();
  return true;
}

void VideoEncoderWrapper::Flush() { encoder_.reset(); }

void VideoEncoderWrapper::SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) {
  Written(pkt_writer_.WriteParameterSets(vps, sps, pps));
}

void VideoEncoderWrapper::SetDecoderConfig(const uint8_t* bytes, uint32_t length) {
  Written(pkt_writer_.WriteDecoderConfig(bytes, length));
}

void VideoEncoderWrapper::SetTimeBase(AVRational time_base) { Written(pkt_writer_.WriteTimeBase(time_base)); }

bool VideoEncoderWrapper::WritePacket(const AVPacketWrapperPtr& packet) {
  return Written(packet && pkt_writer_.WritePacket(*packet->Get()));
}

// ---------------------------------------------------------------------------

AudioEncoderWrapper::AudioEncoderWrapper(int32_t id, std::string stream, std::string encoder, std::string codec)
    : BaseEncoderWrapper(id, false, std::move(stream), std::move(encoder), std::move(codec)) {}

AudioEncoderWrapper::~AudioEncoderWrapper() = default;

int AudioEncoderWrapper::HandleMessage(uint8_t type) {
  if (static_cast<PipeMessageType>(type) == PipeMessageType::AudioFrame) return EncodeFrame();
  return kWorkerUnknownMessage;
}

int AudioEncoderWrapper::EncodeFrame() {
  AVFrame* frame = AllocateFrame();
  if (frame == nullptr) return kWorkerFrameReadFailed;
  AVRational time_base{0, 1};
  if (!frame_reader_.ReadAudioFrameToBuffer(frame, time_base)) {
    AvUtilApi().av_frame_free(&frame);
    return kWorkerFrameReadFailed;
  }
  const auto wrapped = std::make_shared<AVFrameWrapper>(frame, time_base);
  pkt_writer_.Hold();
  if (!encoder_ && !CreateEncoder()) {
    pkt_writer_.FlushHeld();
    return kWorkerEncoderUnavailable;
  }
  if (!encoder_->Write(wrapped)) {
    Written(pkt_writer_.FlushHeld());
    return failure_status_;
  }
  return Written(pkt_writer_.WriteReady()) ? kWorkerMessageHandled : kWorkerPktWriteFailed;
}

bool AudioEncoderWrapper::CreateEncoder() {
  std::shared_ptr<AudioPacketWriter> writer = shared_from_this();
  encoder_ = CreateAudioEncoder(encoder_name_, codec_, std::move(writer), stream_);
  if (!encoder_) return false;
  encoder_->SetName(stream_);
  encoder_->SetParameters(parameters_);
  return true;
}

void AudioEncoderWrapper::Flush() { encoder_.reset(); }

bool AudioEncoderWrapper::SetAudioConfig(const uint8_t* bytes, uint32_t length) {
  return Written(pkt_writer_.WriteAudioConfig(bytes, length));
}

void AudioEncoderWrapper::SetTimeBase(AVRational time_base) { Written(pkt_writer_.WriteTimeBase(time_base)); }

bool AudioEncoderWrapper::WritePacket(const AVPacketWrapperPtr& packet) {
  return Written(packet && pkt_writer_.WritePacket(*packet->Get()));
}

void AudioEncoderWrapper::SetAudioFormat(int32_t code) { Written(pkt_writer_.WriteAudioFormat(code)); }

// A lost sample rate or channel count shows at the next message anyway:
// the writer is closed once a send failed.
void AudioEncoderWrapper::SetSampleRate(int32_t sample_rate) { pkt_writer_.WriteSampleRate(sample_rate); }

void AudioEncoderWrapper::SetChannelCount(int32_t channels) { pkt_writer_.WriteChannelCount(channels); }

#include "workers/pkt_pipe_readers.h"

#include <chrono>
#include <cstring>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "workers/pipe_messages.h"

namespace {

PktMessageResult Failed(const char* what, const std::string& name) {
  LogError("%s %s", name.c_str(), what);
  return PktMessageResult::kFailed;
}

bool ReadTimeBase(PipeFieldReader& reader, AVRational& time_base) {
  return reader.I32(time_base.num) && reader.I32(time_base.den);
}

bool ReadByteList(PipeFieldReader& reader, NalUnitList& list) {
  uint32_t count = 0;
  if (!reader.U32(count)) return false;
  // Each item needs at least its 4-byte size: a count beyond that is cut.
  if (count > reader.Left() / 4) return false;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    if (!reader.U32(size) || size > reader.Left()) return false;
    list.emplace_back(reader.Current(), size);
    reader.Skip(size);
  }
  return true;
}

// The packet fields, then its data copied once into the packet's own
// buffer; the data size is checked against the message before allocating.
PktMessageResult ReadPacket(PipeFieldReader& reader, const std::string& name, AVPacketWrapperPtr& out) {
  int64_t dts = 0, pts = 0;
  int32_t flags = 0;
  uint32_t size = 0;
  if (!reader.I64(dts)) return Failed("failed to read pkt dts", name);
  if (!reader.I64(pts)) return Failed("failed to read pkt pts", name);
  if (!reader.I32(flags)) return Failed("failed to read pkt flags", name);
  if (!reader.U32(size)) return Failed("failed to read pkt size", name);
  if (size > reader.Left() || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    return Failed("failed to read pkt data", name);
  }
  auto packet = std::make_shared<AVPacketWrapper>();
  AVBufferRef* buffer = AvUtilApi().av_buffer_alloc != nullptr
                            ? AvUtilApi().av_buffer_alloc(size + AV_INPUT_BUFFER_PADDING_SIZE)
                            : nullptr;
  if (buffer == nullptr) return Failed("failed to alloc pkt buffer", name);
  std::memset(buffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  AVPacket* raw = packet->Get();
  raw->buf = buffer;
  raw->data = buffer->data;
  raw->size = static_cast<int>(size);
  raw->dts = dts;
  raw->pts = pts;
  raw->flags = flags;
  if (!reader.Bytes(raw->data, size)) return Failed("failed to read pkt data", name);
  out = std::move(packet);
  return PktMessageResult::kContinue;
}

}  // namespace

PktMessageResult HandleVideoPktMessage(const uint8_t* body, uint64_t size, const std::string& name,
                                       AvcPacketWriter& writer) {
  if (body == nullptr || size == 0) return PktMessageResult::kStop;
  PipeFieldReader reader(body, size);
  uint8_t type = 0;
  reader.U8(type);
  switch (static_cast<PipeMessageType>(type)) {
    case PipeMessageType::Ready:
      return PktMessageResult::kReady;
    case PipeMessageType::TimeBase: {
      AVRational time_base{};
      if (!ReadTimeBase(reader, time_base)) return Failed("failed to read time base", name);
      writer.SetTimeBase(time_base);
      return PktMessageResult::kContinue;
    }
    case PipeMessageType::ParameterSets: {
      NalUnitList lists[3];
      for (NalUnitList& list : lists) {
        if (!ReadByteList(reader, list)) return Failed("failed to read vps/sps/pps", name);
      }
      writer.SetParameterSets(lists[0], lists[1], lists[2]);
      return PktMessageResult::kContinue;
    }
    case PipeMessageType::DecoderConfig:
      writer.SetDecoderConfig(reader.Current(), static_cast<uint32_t>(reader.Left()));
      return PktMessageResult::kContinue;
    case PipeMessageType::Packet: {
      AVPacketWrapperPtr packet;
      const PktMessageResult result = ReadPacket(reader, name, packet);
      if (result != PktMessageResult::kContinue) return result;
      if (!writer.WritePacket(packet)) return Failed("failed to write video pkt", name);
      return PktMessageResult::kContinue;
    }
    default:
      return PktMessageResult::kContinue;
  }
}

PktMessageResult HandleAudioPktMessage(const uint8_t* body, uint64_t size, const std::string& name,
                                       AudioPacketWriter& writer) {
  if (body == nullptr || size == 0) return PktMessageResult::kStop;
  PipeFieldReader reader(body, size);
  uint8_t type = 0;
  reader.U8(type);
  switch (static_cast<PipeMessageType>(type)) {
    case PipeMessageType::Ready:
      return PktMessageResult::kReady;
    case PipeMessageType::TimeBase: {
      AVRational time_base{};
      if (!ReadTimeBase(reader, time_base)) return Failed("failed to read time base", name);
      writer.SetTimeBase(time_base);
      return PktMessageResult::kContinue;
    }
    case PipeMessageType::AudioConfig:
      if (!writer.SetAudioConfig(reader.Current(), static_cast<uint32_t>(reader.Left()))) {
        return Failed("failed to set audio config", name);
      }
      return PktMessageResult::kContinue;
    case PipeMessageType::Packet: {
      AVPacketWrapperPtr packet;
      const PktMessageResult result = ReadPacket(reader, name, packet);
      if (result != PktMessageResult::kContinue) return result;
      if (!writer.WritePacket(packet)) return Failed("failed to write audio pkt", name);
      return PktMessageResult::kContinue;
    }
    case PipeMessageType::AudioFormat: {
      uint8_t code = 0;
      if (!reader.U8(code)) return Failed("failed to read audio format", name);
      writer.SetAudioFormat(code);
      return PktMessageResult::kContinue;
    }
    case PipeMessageType::SampleRate: {
      int32_t rate = 0;
      if (!reader.I32(rate)) return Failed("failed to read sample rate", name);
      writer.SetSampleRate(rate);
      return PktMessageResult::kContinue;
    }
    case PipeMessageType::ChannelCount: {
      int32_t channels = 0;
      if (!reader.I32(channels)) return Failed("failed to read channel count", name);
      writer.SetChannelCount(channels);
      return PktMessageResult::kContinue;
    }
    default:
      return PktMessageResult::kContinue;
  }
}

PktPipeReaderBase::PktPipeReaderBase(const std::string& name) : BaseNamedPipeReaderAsync(name), timer_(context_) {}

PktPipeReaderBase::~PktPipeReaderBase() { ReleaseStream(); }

bool PktPipeReaderBase::WaitReady() {
  ready_ = false;
  timer_.expires_after(std::chrono::milliseconds(kWaitMs));
  // The handlers run inside this call only (the context runs nowhere
  // else), so the raw pointer cannot outlive the reader.
  timer_.async_wait([this](const boost::system::error_code& error) { OnTimeout(error); });
  if (!Start(context_)) timer_.cancel();
  context_.run();
  context_.restart();
  return ready_;
}

void PktPipeReaderBase::OnMessage(const std::shared_ptr<SocketBuffer>& body) {
  const PktMessageResult result =
      body ? Handle(body->Data(), body->Size()) : PktMessageResult::kStop;
  switch (result) {
    case PktMessageResult::kContinue:
      ReadMessage();
      break;
    case PktMessageResult::kReady:
      ready_ = true;
      timer_.cancel();
      break;
    case PktMessageResult::kFailed:
      timer_.cancel();
      break;
    case PktMessageResult::kStop:
      break;
  }
}

void PktPipeReaderBase::OnTimeout(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  LogError("%s pipe timeout expired", name().c_str());
  CancelRead();
}

VideoPktPipeReader::VideoPktPipeReader(const std::string& name, std::shared_ptr<AvcPacketWriter> writer)
    : PktPipeReaderBase(name), writer_(std::move(writer)) {}

VideoPktPipeReader::~VideoPktPipeReader() = default;

PktMessageResult VideoPktPipeReader::Handle(const uint8_t* body, uint64_t size) {
  return HandleVideoPktMessage(body, size, name(), *writer_);
}

AudioPktPipeReader::AudioPktPipeReader(const std::string& name, std::shared_ptr<AudioPacketWriter> writer)
    : PktPipeReaderBase(name), writer_(std::move(writer)) {}

AudioPktPipeReader::~AudioPktPipeReader() = default;

PktMessageResult AudioPktPipeReader::Handle(const uint8_t* body, uint64_t size) {
  return HandleAudioPktMessage(body, size, name(), *writer_);
}

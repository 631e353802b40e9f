#include "workers/named_pipe_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "platform/named_pipe.h"
#include "platform/process_info.h"
#include "workers/frame_layout.h"

// A frame message is one scratch slice of fields and one slice per plane:
// the inline capacities hold every message of a frame without allocating.
using PipeSlices = boost::container::small_vector<Platform::PipeSlice, 8>;

class NamedPipeWriter::Message {
 public:
  explicit Message(PipeMessageType type) {
    scratch_.resize(9);
    scratch_[8] = static_cast<uint8_t>(type);
    parts_.push_back(Part{nullptr, 0, 9});
  }
  void Int(uint64_t value, int width) {
    const size_t at = scratch_.size();
    scratch_.resize(at + width);
    PutLE(scratch_.data() + at, value, width);
    Extend(width);
  }
  void Rational(AVRational value) {
    Int(static_cast<uint32_t>(value.num), 4);
    Int(static_cast<uint32_t>(value.den), 4);
  }
  void Bytes(const void* data, uint64_t size) {
    if (size == 0) return;
    parts_.push_back(Part{static_cast<const uint8_t*>(data), 0, size});
    payload_ += size;
  }
  void String(std::string_view text) {
    Int(text.size(), 8);
    Bytes(text.data(), text.size());
  }
  uint64_t payload() const { return payload_; }

  // The slices to send, with the length field filled in.
  PipeSlices Slices() {
    PutLE(scratch_.data(), payload_ + 1, 8);
    PipeSlices slices;
    for (const Part& part : parts_) {
      slices.push_back(Platform::PipeSlice{part.data != nullptr ? part.data : scratch_.data() + part.offset,
                                           static_cast<size_t>(part.size)});
    }
    return slices;
  }

 private:
  struct Part {
    const uint8_t* data;  // null: scratch bytes from offset
    size_t offset;
    uint64_t size;
  };
  void Extend(int width) {
    // Fields that follow each other in the scratch buffer stay one slice.
    Part& last = parts_.back();
    if (last.data == nullptr && last.offset + last.size == scratch_.size() - width) {
      last.size += width;
    } else {
      parts_.push_back(Part{nullptr, scratch_.size() - width, static_cast<uint64_t>(width)});
    }
    payload_ += width;
  }

  boost::container::small_vector<uint8_t, 128> scratch_;
  boost::container::small_vector<Part, 8> parts_;
  uint64_t payload_ = 0;
};

NamedPipeWriter::NamedPipeWriter(std::string name) : name_(std::move(name)) {}

NamedPipeWriter::~NamedPipeWriter() { Close(); }

bool NamedPipeWriter::Open() {
  Close();
  const std::string path = Platform::PipePath(name_);
  if (path.empty()) return false;
  std::string error;
  fd_ = Platform::PipeConnect(path, &error);
  is_socket_ = true;
  return fd_ >= 0;
}

bool NamedPipeWriter::OpenFile() {
  Close();
  fd_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  is_socket_ = false;
  return fd_ >= 0;
}

void NamedPipeWriter::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Nothing held can be sent any more.
  holding_ = false;
  held_.clear();
}

namespace {

// All slices to fd, in one gathered send on a socket.
bool SendAll(int fd, bool is_socket, const Platform::PipeSlice* slices, size_t count) {
  if (is_socket) return Platform::PipeSendAll(fd, slices, count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* data = static_cast<const uint8_t*>(slices[i].data);
    size_t left = slices[i].size;
    while (left > 0) {
      const ssize_t n = write(fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  return true;
}

}  // namespace

bool NamedPipeWriter::Send(Message& message) {
  if (fd_ < 0) return false;
  const PipeSlices slices = message.Slices();
  if (holding_) {
    for (const Platform::PipeSlice& slice : slices) {
      const uint8_t* data = static_cast<const uint8_t*>(slice.data);
      held_.insert(held_.end(), data, data + slice.size);
    }
    return true;
  }
  const bool sent = SendAll(fd_, is_socket_, slices.data(), slices.size());
  if (!sent) Close();
  return sent;
}

void NamedPipeWriter::Hold() { holding_ = true; }

bool NamedPipeWriter::FlushHeld() {
  holding_ = false;
  if (held_.empty()) return true;
  bool sent = false;
  if (fd_ >= 0) {
    const Platform::PipeSlice slice{held_.data(), held_.size()};
    sent = SendAll(fd_, is_socket_, &slice, 1);
    if (!sent) Close();
  }
  held_.clear();
  return sent;
}

bool NamedPipeWriter::WriteReady() {
  Message message(PipeMessageType::Ready);
  if (!Send(message)) return false;
  return FlushHeld();
}

bool NamedPipeWriter::WriteTimeBase(AVRational time_base) {
  Message message(PipeMessageType::TimeBase);
  message.Rational(time_base);
  return Send(message);
}

bool NamedPipeWriter::WriteParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) {
  Message message(PipeMessageType::ParameterSets);
  for (const NalUnitList* list : {&vps, &sps, &pps}) {
    message.Int(list->size(), 4);
    for (const NalUnitBuffer& item : *list) {
      message.Int(item.Size(), 4);
      message.Bytes(item.Data(), item.Size());
    }
  }
  return Send(message);
}

bool NamedPipeWriter::WriteDecoderConfig(const uint8_t* bytes, uint32_t length) {
  Message message(PipeMessageType::DecoderConfig);
  message.Bytes(bytes, bytes != nullptr ? length : 0);
  return Send(message);
}

bool NamedPipeWriter::WritePacket(const AVPacket& packet) {
  if (packet.size < 0 || (packet.size > 0 && packet.data == nullptr)) return false;
  Message message(PipeMessageType::Packet);
  message.Int(static_cast<uint64_t>(packet.dts), 8);
  message.Int(static_cast<uint64_t>(packet.pts), 8);
  message.Int(static_cast<uint32_t>(packet.flags), 4);
  message.Int(static_cast<uint32_t>(packet.size), 4);
  message.Bytes(packet.data, static_cast<uint64_t>(packet.size));
  return Send(message);
}

bool NamedPipeWriter::WriteLogLevel(int level) {
  Message message(PipeMessageType::LogLevel);
  message.Int(static_cast<uint8_t>(level), 1);
  return Send(message);
}

bool NamedPipeWriter::WriteEncoderParams(const std::map<std::string, std::string>& params) {
  Message message(PipeMessageType::EncoderParams);
  uint64_t count = 0;
  for (const auto& entry : params) count += entry.first != "tarvex-keep-stdout" ? 1 : 0;
  message.Int(count, 8);
  for (const auto& [key, value] : params) {
    // The server consumes this one itself.
    if (key == "tarvex-keep-stdout") continue;
    message.String(key);
    message.String(value);
  }
  return Send(message);
}

bool NamedPipeWriter::WriteForwardCea708(bool enabled) {
  Message message(PipeMessageType::ForwardCea708);
  message.Int(enabled ? 1 : 0, 1);
  return Send(message);
}

bool NamedPipeWriter::WriteVideoFrame(const AVFrameWrapperPtr& wrapper, bool key_frame, int64_t pts) {
  if (!wrapper || wrapper->frame == nullptr) return false;
  const AVFrame* frame = wrapper->frame;
  VideoPlaneLayout layout;
  std::string error;
  if (!ComputeVideoPlanes(frame->format, frame->width, frame->height, frame->linesize, layout, error)) {
    LogError("%s", error.c_str());
    return false;
  }
  for (int i = 0; i < layout.count; ++i) {
    if (layout.size[i] > 0 && frame->data[i] == nullptr) {
      LogError("missing frame plane=%d", i);
      return false;
    }
  }
  const uint8_t* captions = nullptr;
  uint32_t caption_size = 0;
  if (AvUtilApi().av_frame_get_side_data != nullptr) {
    const AVFrameSideData* side = AvUtilApi().av_frame_get_side_data(frame, AV_FRAME_DATA_A53_CC);
    if (side != nullptr && side->data != nullptr && side->size > 0 && side->size <= INT32_MAX) {
      captions = side->data;
      caption_size = static_cast<uint32_t>(side->size);
    }
  }
  Message message(PipeMessageType::VideoFrame);
  message.Int(static_cast<uint64_t>(pts != AV_NOPTS_VALUE ? pts : frame->pts), 8);
  message.Rational(wrapper->time_base);
  message.Rational(wrapper->frame_duration);
  message.Int(static_cast<uint32_t>(frame->width), 4);
  message.Int(static_cast<uint32_t>(frame->height), 4);
  message.Int(static_cast<uint32_t>(frame->format), 4);
  message.Int(static_cast<uint32_t>(frame->interlaced_frame), 4);
  message.Int(static_cast<uint32_t>(frame->top_field_first), 4);
  message.Int(key_frame ? 1 : 0, 1);
  for (int i = 0; i < layout.count; ++i) message.Int(static_cast<uint32_t>(layout.linesize[i]), 4);
  for (int i = 0; i < layout.count; ++i) message.Bytes(frame->data[i], layout.size[i]);
  message.Int(caption_size, 4);
  message.Bytes(captions, caption_size);
  return Send(message);
}

bool NamedPipeWriter::WriteAudioConfig(const uint8_t* bytes, uint32_t length) {
  Message message(PipeMessageType::AudioConfig);
  message.Bytes(bytes, bytes != nullptr ? length : 0);
  return Send(message);
}

bool NamedPipeWriter::WriteAudioFormat(int32_t code) {
  Message message(PipeMessageType::AudioFormat);
  message.Int(static_cast<uint8_t>(code), 1);
  return Send(message);
}

bool NamedPipeWriter::WriteAudioFrame(const AVFrameWrapperPtr& wrapper, int64_t pts) {
  if (!wrapper || wrapper->frame == nullptr) return false;
  const AVFrame* frame = wrapper->frame;
  uint64_t layout = 0;
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
    layout = frame->ch_layout.u.mask;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    layout = frame->channel_layout;
#pragma GCC diagnostic pop
  }
  const int32_t channels = frame->ch_layout.nb_channels;
  int planes = 0;
  std::string error;
  if (!ComputeAudioPlanes(frame->format, layout, channels, frame->linesize[0], planes, error)) {
    LogError("%s", error.c_str());
    return false;
  }
  for (int i = 0; i < planes; ++i) {
    if (frame->linesize[0] > 0 && frame->data[i] == nullptr) {
      LogError("missing frame plane=%d", i);
      return false;
    }
  }
  Message message(PipeMessageType::AudioFrame);
  message.Int(static_cast<uint64_t>(pts != AV_NOPTS_VALUE ? pts : frame->pts), 8);
  message.Rational(wrapper->time_base);
  message.Int(static_cast<uint32_t>(frame->nb_samples), 4);
  message.Int(static_cast<uint32_t>(frame->sample_rate), 4);
  message.Int(static_cast<uint32_t>(frame->format), 4);
  message.Int(layout, 8);
  message.Int(static_cast<uint32_t>(frame->linesize[0]), 4);
  for (int i = 0; i < planes; ++i) message.Bytes(frame->data[i], static_cast<uint64_t>(frame->linesize[0]));
  return Send(message);
}

bool NamedPipeWriter::WriteSampleRate(int32_t sample_rate) {
  Message message(PipeMessageType::SampleRate);
  message.Int(static_cast<uint32_t>(sample_rate), 4);
  return Send(message);
}

bool NamedPipeWriter::WriteChannelCount(int32_t channels) {
  Message message(PipeMessageType::ChannelCount);
  message.Int(static_cast<uint32_t>(channels), 4);
  return Send(message);
}

bool NamedPipeWriter::WriteNoFrame() {
  Message message(PipeMessageType::NoFrame);
  return Send(message);
}

bool NamedPipeWriter::WriteCaptureVersion(uint32_t version) {
  Message message(PipeMessageType::CaptureVersion);
  message.Int(version, 4);
  return Send(message);
}

void NamedPipeWriter::WriteLog(const char* text) {
  char head[96];
  const time_t now = time(nullptr);
  tm local{};
  char when[64] = "";
  if (localtime_r(&now, &local) != nullptr) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
  const int n = std::snprintf(head, sizeof(head), "[%s P%u-T%u] ", when, Platform::CurrentProcessId(),
                              Platform::CurrentThreadId());
  std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
  line += text != nullptr ? text : "";
  line += '\n';
  WriteLogLine(line);
}

bool NamedPipeWriter::WriteLogLine(std::string_view line) {
  Message message(PipeMessageType::LogLine);
  message.Bytes(line.data(), line.size());
  return Send(message);
}

bool NamedPipeWriter::WriteNdiSourceList(const std::vector<std::pair<std::string, std::string>>& sources) {
  Message message(PipeMessageType::NdiSourceList);
  message.Int(static_cast<uint32_t>(sources.size()), 4);
  for (const auto& [source_name, url] : sources) {
    message.String(source_name);
    message.String(url);
  }
  return Send(message);
}

bool NamedPipeWriter::WriteSeiTimecode(uint64_t time_point) {
  Message message(PipeMessageType::SeiTimePoint);
  message.Int(time_point, 8);
  return Send(message);
}

bool NamedPipeWriter::WriteRawMessage(const uint8_t* bytes, uint64_t length) {
  if (fd_ < 0 || (bytes == nullptr && length > 0)) return false;
  if (holding_) {
    held_.insert(held_.end(), bytes, bytes + length);
    return true;
  }
  const Platform::PipeSlice slice{bytes, static_cast<size_t>(length)};
  bool sent = false;
  if (is_socket_) {
    sent = Platform::PipeSendAll(fd_, &slice, 1);
  } else {
    sent = write(fd_, bytes, length) == static_cast<ssize_t>(length);
  }
  if (!sent) Close();
  return sent;
}

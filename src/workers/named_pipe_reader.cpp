#include "workers/named_pipe_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "workers/frame_layout.h"
#include "workers/pipe_messages.h"

BaseNamedPipeReader::BaseNamedPipeReader(const std::string& name)
    : name_(Platform::PipePath(name).empty() ? name : Platform::PipePath(name)), listener_(name_) {
  LogDebug("add pipe %s", name_.c_str());
}

BaseNamedPipeReader::~BaseNamedPipeReader() {
  LogDebug("remove pipe %s", name_.c_str());
  listener_.Close();
}

bool BaseNamedPipeReader::Create() { return !name_.empty() && name_.front() == '/' && listener_.Create(); }

bool BaseNamedPipeReader::Connect(int timeout_ms) { return listener_.Connect(timeout_ms); }

void BaseNamedPipeReader::Close() { listener_.Close(); }

namespace {

class FdByteSource final : public PipeByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd), buffer_(kBuffer) {}
  ~FdByteSource() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Read(void* destination, uint64_t n) override {
    uint8_t* out = static_cast<uint8_t*>(destination);
    while (n > 0) {
      if (begin_ == end_) {
        // Large reads (frame planes) skip the buffer, and on a socket wait
        // for all of it in one call: the plane arrives in many pieces, and
        // returning to user space for each would cost a call and a wake-up
        // per piece.
        if (n >= kBuffer) {
          const ssize_t got = ReadLarge(out, n);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return false;
          out += got;
          n -= static_cast<uint64_t>(got);
          continue;
        }
        const ssize_t got = read(fd_, buffer_.data(), kBuffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        begin_ = 0;
        end_ = static_cast<size_t>(got);
      }
      const size_t take = std::min<uint64_t>(n, end_ - begin_);
      std::memcpy(out, buffer_.data() + begin_, take);
      begin_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

 private:
  ssize_t ReadLarge(uint8_t* out, uint64_t n) {
    if (is_socket_) {
      const ssize_t got = recv(fd_, out, n, MSG_WAITALL);
      if (got >= 0 || errno != ENOTSOCK) return got;
      is_socket_ = false;
    }
    return read(fd_, out, n);
  }

  static constexpr size_t kBuffer = 65536;
  int fd_;
  bool is_socket_ = true;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class MemoryByteSource final : public PipeByteSource {
 public:
  MemoryByteSource(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  bool Read(void* destination, uint64_t n) override {
    if (n > size_ - position_) return false;
    if (n > 0) std::memcpy(destination, data_ + position_, n);
    position_ += n;
    return true;
  }
  uint64_t Left() const override { return size_ - position_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<PipeByteSource> MakeFdByteSource(int fd) { return std::make_unique<FdByteSource>(fd); }

std::unique_ptr<PipeByteSource> MakeMemoryByteSource(const uint8_t* data, uint64_t size) {
  return std::make_unique<MemoryByteSource>(data, size);
}

NamedPipeReader::NamedPipeReader(const std::string& name) : BaseNamedPipeReader(name) {}

NamedPipeReader::~NamedPipeReader() { ReleasePlanePool(); }

void NamedPipeReader::ReleasePlanePool() {
  // Buffers still referenced by frames stay valid: the pool goes with the
  // last of them.
  if (plane_pool_ != nullptr && AvUtilApi().av_buffer_pool_uninit != nullptr) {
    AvUtilApi().av_buffer_pool_uninit(&plane_pool_);
  }
  plane_pool_ = nullptr;
  plane_pool_size_ = 0;
}

AVBufferRef* NamedPipeReader::TakePlaneBuffer(uint64_t size) {
  const AvUtilFunctions& api = AvUtilApi();
  if (api.av_buffer_pool_init == nullptr || api.av_buffer_pool_get == nullptr ||
      api.av_buffer_pool_uninit == nullptr) {
    return api.av_buffer_alloc != nullptr ? api.av_buffer_alloc(size) : nullptr;
  }
  if (plane_pool_ == nullptr || plane_pool_size_ != size) {
    ReleasePlanePool();
    // The caller bounded size by kMaxPlanes and by the message.
    plane_pool_ = api.av_buffer_pool_init(size, nullptr);
    if (plane_pool_ == nullptr) return nullptr;
    plane_pool_size_ = size;
  }
  return api.av_buffer_pool_get(plane_pool_);
}

bool NamedPipeReader::Open() {
  if (!Connect(1000)) return false;
  const int fd = TakeConnection();
  if (fd < 0) return false;
  Attach(MakeFdByteSource(fd));
  return true;
}

void NamedPipeReader::Attach(std::unique_ptr<PipeByteSource> source) {
  source_ = std::move(source);
  failed_ = false;
  body_limited_ = false;
  body_left_ = 0;
}

void NamedPipeReader::Close() {
  source_.reset();
  BaseNamedPipeReader::Close();
}

bool NamedPipeReader::Fail() {
  failed_ = true;
  return false;
}

uint64_t NamedPipeReader::Available() const {
  const uint64_t left = source_ != nullptr ? source_->Left() : 0;
  return body_limited_ && body_left_ < left ? body_left_ : left;
}

bool NamedPipeReader::ReadBytes(void* destination, uint64_t n) {
  if (!Good()) return false;
  if (body_limited_) {
    if (n > body_left_) return Fail();
    body_left_ -= n;
  }
  if (!source_->Read(destination, n)) return Fail();
  return true;
}

void NamedPipeReader::BeginBody(uint64_t size) {
  body_limited_ = true;
  body_left_ = size;
}

bool NamedPipeReader::SkipBody() {
  uint8_t scratch[4096];
  while (body_limited_ && body_left_ > 0) {
    const uint64_t n = body_left_ < sizeof(scratch) ? body_left_ : sizeof(scratch);
    if (!ReadBytes(scratch, n)) break;
  }
  body_limited_ = false;
  body_left_ = 0;
  return Good();
}

bool NamedPipeReader::ReadU8(uint8_t& value) { return ReadBytes(&value, 1); }

bool NamedPipeReader::ReadU32(uint32_t& value) {
  uint8_t raw[4];
  if (!ReadBytes(raw, 4)) return false;
  value = static_cast<uint32_t>(GetLE(raw, 4));
  return true;
}

bool NamedPipeReader::ReadI32(int32_t& value) {
  uint32_t raw = 0;
  if (!ReadU32(raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}

bool NamedPipeReader::ReadValue64(uint64_t& value) {
  uint8_t raw[8];
  if (!ReadBytes(raw, 8)) return false;
  value = GetLE(raw, 8);
  return true;
}

bool NamedPipeReader::ReadI64(int64_t& value) {
  uint64_t raw = 0;
  if (!ReadValue64(raw)) return false;
  value = static_cast<int64_t>(raw);
  return true;
}

bool NamedPipeReader::ReadHeader(uint64_t& length, uint8_t& type) { return ReadValue64(length) && ReadU8(type); }

bool NamedPipeReader::ReadString(std::string& value) {
  uint64_t count = 0;
  if (!ReadValue64(count)) return false;
  if (count > kMaxString || count > Available()) return Fail();
  value.resize(count);
  return ReadBytes(value.data(), count);
}

bool NamedPipeReader::ReadEncoderParams(std::map<std::string, std::string>& params) {
  uint64_t count = 0;
  if (!ReadValue64(count)) return false;
  if (count > kMaxParams) return Fail();
  for (uint64_t i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    if (!ReadString(key) || !ReadString(value)) return false;
    // A repeated key keeps its first value, as across messages.
    params.try_emplace(std::move(key), std::move(value));
  }
  return true;
}

bool NamedPipeReader::ReadPlanes(AVFrame* frame, const uint64_t* sizes, int count, uint64_t total,
                                 SocketBuffer* storage) {
  // Checked before anything is allocated: a wrong size field must not
  // reserve memory for bytes that never come.
  if (total > kMaxPlanes || total > Available()) {
    LogError("failed to alloc plane buffer, size=%llu", static_cast<unsigned long long>(total));
    return Fail();
  }
  uint8_t* base = nullptr;
  if (storage != nullptr) {
    storage->Clear();
    if (!storage->Reserve(total)) {
      LogError("failed to alloc plane buffer, size=%llu", static_cast<unsigned long long>(total));
      return Fail();
    }
    storage->SetSize(static_cast<uint32_t>(total));
    base = storage->Data();
  } else {
    AVBufferRef* buffer = TakePlaneBuffer(total + AV_INPUT_BUFFER_PADDING_SIZE);
    if (buffer == nullptr) {
      LogError("failed to alloc plane buffer, size=%llu", static_cast<unsigned long long>(total));
      return Fail();
    }
    if (frame->buf[0] != nullptr && AvUtilApi().av_buffer_unref != nullptr) AvUtilApi().av_buffer_unref(&frame->buf[0]);
    frame->buf[0] = buffer;
    base = buffer->data;
  }
  frame->extended_data = frame->data;
  uint64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    frame->data[i] = base + offset;
    if (!ReadBytes(base + offset, sizes[i])) return false;
    offset += sizes[i];
  }
  return true;
}

bool NamedPipeReader::ReadVideoFrame(AVFrame* frame, AVRational& time_base, AVRational& frame_duration,
                                     uint8_t& key_frame, SocketBuffer* storage) {
  if (frame == nullptr) return Fail();
  int64_t pts = 0;
  int32_t fields[9] = {};
  if (!ReadI64(pts)) return false;
  for (int32_t& field : fields) {
    if (!ReadI32(field)) return false;
  }
  if (!ReadU8(key_frame)) return false;
  const int32_t width = fields[4];
  const int32_t height = fields[5];
  const int32_t format = fields[6];
  if (!IsPipePixelFormat(format)) {
    LogError("unsupported frame format=%d", format);
    return Fail();
  }
  std::string error;
  const int count = VideoLineCount(format);
  int32_t linesizes[3] = {};
  for (int i = 0; i < count; ++i) {
    if (!ReadI32(linesizes[i])) return false;
  }
  VideoPlaneLayout layout;
  if (!ComputeVideoPlanes(format, width, height, linesizes, layout, error)) {
    LogError("%s", error.c_str());
    return Fail();
  }
  frame->pts = pts;
  time_base = AVRational{fields[0], fields[1]};
  frame_duration = AVRational{fields[2], fields[3]};
  frame->width = width;
  frame->height = height;
  frame->format = format;
  frame->interlaced_frame = fields[7];
  frame->top_field_first = fields[8];
  for (int i = 0; i < layout.count; ++i) frame->linesize[i] = layout.linesize[i];
  if (!ReadPlanes(frame, layout.size, layout.count, layout.total, storage)) return false;
  int32_t caption_size = 0;
  if (!ReadI32(caption_size)) return false;
  if (caption_size < 0 || static_cast<uint64_t>(caption_size) > Available() ||
      static_cast<uint64_t>(caption_size) > kMaxString) {
    return Fail();
  }
  if (caption_size > 0) {
    AVFrameSideData* side = AvUtilApi().av_frame_new_side_data != nullptr
                                ? AvUtilApi().av_frame_new_side_data(frame, AV_FRAME_DATA_A53_CC, caption_size)
                                : nullptr;
    if (side == nullptr) return Fail();
    if (!ReadBytes(side->data, static_cast<uint64_t>(caption_size))) return false;
  }
  return true;
}

bool NamedPipeReader::ReadAudioFrame(AVFrame* frame, AVRational& time_base, SocketBuffer* storage) {
  if (frame == nullptr) return Fail();
  int64_t pts = 0;
  int32_t num = 0, den = 0, samples = 0, rate = 0, sample_format = 0, plane_size = 0;
  uint64_t layout = 0;
  if (!ReadI64(pts) || !ReadI32(num) || !ReadI32(den) || !ReadI32(samples) || !ReadI32(rate) ||
      !ReadI32(sample_format) || !ReadValue64(layout) || !ReadI32(plane_size)) {
    return false;
  }
  int planes = 0;
  std::string error;
  if (!ComputeAudioPlanes(sample_format, layout, -1, plane_size, planes, error) ||
      !CheckAudioPlaneSize(sample_format, layout, samples, plane_size, error)) {
    LogError("%s", error.c_str());
    return Fail();
  }
  frame->pts = pts;
  time_base = AVRational{num, den};
  frame->nb_samples = samples;
  frame->sample_rate = rate;
  frame->format = sample_format;
  const int channels = ChannelsOfLayout(layout);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  frame->channel_layout = layout;
  frame->channels = channels;
#pragma GCC diagnostic pop
  frame->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
  frame->ch_layout.nb_channels = channels;
  frame->ch_layout.u.mask = layout;
  frame->linesize[0] = plane_size;
  frame->key_frame = 1;
  uint64_t sizes[kMaxFramePlanes];
  for (int i = 0; i < planes; ++i) sizes[i] = static_cast<uint64_t>(plane_size);
  return ReadPlanes(frame, sizes, planes, static_cast<uint64_t>(plane_size) * planes, storage);
}

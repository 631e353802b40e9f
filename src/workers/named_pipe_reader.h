#pragma once
// The reading ends of worker pipes. BaseNamedPipeReader creates the pipe and
// waits for its one client; NamedPipeReader reads it synchronously as a
// stream of typed fields (the worker programs' frame pipes).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "codecs/codec_frames.h"
#include "platform/named_pipe.h"

class SocketBuffer;
struct AVBufferPool;

class BaseNamedPipeReader {
 public:
  // name: a pipe name; logs and errors show the socket path it maps to.
  explicit BaseNamedPipeReader(const std::string& name);
  virtual ~BaseNamedPipeReader();
  BaseNamedPipeReader(const BaseNamedPipeReader&) = delete;
  BaseNamedPipeReader& operator=(const BaseNamedPipeReader&) = delete;

  // The socket path (the pipe name when it cannot be mapped).
  const std::string& name() const { return name_; }
  // The only process whose connection Connect accepts (see PipeListener).
  void SetExpectedPeer(pid_t pid) { listener_.SetExpectedPeer(pid); }

  bool Create();
  bool Connect(int timeout_ms);
  virtual void Close();

 protected:
  // The accepted connection, handed over to the caller.
  int TakeConnection() { return listener_.TakeConnection(); }

 private:
  std::string name_;
  Platform::PipeListener listener_;
};

// Where a synchronous reader's bytes come from: the accepted socket, or
// bytes in memory (capture files read whole, the fuzz target).
class PipeByteSource {
 public:
  virtual ~PipeByteSource() = default;
  // Exactly n bytes, or false.
  virtual bool Read(void* destination, uint64_t n) = 0;
  // Bytes known to be left; the largest value when the source cannot tell.
  virtual uint64_t Left() const { return UINT64_MAX; }
};
std::unique_ptr<PipeByteSource> MakeFdByteSource(int fd);  // closes fd at the end
std::unique_ptr<PipeByteSource> MakeMemoryByteSource(const uint8_t* data, uint64_t size);  // not copied

class NamedPipeReader : public BaseNamedPipeReader {
 public:
  explicit NamedPipeReader(const std::string& name);
  ~NamedPipeReader() override;

  // Connect (1000 ms) and the buffered stream over the connection.
  virtual bool Open();
  // Reads from source instead of the pipe.
  void Attach(std::unique_ptr<PipeByteSource> source);
  void Close() override;
  // False once any read came up short.
  bool Good() const { return source_ != nullptr && !failed_; }

  bool ReadHeader(uint64_t& length, uint8_t& type);
  // Confines the reads that follow to one message body of size bytes: a
  // read past its end fails the reader like a short stream, and the size
  // and count checks of strings, planes and captions hold against what is
  // left of it. SkipBody then consumes whatever the handler left unread
  // (through a fixed buffer: nothing is allocated by the length) and lifts
  // the limit, so the next header is read where the peer wrote it.
  void BeginBody(uint64_t size);
  uint64_t BodyLeft() const { return body_limited_ ? body_left_ : 0; }
  bool SkipBody();
  bool ReadBytes(void* destination, uint64_t n);
  bool ReadU8(uint8_t& value);
  bool ReadU32(uint32_t& value);
  bool ReadI32(int32_t& value);
  bool ReadValue64(uint64_t& value);
  bool ReadI64(int64_t& value);
  bool ReadString(std::string& value);
  bool ReadEncoderParams(std::map<std::string, std::string>& params);
  // The VideoFrame payload into frame. Planes go into storage (cleared and
  // reserved to their total, the frame pointing into it) or, without
  // storage, into one buffer of the frame's own. Those buffers come from a
  // pool of the reader's: a buffer goes back to it once every frame that
  // referenced it is gone, so a worker reading frame after frame of one size
  // neither allocates nor faults fresh pages per frame, while a frame an
  // encoder still holds keeps its bytes.
  bool ReadVideoFrame(AVFrame* frame, AVRational& time_base, AVRational& frame_duration, uint8_t& key_frame,
                      SocketBuffer* storage);
  bool ReadVideoFrameToBuffer(AVFrame* frame, AVRational& time_base, AVRational& frame_duration,
                              uint8_t& key_frame) {
    return ReadVideoFrame(frame, time_base, frame_duration, key_frame, nullptr);
  }
  bool ReadAudioFrame(AVFrame* frame, AVRational& time_base, SocketBuffer* storage);
  bool ReadAudioFrameToBuffer(AVFrame* frame, AVRational& time_base) {
    return ReadAudioFrame(frame, time_base, nullptr);
  }

  // The largest string, plane total or parameter count a reader accepts:
  // the peer is trusted, but a wrong length must not take all memory.
  static constexpr uint64_t kMaxString = 16u << 20;
  static constexpr uint64_t kMaxPlanes = 256u << 20;
  static constexpr uint64_t kMaxParams = 65536;

 private:
  bool Fail();
  // Bytes a field may still take: the source's, within the body limit.
  uint64_t Available() const;
  bool ReadPlanes(AVFrame* frame, const uint64_t* sizes, int count, uint64_t total, SocketBuffer* storage);
  // A buffer of size bytes for one frame's planes; null when none can be had.
  AVBufferRef* TakePlaneBuffer(uint64_t size);
  void ReleasePlanePool();

  std::unique_ptr<PipeByteSource> source_;
  // Buffers of plane_pool_size_ bytes; another size replaces the pool (the
  // buffers still out are freed as their frames go).
  AVBufferPool* plane_pool_ = nullptr;
  uint64_t plane_pool_size_ = 0;
  bool failed_ = false;
  bool body_limited_ = false;
  uint64_t body_left_ = 0;
};

#pragma once
// The framing and message types that the server and its worker programs
// (tarvex_encoder, tarvex_ndi, tarvex_dante) exchange over worker pipes:
// u64 little-endian length L (type byte plus payload), the type byte, the
// payload. Every field is little-endian and unpadded.
#include <cstdint>
#include <string>

enum class PipeMessageType : uint8_t {
  Ready = 0,
  TimeBase = 1,
  ParameterSets = 2,
  DecoderConfig = 3,
  Packet = 4,
  LogLevel = 5,
  EncoderParams = 6,
  ForwardCea708 = 7,
  VideoFrame = 8,
  AudioConfig = 9,
  AudioFormat = 10,
  AudioFrame = 11,
  SampleRate = 12,
  ChannelCount = 13,
  NoFrame = 15,
  CaptureVersion = 16,
  LogLine = 17,
  NdiSourceList = 20,
  SeiTimePoint = 21,
};

inline constexpr uint64_t kPipeHeaderSize = 8;
// The asynchronous readers' body buffer: grows in these steps up to the
// maximum, so a length field above the maximum is refused.
inline constexpr uint32_t kPipeBodyStep = 0x20000;
inline constexpr uint32_t kPipeBodyMax = 0x1000000;

// Fixed parts of the frame payloads.
inline constexpr uint64_t kVideoFrameFixedSize = 45;
inline constexpr uint64_t kAudioFrameFixedSize = 40;
inline constexpr uint64_t kPacketFixedSize = 24;
// A frame holds at most this many plane pointers.
inline constexpr int kMaxFramePlanes = 8;

// The pixel formats a VideoFrame may carry (FFmpeg codes).
inline constexpr int32_t kPipePixYuv420p = 0;
inline constexpr int32_t kPipePixUyvy422 = 15;
inline constexpr int32_t kPipePixNv12 = 23;
inline constexpr int32_t kPipePixBgra = 28;
bool IsPipePixelFormat(int32_t format);

// The pipe names, "\\.\pipe\tarvex.<kind>.<channel>.<id>"; the platform
// layer maps them to sockets in the pipe directory.
std::string VideoFramePipeName(int32_t id);
std::string VideoPktPipeName(int32_t id);
std::string VideoLogPipeName(int32_t id);
std::string AudioFramePipeName(int32_t id);
std::string AudioPktPipeName(int32_t id);
std::string AudioLogPipeName(int32_t id);
std::string NdiFramePipeName(int32_t id);
std::string NdiLogPipeName(int32_t id);
std::string NdiSenderFramePipeName(int32_t id);
std::string NdiSenderLogPipeName(int32_t id);
std::string NdiListPipeName(int32_t id);
// The log lines of a listing worker, relayed into the server's main log.
std::string NdiListLogPipeName(int32_t id);
std::string DanteFramePipeName(int32_t id);
std::string DanteLogPipeName(int32_t id);
std::string DanteSenderFramePipeName(int32_t id);
std::string DanteSenderLogPipeName(int32_t id);

// Little-endian field access of the framing.
inline void PutLE(uint8_t* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t GetLE(const uint8_t* in, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// Little-endian reads over one message body; every read fails once fewer
// bytes remain than it asks for, and a failed read leaves the cursor.
class PipeFieldReader {
 public:
  PipeFieldReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t Left() const { return size_ - position_; }
  const uint8_t* Current() const { return data_ + position_; }
  bool Bytes(void* out, uint64_t n);
  bool Skip(uint64_t n);
  bool U8(uint8_t& value);
  bool U32(uint32_t& value);
  bool I32(int32_t& value);
  bool U64(uint64_t& value);
  bool I64(int64_t& value);
  // u64 count, then the bytes.
  bool String(std::string& value);

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

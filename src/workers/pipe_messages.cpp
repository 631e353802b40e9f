#include "workers/pipe_messages.h"

#include <cstring>

namespace {

std::string PipeName(const char* kind_channel, int32_t id) {
  return std::string("\\\\.\\pipe\\tarvex.") + kind_channel + "." + std::to_string(id);
}

}  // namespace

bool IsPipePixelFormat(int32_t format) {
  return format == kPipePixYuv420p || format == kPipePixNv12 || format == kPipePixBgra || format == kPipePixUyvy422;
}

std::string VideoFramePipeName(int32_t id) { return PipeName("video.frame", id); }
std::string VideoPktPipeName(int32_t id) { return PipeName("video.pkt", id); }
std::string VideoLogPipeName(int32_t id) { return PipeName("video.log", id); }
std::string AudioFramePipeName(int32_t id) { return PipeName("audio.frame", id); }
std::string AudioPktPipeName(int32_t id) { return PipeName("audio.pkt", id); }
std::string AudioLogPipeName(int32_t id) { return PipeName("audio.log", id); }
std::string NdiFramePipeName(int32_t id) { return PipeName("ndi.frame", id); }
std::string NdiLogPipeName(int32_t id) { return PipeName("ndi.log", id); }
std::string NdiSenderFramePipeName(int32_t id) { return PipeName("ndi.sender.frame", id); }
std::string NdiSenderLogPipeName(int32_t id) { return PipeName("ndi.sender.log", id); }
std::string NdiListPipeName(int32_t id) { return PipeName("ndi.list", id); }
std::string NdiListLogPipeName(int32_t id) { return PipeName("ndi.list.log", id); }
std::string DanteFramePipeName(int32_t id) { return PipeName("dante.frame", id); }
std::string DanteLogPipeName(int32_t id) { return PipeName("dante.log", id); }
std::string DanteSenderFramePipeName(int32_t id) { return PipeName("dante.sender.frame", id); }
std::string DanteSenderLogPipeName(int32_t id) { return PipeName("dante.sender.log", id); }

bool PipeFieldReader::Bytes(void* out, uint64_t n) {
  if (n > Left()) return false;
  if (n > 0) std::memcpy(out, data_ + position_, n);
  position_ += n;
  return true;
}

bool PipeFieldReader::Skip(uint64_t n) {
  if (n > Left()) return false;
  position_ += n;
  return true;
}

bool PipeFieldReader::U8(uint8_t& value) {
  if (Left() < 1) return false;
  value = data_[position_++];
  return true;
}

bool PipeFieldReader::U32(uint32_t& value) {
  if (Left() < 4) return false;
  value = static_cast<uint32_t>(GetLE(data_ + position_, 4));
  position_ += 4;
  return true;
}

bool PipeFieldReader::I32(int32_t& value) {
  uint32_t raw = 0;
  if (!U32(raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}

bool PipeFieldReader::U64(uint64_t& value) {
  if (Left() < 8) return false;
  value = GetLE(data_ + position_, 8);
  position_ += 8;
  return true;
}

bool PipeFieldReader::I64(int64_t& value) {
  uint64_t raw = 0;
  if (!U64(raw)) return false;
  value = static_cast<int64_t>(raw);
  return true;
}

bool PipeFieldReader::String(std::string& value) {
  const uint64_t start = position_;
  uint64_t count = 0;
  if (!U64(count)) return false;
  if (count > Left()) {
    position_ = start;
    return false;
  }
  value.assign(reinterpret_cast<const char*>(data_ + position_), count);
  position_ += count;
  return true;
}

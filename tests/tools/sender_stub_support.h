#pragma once
// What the stand-in sender workers (ndi_worker_stub --type=sender*,
// dante_worker_stub -type=sender*) share: the record file and the sender
// side of the worker pipes. The sender creates its frame pipe before it
// connects its log, then records every message it reads ("msg <type> ..."
// as encoder_worker_stub does) and "eof" at the end of input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "workers/named_pipe_reader.h"
#include "workers/pipe_messages.h"

namespace stub {

inline FILE*& RecordFile() {
  static FILE* file = nullptr;
  return file;
}

inline void OpenRecord() {
  const char* record = std::getenv("STUB_RECORD");
  if (record != nullptr) RecordFile() = std::fopen(record, "a");
}

inline void Record(const std::string& line) {
  if (RecordFile() == nullptr) return;
  std::fprintf(RecordFile(), "%s\n", line.c_str());
  std::fflush(RecordFile());
}

inline bool HasMode(const char* mode) {
  const char* modes = std::getenv("STUB_MODE");
  return modes != nullptr && std::string(modes).find(mode) != std::string::npos;
}

// One message as a line; false at the end of input.
inline bool RecordSenderMessage(NamedPipeReader& reader) {
  uint64_t length = 0;
  uint8_t type = 0;
  if (!reader.ReadHeader(length, type) || length == 0) return false;
  reader.BeginBody(length - 1);
  std::string line = "msg " + std::to_string(type);
  switch (static_cast<PipeMessageType>(type)) {
    case PipeMessageType::VideoFrame: {
      uint8_t fixed[kVideoFrameFixedSize];
      if (!reader.ReadBytes(fixed, sizeof(fixed))) return false;
      line += " key=" + std::to_string(fixed[kVideoFrameFixedSize - 1]);
      break;
    }
    case PipeMessageType::AudioFrame: {
      // pts, time base, samples, rate, format: the format tells FLTP (8).
      uint8_t fixed[28];
      if (!reader.ReadBytes(fixed, sizeof(fixed))) return false;
      line += " format=" + std::to_string(GetLE(fixed + 24, 4));
      break;
    }
    case PipeMessageType::SeiTimePoint: {
      uint64_t value = 0;
      if (!reader.ReadValue64(value)) return false;
      line += " " + std::to_string(value);
      break;
    }
    default:
      break;
  }
  if (!reader.SkipBody()) return false;
  Record(line);
  return true;
}

}  // namespace stub

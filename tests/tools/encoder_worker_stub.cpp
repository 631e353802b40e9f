// A stand-in for tarvex_encoder and the sender workers, built on the worker
// pipe module, that records what the server sends. The behaviour comes from
// the environment (the server starts it with a fixed argument vector):
//   STUB_RECORD  file the stub appends its lines to: "arg <argument>" per
//                argument, "pid <pid>", "dir <pipe directory>", then one line
//                per message ("msg <type> <payload summary>") and "eof".
//   STUB_MODE    comma list: "silent" never sends a ready marker;
//                "slow_first" takes 2.5 s over the first frame; "stdout"
//                prints "stub standard output" first; "ignore_eof" stays
//                10 s after the frame pipe closed; "late_log" waits 500 ms
//                before connecting its log pipe.
// Arguments: "--id=N" and "--type=video|audio" name the encoder pipes like
// tarvex_encoder; "--frame-pipe=NAME" instead makes it a sender that only
// creates that frame pipe and records.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "platform/named_pipe.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_reader.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

namespace {

FILE* g_record = nullptr;

void Record(const std::string& line) {
  if (g_record == nullptr) return;
  std::fprintf(g_record, "%s\n", line.c_str());
  std::fflush(g_record);
}

bool Has(const std::string& modes, const char* mode) { return modes.find(mode) != std::string::npos; }

// One message of the frame pipe as a line; false at the end of input.
bool RecordMessage(NamedPipeReader& reader, bool& was_frame) {
  uint64_t length = 0;
  uint8_t type = 0;
  was_frame = false;
  if (!reader.ReadHeader(length, type) || length == 0) return false;
  reader.BeginBody(length - 1);
  std::string line = "msg " + std::to_string(type);
  switch (static_cast<PipeMessageType>(type)) {
    case PipeMessageType::LogLevel:
    case PipeMessageType::ForwardCea708: {
      uint8_t value = 0;
      if (!reader.ReadU8(value)) return false;
      line += " " + std::to_string(value);
      break;
    }
    case PipeMessageType::EncoderParams: {
      std::map<std::string, std::string> params;
      if (!reader.ReadEncoderParams(params)) return false;
      for (const auto& entry : params) line += " " + entry.first + "=" + entry.second;
      break;
    }
    case PipeMessageType::VideoFrame: {
      uint8_t fixed[kVideoFrameFixedSize];
      if (!reader.ReadBytes(fixed, sizeof(fixed))) return false;
      // The force-key-frame byte is the last fixed field.
      line += " key=" + std::to_string(fixed[kVideoFrameFixedSize - 1]);
      was_frame = true;
      break;
    }
    case PipeMessageType::AudioFrame:
      was_frame = true;
      break;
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

}  // namespace

int main(int argc, char** argv) {
  Platform::UseWorkerPipeDirectory();
  const char* record = std::getenv("STUB_RECORD");
  if (record != nullptr) g_record = std::fopen(record, "a");
  const std::string modes = std::getenv("STUB_MODE") != nullptr ? std::getenv("STUB_MODE") : "";
  int id = 0;
  std::string type;
  std::string frame_name;
  // One write for the whole start: records of workers started together
  // never interleave.
  std::string started;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    started += "arg " + argument + "\n";
    if (argument.rfind("--id=", 0) == 0) id = std::atoi(argument.c_str() + 5);
    if (argument.rfind("--type=", 0) == 0) type = argument.substr(7);
    if (argument.rfind("--frame-pipe=", 0) == 0) frame_name = argument.substr(13);
  }
  Record(started + "pid " + std::to_string(getpid()));
  Record("dir " + Platform::PipeDirectory());
  if (Has(modes, "stdout")) {
    std::printf("stub standard output\n");
    std::fflush(stdout);
  }
  if (!frame_name.empty()) {
    NamedPipeReader frames(frame_name);
    if (!frames.Create() || !frames.Open()) return 3;
    bool was_frame = false;
    while (RecordMessage(frames, was_frame)) {
    }
    Record("eof");
    if (Has(modes, "ignore_eof")) std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  }
  const bool video = type == "video";
  if (Has(modes, "late_log")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!OpenLogPipe(video ? VideoLogPipeName(id) : AudioLogPipeName(id))) return 4;
  SetLogLevel(kLogInfo);
  LogInfo("stub worker started id=%d", id);
  NamedPipeReader frames(video ? VideoFramePipeName(id) : AudioFramePipeName(id));
  NamedPipeWriter packets(video ? VideoPktPipeName(id) : AudioPktPipeName(id));
  if (!frames.Create() || !packets.Open()) return 5;
  const bool silent = Has(modes, "silent");
  if (!silent && !packets.WriteReady()) return 6;
  if (!frames.Open()) return 7;
  Record("connected");
  bool was_frame = false;
  int count = 0;
  while (RecordMessage(frames, was_frame)) {
    if (!was_frame || silent) continue;
    if (count++ == 0 && Has(modes, "slow_first")) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    if (!packets.WriteReady()) break;
  }
  Record("eof");
  if (Has(modes, "ignore_eof")) std::this_thread::sleep_for(std::chrono::seconds(10));
  CloseLogFiles();
  return 0;
}

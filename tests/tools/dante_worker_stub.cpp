// A stand-in for the Dante companion tarvex_dante, built on the worker pipe
// module. It records its arguments ("arg <argument>", its path first, then
// "pid <pid>") to STUB_RECORD and plays the side its -type= names:
//   player  connects the Dante log and frame pipes of its -id= and plays
//           STUB_SCRIPT, a comma list of steps, each optionally
//           "<step>*<count>": audio (1024 FLTP stereo samples at 48 kHz, a
//           tone, paced in real time), video (a 16x16 YUV420P VideoFrame,
//           which a Dante reader skips), burst (256 such frames in one
//           write), empty (a 0-byte message), hold
//           (waits until the server closes the pipe, at most 60 s), exit.
//           Without STUB_SCRIPT it plays "audio*6000,hold".
//   sender, sender_sei_timecode  creates the Dante sender frame pipe,
//           connects the sender log and records what it reads
//           (sender_stub_support.h).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/logger.h"
#include "platform/named_pipe.h"
#include "sender_stub_support.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

namespace {

void Put(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool Send(NamedPipeWriter& pipe, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> message;
  Put(message, body.size(), 8);
  message.insert(message.end(), body.begin(), body.end());
  return pipe.WriteRawMessage(message.data(), message.size());
}

std::vector<uint8_t> AudioBody(int64_t pts) {
  std::vector<uint8_t> body{static_cast<uint8_t>(PipeMessageType::AudioFrame)};
  const int samples = 1024;
  Put(body, static_cast<uint64_t>(pts), 8);
  Put(body, 1, 4);
  Put(body, 48000, 4);
  Put(body, samples, 4);
  Put(body, 48000, 4);
  Put(body, 8, 4);  // FLTP
  Put(body, 3, 8);  // stereo
  Put(body, samples * 4, 4);
  for (int channel = 0; channel < 2; ++channel) {
    for (int i = 0; i < samples; ++i) {
      const float value = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(pts + i) / 48000));
      uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      Put(body, bits, 4);
    }
  }
  return body;
}

std::vector<uint8_t> VideoBody() {
  std::vector<uint8_t> body{static_cast<uint8_t>(PipeMessageType::VideoFrame)};
  Put(body, 0, 8);
  Put(body, 1, 4);
  Put(body, 90000, 4);
  Put(body, 1, 4);
  Put(body, 25, 4);
  Put(body, 16, 4);
  Put(body, 16, 4);
  Put(body, 0, 4);  // YUV420P
  Put(body, 0, 4);
  Put(body, 0, 4);
  body.push_back(1);
  Put(body, 16, 4);
  body.resize(body.size() + 16 * 16 + 2 * 8 * 8, 128);
  Put(body, 0, 4);
  return body;
}

int RunSender(int id) {
  NamedPipeReader frames(DanteSenderFramePipeName(id));
  if (!frames.Create()) return 3;
  if (!OpenLogPipe(DanteSenderLogPipeName(id))) return 4;
  SetLogLevel(kLogInfo);
  LogInfo("dante sender stub started id=%d", id);
  if (!frames.Open()) return 5;
  while (stub::RecordSenderMessage(frames)) {
  }
  stub::Record("eof");
  return 0;
}

int RunPlayer(int id) {
  if (!OpenLogPipe(DanteLogPipeName(id))) return 4;
  SetLogLevel(kLogInfo);
  LogInfo("dante stub started id=%d", id);
  NamedPipeWriter frames(DanteFramePipeName(id));
  if (!frames.Open()) return 5;
  const std::string script = std::getenv("STUB_SCRIPT") != nullptr ? std::getenv("STUB_SCRIPT") : "audio*6000,hold";
  int64_t pts = 0;
  const auto begin = std::chrono::steady_clock::now();
  size_t position = 0;
  while (position <= script.size()) {
    size_t end = script.find(',', position);
    if (end == std::string::npos) end = script.size();
    std::string step = script.substr(position, end - position);
    position = end + 1;
    int count = 1;
    const size_t star = step.find('*');
    if (star != std::string::npos) {
      count = std::atoi(step.c_str() + star + 1);
      step.resize(star);
    }
    for (int i = 0; i < count && i < 100000; ++i) {
      bool sent = true;
      if (step == "audio") {
        sent = Send(frames, AudioBody(pts));
        pts += 1024;
        // Real time: the frame's end on the wall clock since the start.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(pts * 1000000 / 48000));
      } else if (step == "video") {
        sent = Send(frames, VideoBody());
      } else if (step == "burst") {
        // 256 video messages in one write: the reader never finds the pipe
        // empty while bursts follow each other.
        static const std::vector<uint8_t> burst = [] {
          std::vector<uint8_t> one;
          const std::vector<uint8_t> body = VideoBody();
          Put(one, body.size(), 8);
          one.insert(one.end(), body.begin(), body.end());
          std::vector<uint8_t> all;
          for (int k = 0; k < 256; ++k) all.insert(all.end(), one.begin(), one.end());
          return all;
        }();
        sent = frames.WriteRawMessage(burst.data(), burst.size());
      } else if (step == "empty") {
        const uint8_t zero[8] = {};
        sent = frames.WriteRawMessage(zero, sizeof(zero));
      } else if (step == "exit") {
        return 0;
      } else if (step == "hold") {
        for (int k = 0; k < 600; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!Send(frames, {static_cast<uint8_t>(PipeMessageType::CaptureVersion), 1, 0, 0, 0})) break;
        }
        return 0;
      }
      if (!sent) return 6;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Platform::UseWorkerPipeDirectory();
  stub::OpenRecord();
  int id = 0;
  std::string type;
  // One write for the whole start: records of workers started together
  // never interleave.
  std::string started;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    started += "arg " + argument + "\n";
    if (argument.rfind("-id=", 0) == 0) id = std::atoi(argument.c_str() + 4);
    if (argument.rfind("-type=", 0) == 0) type = argument.substr(6);
  }
  stub::Record(started + "pid " + std::to_string(getpid()));
  if (type.rfind("sender", 0) == 0) return RunSender(id);
  return RunPlayer(id);
}

// A stand-in for tarvex_ndi in player mode, built on the worker pipe module:
// it records its arguments, connects the log and frame pipes like the NDI
// worker and replays a script of frame messages. The behaviour comes from
// the environment (the server starts it with a fixed argument vector):
//   STUB_RECORD  file the stub appends "arg <argument>" per argument (its
//                path first) and "pid <pid>" to.
//   STUB_SCRIPT  comma list of steps, each optionally "<step>*<count>":
//                noframe, uyvy and bgra (320x240 VideoFrame), audio (1024
//                FLTP stereo samples at 48 kHz), badline (UYVY whose line
//                is shorter than a row), bgra0 (BGRA of height 0), format0
//                (pixel format 0), bigcaption (caption longer than the
//                message), audio10 (10 planar channels), live (a UYVY frame
//                and the audio up to its time), empty (a 0-byte
//                message), sleep (40 ms), exit (ends the stub), hold (waits
//                until the server closes the pipe). Frames are paced 40 ms
//                apart; pts steps 3600 at 1/90000 (audio 1024 at 1/48000),
//                the key byte set once a second.
//   STUB_SEEDS   a directory: the stub writes one message body per frame
//                kind there and exits (the fuzz seeds).
// Without STUB_SCRIPT it plays "noframe,uyvy*5,hold".
// With --type=sender, sender_cbr or sender_sei_timecode it is a sender
// instead: it creates the NDI sender frame pipe, connects the sender log
// and records every message it reads (sender_stub_support.h); STUB_MODE
// "no_sender_pipe" connects the log but never creates the frame pipe, and
// the stub then waits 10 s.
// In either mode STUB_MODE "no_log_pipe" never connects the log pipe and
// "no_frame_pipe" (player) connects the log but never the frame pipe; the
// stub then waits 10 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/base/logger.h"
#include "platform/named_pipe.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "sender_stub_support.h"

namespace {

FILE* g_record = nullptr;

void Record(const std::string& line) {
  if (g_record == nullptr) return;
  std::fprintf(g_record, "%s\n", line.c_str());
  std::fflush(g_record);
}

void Put(std::vector<uint8_t>& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct Clock {
  int64_t video_pts = 0;
  int64_t audio_pts = 0;
};

// Body (type byte first) of a VideoFrame.
std::vector<uint8_t> VideoBody(Clock& clock, int32_t format, int32_t height, int32_t line_size, int32_t caption_size,
                               int32_t caption_bytes) {
  std::vector<uint8_t> body{static_cast<uint8_t>(PipeMessageType::VideoFrame)};
  const int64_t pts = clock.video_pts;
  clock.video_pts += 3600;
  const bool key = pts == 0 || pts / 90000 != (pts - 3600) / 90000;
  Put(body, static_cast<uint64_t>(pts), 8);
  Put(body, 1, 4);
  Put(body, 90000, 4);
  Put(body, 1, 4);
  Put(body, 25, 4);
  Put(body, 320, 4);
  Put(body, static_cast<uint32_t>(height), 4);
  Put(body, static_cast<uint32_t>(format), 4);
  Put(body, 0, 4);
  Put(body, 0, 4);
  body.push_back(key ? 1 : 0);
  Put(body, static_cast<uint32_t>(line_size), 4);
  const size_t picture = static_cast<size_t>(line_size > 0 ? line_size : 0) * static_cast<size_t>(height);
  const size_t start = body.size();
  body.resize(start + picture);
  for (size_t i = 0; i < picture; ++i) {
    // UYVY grey with a moving stripe; BGRA the same bytes.
    body[start + i] = static_cast<uint8_t>((i % 4 == 1 || i % 4 == 3) ? 16 + ((i / 8 + pts / 3600) % 200) : 128);
  }
  Put(body, static_cast<uint32_t>(caption_size), 4);
  body.insert(body.end(), static_cast<size_t>(caption_bytes), 0xfc);
  return body;
}

std::vector<uint8_t> AudioBody(Clock& clock, int channels) {
  std::vector<uint8_t> body{static_cast<uint8_t>(PipeMessageType::AudioFrame)};
  const int samples = 1024;
  Put(body, static_cast<uint64_t>(clock.audio_pts), 8);
  clock.audio_pts += samples;
  Put(body, 1, 4);
  Put(body, 48000, 4);
  Put(body, samples, 4);
  Put(body, 48000, 4);
  Put(body, 8, 4);  // FLTP
  Put(body, channels == 2 ? 3 : (1ull << channels) - 1, 8);
  const int plane = samples * 4;
  Put(body, plane, 4);
  body.resize(body.size() + static_cast<size_t>(plane) * channels, 0);
  return body;
}

bool Send(NamedPipeWriter& pipe, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> message;
  Put(message, body.size(), 8);
  message.insert(message.end(), body.begin(), body.end());
  return pipe.WriteRawMessage(message.data(), message.size());
}

void WriteSeeds(const std::string& dir) {
  Clock clock;
  const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
      // Few rows: seeds stay small.
      {"uyvy", VideoBody(clock, 15, 8, 640, 0, 0)},
      {"bgra", VideoBody(clock, 28, 4, 1280, 0, 0)},
      {"uyvy-short-line", VideoBody(clock, 15, 8, 600, 0, 0)},
      {"uyvy-caption", VideoBody(clock, 15, 8, 640, 6, 6)},
      {"uyvy-bigcaption", VideoBody(clock, 15, 8, 640, 0x7fffffff, 4)},
  };
  for (const auto& seed : seeds) {
    // The target reads the payload: the type byte is left out.
    FILE* file = std::fopen((dir + "/" + seed.first + ".bin").c_str(), "wb");
    if (file == nullptr) continue;
    std::fwrite(seed.second.data() + 1, 1, seed.second.size() - 1, file);
    std::fclose(file);
  }
}

int RunSender(int id) {
  stub::RecordFile() = g_record;
  NamedPipeReader frames(NdiSenderFramePipeName(id));
  const bool pipe = !stub::HasMode("no_sender_pipe");
  if (pipe && !frames.Create()) return 3;
  if (!OpenLogPipe(NdiSenderLogPipeName(id))) return 4;
  SetLogLevel(kLogInfo);
  LogInfo("ndi sender stub started id=%d", id);
  if (!pipe) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  }
  if (!frames.Open()) return 5;
  while (stub::RecordSenderMessage(frames)) {
  }
  Record("eof");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* seeds = std::getenv("STUB_SEEDS")) {
    WriteSeeds(seeds);
    return 0;
  }
  Platform::UseWorkerPipeDirectory();
  const char* record = std::getenv("STUB_RECORD");
  if (record != nullptr) g_record = std::fopen(record, "a");
  int id = 0;
  std::string type;
  // One write for the whole start: records of workers started together
  // never interleave.
  std::string started;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    started += "arg " + argument + "\n";
    if (argument.rfind("--id=", 0) == 0) id = std::atoi(argument.c_str() + 5);
    if (argument.rfind("--type=", 0) == 0) type = argument.substr(7);
  }
  Record(started + "pid " + std::to_string(getpid()));
  if (stub::HasMode("no_log_pipe")) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  }
  if (type.rfind("sender", 0) == 0) return RunSender(id);
  if (!OpenLogPipe(NdiLogPipeName(id))) return 4;
  SetLogLevel(kLogInfo);
  LogInfo("ndi stub started id=%d", id);
  if (stub::HasMode("no_frame_pipe")) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
  }
  NamedPipeWriter frames(NdiFramePipeName(id));
  if (!frames.Open()) return 5;

  std::string script = std::getenv("STUB_SCRIPT") != nullptr ? std::getenv("STUB_SCRIPT") : "noframe,uyvy*5,hold";
  Clock clock;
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
      if (step == "noframe") {
        sent = Send(frames, {static_cast<uint8_t>(PipeMessageType::NoFrame)});
      } else if (step == "uyvy") {
        sent = Send(frames, VideoBody(clock, 15, 240, 640, 0, 0));
      } else if (step == "bgra") {
        sent = Send(frames, VideoBody(clock, 28, 240, 1280, 0, 0));
      } else if (step == "badline") {
        sent = Send(frames, VideoBody(clock, 15, 240, 600, 0, 0));
      } else if (step == "bgra0") {
        sent = Send(frames, VideoBody(clock, 28, 0, 1280, 0, 0));
      } else if (step == "format0") {
        sent = Send(frames, VideoBody(clock, 0, 240, 640, 0, 0));
      } else if (step == "bigcaption") {
        sent = Send(frames, VideoBody(clock, 15, 240, 640, 0x40000000, 4));
      } else if (step == "audio") {
        sent = Send(frames, AudioBody(clock, 2));
      } else if (step == "live") {
        sent = Send(frames, VideoBody(clock, 15, 240, 640, 0, 0));
        // Audio up to the video's time: both tracks advance together.
        while (sent && clock.audio_pts * 90000 < clock.video_pts * 48000) sent = Send(frames, AudioBody(clock, 2));
      } else if (step == "audio10") {
        sent = Send(frames, AudioBody(clock, 10));
      } else if (step == "empty") {
        const uint8_t zero[8] = {};
        sent = frames.WriteRawMessage(zero, sizeof(zero));
      } else if (step == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      } else if (step == "exit") {
        return 0;
      } else if (step == "hold") {
        // The server closes the pipe when it stops the reader; the bounded
        // wait keeps a forgotten stub from staying.
        for (int k = 0; k < 600; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!Send(frames, {static_cast<uint8_t>(PipeMessageType::CaptureVersion), 1, 0, 0, 0})) break;
        }
        return 0;
      }
      if (!sent) return 6;
      if (step == "live" || step == "uyvy" || step == "bgra" || step == "badline" || step == "bgra0" || step == "format0" ||
          step == "bigcaption") {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    }
  }
  return 0;
}

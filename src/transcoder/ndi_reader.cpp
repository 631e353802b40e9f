#include "transcoder/ndi_reader.h"

#include <chrono>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/base64.h"
#include "core/base/child_process.h"
#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "live/live_stream_info.h"
#include "transcoder/settings/scenario_model.h"
#include "workers/log_pipe.h"
#include "workers/ndi_frame_message.h"
#include "workers/pipe_messages.h"
#include "workers/raw_audio_frame.h"
#include "workers/worker_process.h"

namespace {

constexpr const char* kFileSourcePrefix = "--ndi-file=";
constexpr WorkerSourceReader::Kind kNdiKind{"ndireader", "tarvex_ndi", "ndi", kNdiInputAppId, kLiveProtocolNdi};

}  // namespace

std::vector<std::string> NdiPlayerArguments(const std::string& program, int32_t id, const std::string& name,
                                            const std::string& log_level) {
  std::vector<std::string> argv = {program, "--id=" + std::to_string(id), "--type=player"};
  if (name.rfind(kFileSourcePrefix, 0) == 0) {
    argv.push_back(name);
  } else {
    argv.push_back("--ndi-name=" + Utils::Base64Encode(name));
  }
  argv.push_back("--tarvex-logging=" + log_level);
  return argv;
}

NDIReader::NDIReader(Server* server, int32_t id, std::string name, std::string program)
    : WorkerSourceReader(server, kNdiKind, id, std::move(name)),
      program_(program.empty() ? GetExecutableDir() + "tarvex_ndi" : std::move(program)),
      video_writers_(&mutex_) {}

NDIReader::~NDIReader() = default;

void NDIReader::AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) {
  audio_writers_.Add(sync, writers);
}

void NDIReader::AddVideoDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) {
  video_writers_.Add(sync, writers);
}

void NDIReader::RunWorker() {
  std::shared_ptr<LogPipeReader> log;
  if (!CreatePipes(NdiFramePipeName(id()), NdiLogPipeName(id()), log)) return;
  // One element per argument and no shell: nothing in the source name can
  // become another option of the worker.
  const std::vector<std::string> argv = NdiPlayerArguments(program_, id(), name(), GetLogLevelName());
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  LogDebug("start ndi player: %s", line.c_str());
  StartWorker(argv, WorkerProcessOptions{}, log);
}

void NDIReader::OnFrameMessage(const std::shared_ptr<SocketBuffer>& message) {
  if (!message || message->Size() == 0) return;  // the read chain ends here
  const uint8_t* data = message->Data();
  const uint64_t size = message->Size();
  switch (static_cast<PipeMessageType>(data[0])) {
    case PipeMessageType::VideoFrame: {
      if (!EnsureStream() || !video_writers_.Refresh()) break;
      AVFrame* frame = AvUtilApi().av_frame_alloc();
      if (frame == nullptr) break;
      PipeFieldReader body(data + 1, size - 1);
      AVRational time_base{};
      AVRational duration{};
      if (ParseVideoFrameMessage(body, frame, time_base, duration, message)) {
        video_writers_.Distribute(frame, time_base, duration, input(), message);
        NewBody();
      }
      AvUtilApi().av_frame_free(&frame);
      break;
    }
    case PipeMessageType::AudioFrame:
      DistributeAudio(data + 1, size - 1);
      break;
    case PipeMessageType::NoFrame:
      DropStream();
      break;
    default:
      break;
  }
  ReadNext();
}

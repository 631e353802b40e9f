#include "transcoder/encoder_proxies.h"

#include <chrono>
#include <utility>

#include "core/base/child_process.h"
#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "core/base/thread_names.h"
#include "platform/child_process.h"
#include "workers/log_pipe.h"
#include "workers/pipe_messages.h"
#include "workers/worker_process.h"

namespace {

constexpr int kConnectMs = 1000;
constexpr uint32_t kStopWaitMs = 2000;
constexpr const char* kKeepStdoutKey = "tarvex-keep-stdout";

int32_t ThisThreadId() { return static_cast<int32_t>(Utils::CurrentThreadId()); }

}  // namespace

std::string DefaultEncoderWorkerProgram() { return GetExecutableDir() + "tarvex_encoder"; }

EncoderWorkerLink::EncoderWorkerLink(bool video, std::string program, std::string encoder, std::string codec,
                                     std::shared_ptr<PktPipeReaderBase> reader, int32_t id)
    : video_(video),
      program_(std::move(program)),
      encoder_(std::move(encoder)),
      codec_(std::move(codec)),
      id_(id),
      frame_pipe_(video ? VideoFramePipeName(id) : AudioFramePipeName(id)),
      reader_(std::move(reader)) {}

EncoderWorkerLink::~EncoderWorkerLink() {
  // Closing the frame pipe ends the worker's loop; its flushed packets are
  // not waited for.
  frame_pipe_.Close();
  reader_.reset();
  if (!process_) return;
  const auto begin = std::chrono::system_clock::now();
  try {
    Utils::StopChildProcess(*process_, kStopWaitMs);
  } catch (const std::exception& e) {
    LogError("failed to stop encoder process, error='%s'", e.what());
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - begin);
  LogDebug("wait=%d", static_cast<int>(waited.count()));
}

void EncoderWorkerLink::SetParameters(const ParameterMap& params) {
  params_ = params;
  keep_stdout_ = false;
  auto keep = params_.find(kKeepStdoutKey);
  if (keep != params_.end()) {
    keep_stdout_ = keep->second == "true";
    params_.erase(keep);
  }
}

pid_t EncoderWorkerLink::worker_pid() const { return process_ ? static_cast<pid_t>(process_->id()) : 0; }

bool EncoderWorkerLink::Start(const std::string& stream) {
  auto log = std::make_shared<LogPipeReader>(video_ ? VideoLogPipeName(id_) : AudioLogPipeName(id_));
  if (!log->Create()) {
    LogError("failed to create log pipe");
    return false;
  }
  if (!reader_->Create()) {
    LogError("failed to create pkt pipe");
    return false;
  }
  // One argument per option and no shell: a stream, encoder or codec name
  // with blanks or dashes stays the value of its own option.
  const std::string id = std::to_string(id_);
  const std::vector<std::string> argv = {program_,           "--id=" + id,          "--stream=" + stream,
                                         "--encoder=" + encoder_, "--codec=" + codec_,
                                         video_ ? "--type=video" : "--type=audio"};
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  LogDebug(video_ ? "start encoder: %s" : "start audio encoder: %s", line.c_str());
  WorkerProcessOptions options;
  options.null_output = !keep_stdout_;
  std::string error;
  process_ = StartWorkerProcess(argv, options, &error);
  if (!process_) {
    LogError("failed to start tarvex_encoder process error='%s'", error.c_str());
    LogError("failed to create encoder process");
    return false;
  }
  // The names are predictable: only the worker just started may connect.
  const auto pid = static_cast<pid_t>(process_->id());
  log->SetExpectedPeer(pid);
  reader_->SetExpectedPeer(pid);
  incomplete_ = true;
  if (!log->Connect(kConnectMs)) {
    LogError("failed to connect log pipe");
    return false;
  }
  StartLogPipeReader(log);
  if (!reader_->Connect(kConnectMs)) {
    LogError("failed to connect pkt pipe");
    return false;
  }
  if (!frame_pipe_.Open()) {
    LogError("failed to open frame pipe");
    return false;
  }
  incomplete_ = false;
  return true;
}

bool EncoderWorkerLink::Prepare(const std::string& stream, bool cea708) {
  if (incomplete_) return false;
  if (!process_ && !Start(stream)) return false;
  if (!reader_->WaitReady()) return false;
  if (initial_sent_) return true;
  if (!frame_pipe_.WriteLogLevel(GetConfig().GetLogLevel())) {
    LogError("failed to write log level");
    return false;
  }
  if (!frame_pipe_.WriteEncoderParams(params_)) {
    LogError("failed to write params");
    return false;
  }
  if (video_ && !frame_pipe_.WriteForwardCea708(cea708)) {
    LogError("failed to write forward_cea708");
    return false;
  }
  initial_sent_ = true;
  return true;
}

VideoEncoderProxy::VideoEncoderProxy(const std::string& encoder, const std::string& codec,
                                     std::shared_ptr<AvcPacketWriter> writer, const std::string& program)
    : link_(true, program, encoder, codec,
            std::make_shared<VideoPktPipeReader>(VideoPktPipeName(ThisThreadId()), std::move(writer)),
            ThisThreadId()) {}

VideoEncoderProxy::~VideoEncoderProxy() = default;

bool VideoEncoderProxy::Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) {
  if (!link_.Prepare(name_, forward_cea708_)) return false;
  if (link_.frame_pipe().WriteVideoFrame(frame, force_key_frame, pts)) return true;
  LogError("failed to write frame");
  return false;
}

AudioEncoderProxy::AudioEncoderProxy(const std::string& encoder, const std::string& codec,
                                     std::shared_ptr<AudioPacketWriter> writer, const std::string& program)
    : link_(false, program, encoder, codec,
            std::make_shared<AudioPktPipeReader>(AudioPktPipeName(ThisThreadId()), std::move(writer)),
            ThisThreadId()) {}

AudioEncoderProxy::~AudioEncoderProxy() = default;

void AudioEncoderProxy::SetParameters(const ParameterMap& parameters) {
  AudioEncoder::SetParameters(parameters);
  parameters_.erase(kKeepStdoutKey);
  link_.SetParameters(parameters);
}

bool AudioEncoderProxy::Write(const AVFrameWrapperPtr& frame) {
  if (!link_.Prepare(name_, false)) return false;
  if (link_.frame_pipe().WriteAudioFrame(frame, AV_NOPTS_VALUE)) return true;
  LogError("failed to write frame");
  return false;
}

#include "transcoder/ndi_reader.h"

#include <boost/process/child.hpp>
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

constexpr int kConnectMs = 1000;
constexpr int kCheckMs = 1000;
constexpr uint32_t kStopWaitMs = 2000;
constexpr const char* kFileSourcePrefix = "--ndi-file=";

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

class NDIReader::NDIReaderPipe final : public BaseNamedPipeReaderAsync {
 public:
  NDIReaderPipe(NDIReader* owner, const std::string& name) : BaseNamedPipeReaderAsync(name), owner_(owner) {}
  void Cancel() { CancelRead(); }
  void NewBody() { ReleaseBody(); }
  void Release() { ReleaseStream(); }

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override { owner_->OnFrameMessage(body); }
  void OnError(const boost::system::error_code&) override { owner_->CancelCheckTimer(); }

  NDIReader* owner_;
};

NDIReader::NDIReader(Server* server, int32_t id, std::string name, std::string program)
    : BaseTranscoderThread(server, std::string()),
      id_(id),
      name_(std::move(name)),
      program_(program.empty() ? GetExecutableDir() + "tarvex_ndi" : std::move(program)),
      check_timer_(io_),
      audio_body_(std::string()),
      video_writers_(&mutex_),
      audio_writers_(&mutex_) {}

NDIReader::~NDIReader() = default;

void NDIReader::AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) {
  audio_writers_.Add(sync, writers);
}

void NDIReader::AddVideoDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) {
  video_writers_.Add(sync, writers);
}

int NDIReader::Run() {
  SetLogThreadName("ndireader");
  LogDebug("started");
  RunWorker();
  DropStream();
  if (frame_pipe_) {
    frame_pipe_->Close();
    frame_pipe_->Release();
    frame_pipe_.reset();
  }
  if (process_) {
    try {
      Utils::StopChildProcess(*process_, kStopWaitMs);
    } catch (const std::exception& e) {
      LogError("failed to stop tarvex_ndi process, error='%s'", e.what());
    }
    process_.reset();
  }
  LogDebug("stopped");
  return 0;
}

void NDIReader::RunWorker() {
  frame_pipe_ = std::make_shared<NDIReaderPipe>(this, NdiFramePipeName(id_));
  if (!frame_pipe_->Create()) return;
  auto log = std::make_shared<LogPipeReader>(NdiLogPipeName(id_));
  if (!log->Create()) {
    LogError("failed to create ndi log pipe");
    return;
  }
  // One element per argument and no shell: nothing in the source name can
  // become another option of the worker.
  const std::vector<std::string> argv = NdiPlayerArguments(program_, id_, name_, GetLogLevelName());
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  LogDebug("start ndi player: %s", line.c_str());
  std::string error;
  process_ = StartWorkerProcess(argv, WorkerProcessOptions{}, &error);
  if (!process_) {
    LogError("failed to start tarvex_ndi process error='%s'", error.c_str());
    return;
  }
  // The pipe names are predictable: only the worker just started may connect.
  const auto pid = static_cast<pid_t>(process_->id());
  log->SetExpectedPeer(pid);
  frame_pipe_->SetExpectedPeer(pid);
  if (!log->Connect(kConnectMs)) {
    LogError("failed to connect log pipe");
    process_->terminate();
    return;
  }
  StartLogPipeReader(log);
  if (!frame_pipe_->Connect(kConnectMs) || !frame_pipe_->Start(io_)) {
    process_->terminate();
    return;
  }
  ArmCheckTimer(0);
  io_.run();
}

void NDIReader::ArmCheckTimer(int milliseconds) {
  check_timer_.expires_after(std::chrono::milliseconds(milliseconds));
  check_timer_.async_wait([this](const boost::system::error_code& error) { OnCheckTimer(error); });
}

void NDIReader::OnCheckTimer(const boost::system::error_code& error) {
  if (error) return;
  if (IsExitRequested() || IsStopRequested()) {
    if (frame_pipe_) frame_pipe_->Cancel();
    return;
  }
  ArmCheckTimer(kCheckMs);
}

void NDIReader::CancelCheckTimer() { check_timer_.cancel(); }

bool NDIReader::EnsureStream() {
  if (stream_) return true;
  stream_ = LiveStreamManager::GetInstance().registerStream(kNdiInputAppId, name_, kLiveProtocolNdi, true, false,
                                                           std::string(), std::string(), std::string());
  if (!stream_) {
    // Reading goes on and the next frame tries again; the stop check stays
    // armed so a stop request still ends the run.
    if (!registration_refused_) LogError("failed to register ndi stream %s/%s", kNdiInputAppId, name_.c_str());
    registration_refused_ = true;
    return false;
  }
  registration_refused_ = false;
  std::shared_ptr<LiveStreamInfo> info = AsLiveStreamInfo(stream_);
  input_ = info ? info->GetRtmpStreamBuffer() : nullptr;
  return true;
}

void NDIReader::DropStream() {
  if (!stream_) return;
  LiveStreamManager::GetInstance().unregisterStream(stream_);
  stream_.reset();
  input_.reset();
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
        video_writers_.Distribute(frame, time_base, duration, input_, message);
        // The frames keep this buffer; the next message gets a new one.
        frame_pipe_->NewBody();
      }
      AvUtilApi().av_frame_free(&frame);
      break;
    }
    case PipeMessageType::AudioFrame: {
      if (!EnsureStream() || !audio_writers_.Refresh()) break;
      AVFrame* frame = AvUtilApi().av_frame_alloc();
      if (frame == nullptr) break;
      audio_body_.Attach(MakeMemoryByteSource(data + 1, size - 1));
      audio_body_.BeginBody(size - 1);
      AVRational time_base{};
      if (ReadRawAudioFrame(audio_body_, frame, time_base)) audio_writers_.Distribute(frame, time_base, input_);
      AvUtilApi().av_frame_free(&frame);
      break;
    }
    case PipeMessageType::NoFrame:
      DropStream();
      break;
    default:
      break;
  }
  frame_pipe_->ReadMessage();
}

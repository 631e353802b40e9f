#include "transcoder/worker_source_reader.h"

#include <chrono>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/child_process.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "platform/child_process.h"
#include "workers/log_pipe.h"
#include "workers/named_pipe_reader_async.h"
#include "workers/raw_audio_frame.h"
#include "workers/worker_process.h"

namespace {

constexpr int kConnectMs = 1000;
constexpr int kCheckMs = 1000;
constexpr uint32_t kStopWaitMs = 2000;

}  // namespace

class WorkerSourceReader::FramePipe final : public BaseNamedPipeReaderAsync {
 public:
  FramePipe(WorkerSourceReader* owner, const std::string& name) : BaseNamedPipeReaderAsync(name), owner_(owner) {}
  void Cancel() { CancelRead(); }
  void NewBody() { ReleaseBody(); }
  void Release() { ReleaseStream(); }

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override { owner_->OnFrameMessage(body); }
  void OnError(const boost::system::error_code&) override { owner_->CancelCheckTimer(); }

  WorkerSourceReader* owner_;
};

WorkerSourceReader::WorkerSourceReader(Server* server, const Kind& kind, int32_t id, std::string name)
    : BaseTranscoderThread(server, std::string()),
      audio_writers_(&mutex_),
      kind_(kind),
      id_(id),
      name_(std::move(name)),
      check_timer_(io_),
      audio_body_(std::string()) {}

WorkerSourceReader::~WorkerSourceReader() = default;

int WorkerSourceReader::Run() {
  SetLogThreadName(kind_.thread_name);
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
      LogError("failed to stop %s process, error='%s'", kind_.program, e.what());
    }
    process_.reset();
  }
  LogDebug("stopped");
  return 0;
}

bool WorkerSourceReader::CreatePipes(const std::string& frame_pipe_name, const std::string& log_pipe_name,
                                     std::shared_ptr<LogPipeReader>& log) {
  frame_pipe_ = std::make_shared<FramePipe>(this, frame_pipe_name);
  if (!frame_pipe_->Create()) return false;
  log = std::make_shared<LogPipeReader>(log_pipe_name);
  if (!log->Create()) {
    // The same text for both kinds of worker.
    LogError("failed to create ndi log pipe");
    return false;
  }
  return true;
}

void WorkerSourceReader::StartWorker(const std::vector<std::string>& argv, const WorkerProcessOptions& options,
                                     const std::shared_ptr<LogPipeReader>& log) {
  std::string error;
  process_ = StartWorkerProcess(argv, options, &error);
  if (!process_) {
    LogError("failed to start %s process error='%s'", kind_.program, error.c_str());
    return;
  }
  // The pipe names are predictable: only the worker just started may connect.
  const auto pid = static_cast<pid_t>(process_->id());
  log->SetExpectedPeer(pid);
  frame_pipe_->SetExpectedPeer(pid);
  if (!log->Connect(kConnectMs)) {
    LogError("failed to connect log pipe");
    Utils::KillChildProcess(*process_);
    return;
  }
  StartLogPipeReader(log);
  if (!frame_pipe_->Connect(kConnectMs) || !frame_pipe_->Start(io_)) {
    Utils::KillChildProcess(*process_);
    return;
  }
  ArmCheckTimer(0);
  io_.run();
}

void WorkerSourceReader::ArmCheckTimer(int milliseconds) {
  check_timer_.expires_after(std::chrono::milliseconds(milliseconds));
  check_timer_.async_wait([this](const boost::system::error_code& error) { OnCheckTimer(error); });
}

void WorkerSourceReader::OnCheckTimer(const boost::system::error_code& error) {
  if (error) return;
  if (IsExitRequested() || IsStopRequested()) {
    if (frame_pipe_) frame_pipe_->Cancel();
    return;
  }
  ArmCheckTimer(kCheckMs);
}

void WorkerSourceReader::CancelCheckTimer() { check_timer_.cancel(); }

bool WorkerSourceReader::EnsureStream() {
  if (stream_) return true;
  stream_ = LiveStreamManager::GetInstance().registerStream(kind_.app, name_, kind_.protocol, true, false,
                                                           std::string(), std::string(), std::string());
  if (!stream_) {
    // The stop check stays armed, so a stop request still ends the run.
    if (!registration_refused_) LogError("failed to register %s stream %s/%s", kind_.stream_kind, kind_.app, name_.c_str());
    registration_refused_ = true;
    return false;
  }
  registration_refused_ = false;
  std::shared_ptr<LiveStreamInfo> info = AsLiveStreamInfo(stream_);
  input_ = info ? info->GetRtmpStreamBuffer() : nullptr;
  return true;
}

void WorkerSourceReader::DropStream() {
  if (!stream_) return;
  LiveStreamManager::GetInstance().unregisterStream(stream_);
  stream_.reset();
  input_.reset();
}

void WorkerSourceReader::DistributeAudio(const uint8_t* body, uint64_t size) {
  if (!EnsureStream() || !audio_writers_.Refresh()) return;
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  if (frame == nullptr) return;
  audio_body_.Attach(MakeMemoryByteSource(body, size));
  audio_body_.BeginBody(size);
  AVRational time_base{};
  if (ReadRawAudioFrame(audio_body_, frame, time_base)) audio_writers_.Distribute(frame, time_base, input_);
  AvUtilApi().av_frame_free(&frame);
}

void WorkerSourceReader::ReadNext() {
  // A message already read when the stop check canceled the pipe completes
  // after the cancel: asking for the next one then would keep a worker that
  // goes on sending read for ever, and the run would never end.
  if (IsExitRequested() || IsStopRequested()) return;
  frame_pipe_->ReadMessage();
}

void WorkerSourceReader::NewBody() { frame_pipe_->NewBody(); }

#include "transcoder/dante_reader.h"

#include <boost/process/child.hpp>
#include <chrono>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/child_process.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "live/live_stream_info.h"
#include "transcoder/settings/scenario_model.h"
#include "workers/dante_options.h"
#include "workers/log_pipe.h"
#include "workers/pipe_messages.h"
#include "workers/raw_audio_frame.h"
#include "workers/worker_process.h"

namespace {

constexpr int kConnectMs = 1000;
constexpr int kCheckMs = 1000;
constexpr uint32_t kStopWaitMs = 2000;

}  // namespace

class DanteReader::DanteReaderPipe final : public BaseNamedPipeReaderAsync {
 public:
  DanteReaderPipe(DanteReader* owner, const std::string& name) : BaseNamedPipeReaderAsync(name), owner_(owner) {}
  void Cancel() { CancelRead(); }
  void Release() { ReleaseStream(); }

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override { owner_->OnFrameMessage(body); }
  void OnError(const boost::system::error_code&) override { owner_->CancelCheckTimer(); }

  DanteReader* owner_;
};

DanteReader::DanteReader(Server* server, int32_t id, std::string name, std::map<std::string, std::string> params)
    : BaseTranscoderThread(server, std::string()),
      id_(id),
      name_(std::move(name)),
      params_(std::move(params)),
      check_timer_(io_),
      audio_body_(std::string()),
      audio_writers_(&mutex_) {}

DanteReader::~DanteReader() { DantePortAllocator::Instance().Release(ports_); }

void DanteReader::AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) {
  audio_writers_.Add(sync, writers);
}

int DanteReader::Run() {
  SetLogThreadName("dantereader");
  LogDebug("started");
  RunCompanion();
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
      LogError("failed to stop tarvex_dante process, error='%s'", e.what());
    }
    process_.reset();
  }
  LogDebug("stopped");
  return 0;
}

void DanteReader::RunCompanion() {
  frame_pipe_ = std::make_shared<DanteReaderPipe>(this, DanteFramePipeName(id_));
  if (!frame_pipe_->Create()) return;
  auto log = std::make_shared<LogPipeReader>(DanteLogPipeName(id_));
  if (!log->Create()) {
    LogError("failed to create ndi log pipe");
    return;
  }
  const std::string dir = GetTranscoderLibDir();
  if (dir.empty()) {
    LogError("failed to get transcoding lib path");
    return;
  }
  // One element per option and no shell: a blank in a panel value stays
  // inside its option.
  std::vector<std::string> argv = {dir + "/tarvex_dante", "-type=player"};
  if (!BuildDanteOptions(argv, id_, name_, params_, ports_)) return;
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  LogDebug("start dante player: %s", line.c_str());
  std::string error;
  WorkerProcessOptions options;
  options.null_output = true;
  process_ = StartWorkerProcess(argv, options, &error);
  if (!process_) {
    LogError("failed to start tarvex_dante process error='%s'", error.c_str());
    return;
  }
  // The pipe names are predictable: only the companion just started may connect.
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

void DanteReader::ArmCheckTimer(int milliseconds) {
  check_timer_.expires_after(std::chrono::milliseconds(milliseconds));
  check_timer_.async_wait([this](const boost::system::error_code& error) { OnCheckTimer(error); });
}

void DanteReader::OnCheckTimer(const boost::system::error_code& error) {
  if (error) return;
  if (IsExitRequested() || IsStopRequested()) {
    if (frame_pipe_) frame_pipe_->Cancel();
    return;
  }
  ArmCheckTimer(kCheckMs);
}

void DanteReader::CancelCheckTimer() { check_timer_.cancel(); }

bool DanteReader::EnsureStream() {
  if (stream_) return true;
  stream_ = LiveStreamManager::GetInstance().registerStream(kDanteInputAppId, name_, kLiveProtocolDante, true, false,
                                                            std::string(), std::string(), std::string());
  if (!stream_) {
    // Reading goes on and the next frame tries again; the stop check stays
    // armed so a stop request still ends the run.
    if (!registration_refused_) LogError("failed to register dante stream %s/%s", kDanteInputAppId, name_.c_str());
    registration_refused_ = true;
    return false;
  }
  registration_refused_ = false;
  std::shared_ptr<LiveStreamInfo> info = AsLiveStreamInfo(stream_);
  input_ = info ? info->GetRtmpStreamBuffer() : nullptr;
  return true;
}

void DanteReader::DropStream() {
  if (!stream_) return;
  LiveStreamManager::GetInstance().unregisterStream(stream_);
  stream_.reset();
  input_.reset();
}

void DanteReader::OnFrameMessage(const std::shared_ptr<SocketBuffer>& message) {
  if (!message || message->Size() == 0) return;  // the read chain ends here
  const uint8_t* data = message->Data();
  const uint64_t size = message->Size();
  if (static_cast<PipeMessageType>(data[0]) == PipeMessageType::AudioFrame && EnsureStream() &&
      audio_writers_.Refresh()) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    if (frame != nullptr) {
      audio_body_.Attach(MakeMemoryByteSource(data + 1, size - 1));
      audio_body_.BeginBody(size - 1);
      AVRational time_base{};
      if (ReadRawAudioFrame(audio_body_, frame, time_base)) audio_writers_.Distribute(frame, time_base, input_);
      AvUtilApi().av_frame_free(&frame);
    }
  }
  frame_pipe_->ReadMessage();
}

#include "workers/frame_pipe_senders.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/base64.h"
#include "core/base/child_process.h"
#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "platform/child_process.h"
#include "workers/dante_options.h"
#include "workers/log_pipe.h"
#include "workers/pipe_messages.h"
#include "workers/worker_process.h"

namespace {

constexpr int kConnectMs = 1000;
// The worker creates its sender pipe right after connecting its log; on a
// loaded machine the first try can still come before it listens.
constexpr auto kOpenWait = std::chrono::milliseconds(1000);
constexpr auto kOpenRetry = std::chrono::milliseconds(10);

std::string JoinForLog(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

bool OpenSenderPipe(NamedPipeWriter& pipe) {
  const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  while (!pipe.Open()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kOpenRetry);
  }
  return true;
}

// The log pipe is connected by the process just started or not at all;
// on a timeout the process is ended here.
bool ConnectLog(const std::shared_ptr<LogPipeReader>& log, Platform::ChildProcess& process) {
  log->SetExpectedPeer(static_cast<pid_t>(process.id()));
  if (!log->Connect(kConnectMs)) {
    LogError("failed to connect log pipe");
    Utils::KillChildProcess(process);
    return false;
  }
  StartLogPipeReader(log);
  return true;
}

}  // namespace

std::shared_ptr<NDIWriter> NDIWriter::Create(const std::string& name) {
  static std::atomic<int32_t> next_id{1};
  return std::make_shared<NDIWriter>(next_id.fetch_add(1), name);
}

NDIWriter::NDIWriter(int32_t id, std::string name, std::string program)
    : BaseFramePipeWriter(id, std::move(name), NdiSenderFramePipeName(id)),
      program_(program.empty() ? GetExecutableDir() + "tarvex_ndi" : std::move(program)) {}

NDIWriter::~NDIWriter() { Stop(); }

std::vector<std::string> NDIWriter::Arguments() const {
  std::vector<std::string> argv = {program_, "--id=" + std::to_string(id())};
  if (sei_timecode_mode()) {
    argv.push_back("--type=sender_sei_timecode");
  } else if (GetConfig().GetNdiSenderCbrEnabled()) {
    argv.push_back("--type=sender_cbr");
  } else {
    argv.push_back("--type=sender");
  }
  argv.push_back("--ndi-name=" + Utils::Base64Encode(name()));
  argv.push_back("--tarvex-logging=" + GetLogLevelName());
  return argv;
}

bool NDIWriter::Start() {
  auto log = std::make_shared<LogPipeReader>(NdiSenderLogPipeName(id()));
  if (!log->Create()) {
    LogError("failed to create ndi sender log pipe");
    return false;
  }
  const std::vector<std::string> argv = Arguments();
  LogDebug("start ndi sender: %s", JoinForLog(argv).c_str());
  std::string error;
  auto process = StartWorkerProcess(argv, WorkerProcessOptions{}, &error);
  if (!process) {
    LogError("failed to start ndi sender process, error='%s'", error.c_str());
    return false;
  }
  Platform::ChildProcess& child = *process;
  SetWorkerProcess(std::move(process));
  if (!ConnectLog(log, child)) return false;
  return OpenSenderPipe(frame_pipe());
}

std::shared_ptr<DanteWriter> DanteWriter::Create(const std::string& name) {
  static std::atomic<int32_t> next_id{1};
  return std::make_shared<DanteWriter>(next_id.fetch_add(1), name);
}

DanteWriter::DanteWriter(int32_t id, std::string name)
    : BaseFramePipeWriter(id, std::move(name), DanteSenderFramePipeName(id)) {}

DanteWriter::~DanteWriter() {
  Stop();
  DantePortAllocator::Instance().Release(ports_);
}

void DanteWriter::SetParameters(const ParameterMap& params) { params_ = params; }

bool DanteWriter::WriteVideoFrame(const AVFrameWrapperPtr& frame, int64_t timestamp) {
  if (!HasWorkerProcess()) return true;
  return BaseFramePipeWriter::WriteVideoFrame(frame, timestamp);
}

bool DanteWriter::Start() {
  auto log = std::make_shared<LogPipeReader>(DanteSenderLogPipeName(id()));
  if (!log->Create()) {
    LogError("failed to create ndi sender log pipe");
    return false;
  }
  const std::string dir = GetTranscoderLibDir();
  if (dir.empty()) {
    LogError("failed to get transcoding lib path");
    return false;
  }
  std::vector<std::string> argv = {dir + "/tarvex_dante"};
  if (sei_timecode_mode()) {
    argv.push_back("-type=sender_sei_timecode");
  } else {
    argv.push_back("-type=sender");
    argv.push_back("-sender_cache_ms=" + std::to_string(GetConfig().GetDanteSenderCacheMs()));
  }
  if (!BuildDanteOptions(argv, id(), name(), params_, ports_)) return false;
  LogDebug("start dante sender: %s", JoinForLog(argv).c_str());
  std::string error;
  WorkerProcessOptions options;
  options.null_output = true;
  auto process = StartWorkerProcess(argv, options, &error);
  if (!process) {
    LogError("failed to start dante sender process, error='%s'", error.c_str());
    return false;
  }
  Platform::ChildProcess& child = *process;
  SetWorkerProcess(std::move(process));
  if (!ConnectLog(log, child)) return false;
  return OpenSenderPipe(frame_pipe());
}

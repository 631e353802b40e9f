#include "transcoder/dante_reader.h"

#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/live/live_stream_settings.h"
#include "transcoder/settings/scenario_model.h"
#include "workers/dante_options.h"
#include "workers/log_pipe.h"
#include "workers/pipe_messages.h"
#include "workers/worker_process.h"

namespace {

constexpr WorkerSourceReader::Kind kDanteKind{"dantereader", "tarvex_dante", "dante", kDanteInputAppId,
                                              kLiveProtocolDante};

}  // namespace

DanteReader::DanteReader(Server* server, int32_t id, std::string name, std::map<std::string, std::string> params)
    : WorkerSourceReader(server, kDanteKind, id, std::move(name)), params_(std::move(params)) {}

DanteReader::~DanteReader() { DantePortAllocator::Instance().Release(ports_); }

void DanteReader::AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) {
  audio_writers_.Add(sync, writers);
}

void DanteReader::RunWorker() {
  std::shared_ptr<LogPipeReader> log;
  if (!CreatePipes(DanteFramePipeName(id()), DanteLogPipeName(id()), log)) return;
  const std::string dir = GetTranscoderLibDir();
  if (dir.empty()) {
    LogError("failed to get transcoding lib path");
    return;
  }
  // One element per option and no shell: a blank in a panel value stays
  // inside its option.
  std::vector<std::string> argv = {dir + "/tarvex_dante", "-type=player"};
  if (!BuildDanteOptions(argv, id(), name(), params_, ports_)) return;
  std::string line = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
  LogDebug("start dante player: %s", line.c_str());
  WorkerProcessOptions options;
  options.null_output = true;
  StartWorker(argv, options, log);
}

// Dante carries audio only: other messages are skipped.
void DanteReader::OnFrameMessage(const std::shared_ptr<SocketBuffer>& message) {
  if (!message || message->Size() == 0) return;  // the read chain ends here
  const uint8_t* data = message->Data();
  if (static_cast<PipeMessageType>(data[0]) == PipeMessageType::AudioFrame) {
    DistributeAudio(data + 1, message->Size() - 1);
  }
  ReadNext();
}

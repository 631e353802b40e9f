#include "workers/log_pipe.h"

#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/server/shared_io_context.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

LogPipeReader::LogPipeReader(const std::string& name) : BaseNamedPipeReaderAsync(name) { UsePostedClose(); }

LogPipeReader::~LogPipeReader() = default;

void LogPipeReader::RelogBody(const uint8_t* body, uint64_t size) {
  if (body == nullptr || size <= 1) return;
  if (body[0] != static_cast<uint8_t>(PipeMessageType::LogLine)) return;
  // The worker is authenticated (our uid, our child): its bytes go in as
  // they are, already carrying its own prefix and line feed.
  RelogWorkerLines(reinterpret_cast<const char*>(body + 1), size - 1);
}

void LogPipeReader::OnMessage(const std::shared_ptr<SocketBuffer>& body) {
  if (body) RelogBody(body->Data(), body->Size());
  ReadMessage();
}

bool StartLogPipeReader(const std::shared_ptr<LogPipeReader>& reader) {
  return StartPipeReader(SharedIoContext(), reader);
}

namespace {

class PipeLogWriter final : public ILogPipeWriter {
 public:
  explicit PipeLogWriter(const std::string& name) : writer_(name) {}
  bool Open() override { return writer_.Open(); }
  bool WriteReadyMarker() override { return writer_.WriteReady(); }
  void WriteLog(const char* text) override { writer_.WriteLog(text); }
  void Close() override { writer_.Close(); }

 private:
  NamedPipeWriter writer_;
};

}  // namespace

bool OpenLogPipe(const std::string& name) { return OpenLogPipe(std::make_unique<PipeLogWriter>(name)); }

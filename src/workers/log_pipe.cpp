#include "workers/log_pipe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/server/shared_io_context.h"
#include "platform/crash_handler.h"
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

// Crash text as one LogLine, from inside the fatal-signal handler: one
// gathered write of header and text, nothing allocated.
void WriteCrashLogLine(int fd, const char* text, size_t length) {
  uint8_t header[kPipeHeaderSize + 1];
  PutLE(header, static_cast<uint64_t>(length) + 1, 8);
  header[kPipeHeaderSize] = static_cast<uint8_t>(PipeMessageType::LogLine);
  iovec parts[2] = {{header, sizeof(header)}, {const_cast<char*>(text), length}};
  int index = 0;
  while (index < 2) {
    const ssize_t sent = writev(fd, parts + index, 2 - index);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    size_t left = static_cast<size_t>(sent);
    while (index < 2 && left >= parts[index].iov_len) left -= parts[index++].iov_len;
    if (index < 2) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
      parts[index].iov_len -= left;
    }
  }
}

class PipeLogWriter final : public ILogPipeWriter {
 public:
  explicit PipeLogWriter(const std::string& name) : writer_(name) {}
  ~PipeLogWriter() override { ReleaseCrashLog(); }
  bool Open() override {
    if (!writer_.Open()) return false;
    // The crash handler gets its own descriptor of the connection: the
    // writer closes its one after a failed send, and the number could then
    // name some other file by the time of a crash.
    ReleaseCrashLog();
    crash_fd_ = fcntl(writer_.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (crash_fd_ >= 0) {
      Platform::SetCrashLogFramer(&WriteCrashLogLine);
      Platform::SetCrashLogDescriptor(crash_fd_);
    }
    return true;
  }
  bool WriteReadyMarker() override { return writer_.WriteReady(); }
  void WriteLog(const char* text) override { writer_.WriteLog(text); }
  void Close() override {
    ReleaseCrashLog();
    writer_.Close();
  }

 private:
  void ReleaseCrashLog() {
    if (crash_fd_ < 0) return;
    Platform::SetCrashLogDescriptor(-1);
    Platform::SetCrashLogFramer(nullptr);
    close(crash_fd_);
    crash_fd_ = -1;
  }

  NamedPipeWriter writer_;
  int crash_fd_ = -1;
};

}  // namespace

bool OpenLogPipe(const std::string& name) { return OpenLogPipe(std::make_unique<PipeLogWriter>(name)); }

#pragma once
// Worker log lines both ways: LogPipeReader copies a worker's LogLine
// messages into the server's main log; OpenLogPipe, in a worker program,
// sends every log line of the process over its log pipe.
#include <memory>
#include <string>

#include "workers/named_pipe_reader_async.h"

class LogPipeReader final : public BaseNamedPipeReaderAsync {
 public:
  // The owner creates the pipe before starting the worker, connects after,
  // then starts reading on the shared worker-log context (see
  // StartLogPipeReader), whose thread runs every completion.
  explicit LogPipeReader(const std::string& name);
  ~LogPipeReader() override;

  // One body: Ready and anything but a non-empty LogLine are skipped.
  static void RelogBody(const uint8_t* body, uint64_t size);

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override;
};

// StartPipeReader on SharedIoContext, which the "pipelogger" thread runs.
bool StartLogPipeReader(const std::shared_ptr<LogPipeReader>& reader);

// In a worker program: opens the log pipe name, sends Ready and from then on
// sends every log line as one LogLine; false (nothing installed) when the
// pipe cannot be opened or the Ready cannot be sent.
bool OpenLogPipe(const std::string& name);

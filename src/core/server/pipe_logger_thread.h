#pragma once
// The pipe logger thread ("pipelogger"): runs SharedIoContext until the exit
// is requested, which it notices on a 1-second tick.
#include <memory>

#include "core/server/server_thread.h"
#include "core/server/shared_io_context.h"

class PipeLoggerThread : public ServerThread {
 public:
  // context: the one the thread runs (SharedIoContext in the server).
  PipeLoggerThread(Server* server, boost::asio::io_context& context);
  explicit PipeLoggerThread(Server* server);
  ~PipeLoggerThread() override;

  int Run() override;

 private:
  struct Tick;
  void Arm();

  boost::asio::io_context& context_;
  std::unique_ptr<Tick> tick_;
};

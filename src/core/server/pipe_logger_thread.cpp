#include "core/server/pipe_logger_thread.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "core/base/logger.h"

boost::asio::io_context& SharedIoContext() {
  // Never destroyed: handlers of other threads may still hold it at exit.
  static boost::asio::io_context* context = new boost::asio::io_context();
  return *context;
}

struct PipeLoggerThread::Tick {
  explicit Tick(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;
};

PipeLoggerThread::PipeLoggerThread(Server* server, boost::asio::io_context& context)
    : ServerThread(server, "pipelogger"), context_(context), tick_(std::make_unique<Tick>(context)) {}

PipeLoggerThread::PipeLoggerThread(Server* server) : PipeLoggerThread(server, SharedIoContext()) {}

PipeLoggerThread::~PipeLoggerThread() = default;

void PipeLoggerThread::Arm() {
  tick_->timer.expires_after(std::chrono::seconds(1));
  // Whatever ended the wait (cancellation included), the exit is checked.
  tick_->timer.async_wait([this](const boost::system::error_code&) {
    if (IsExitRequested()) {
      LogDebug("exit requested");
      context_.stop();
    } else {
      Arm();
    }
  });
}

int PipeLoggerThread::Run() {
  if (context_.stopped()) context_.restart();
  Arm();
  context_.run();
  context_.restart();
  return 0;
}

#pragma once
// What the NDI and Dante readers share: one thread per source that runs a
// worker program as player, takes its frames from the worker's frame pipe
// on the thread's own I/O context, registers the source as a live stream
// while frames arrive, and hands audio frames, cloned and re-timed, to the
// decoder threads that subscribed. The worker's pipes have predictable
// names, so only the process just started may connect to them. A subclass
// says how its worker is started and what its video messages are.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/live_stream_interfaces.h"
#include "core/server/base_transcoder_thread.h"
#include "workers/decoder_context_writers.h"
#include "workers/named_pipe_reader.h"

namespace Platform {
class ChildProcess;
}
class LogPipeReader;
class RtmpStreamBuffer;
class SocketBuffer;
struct WorkerProcessOptions;

class WorkerSourceReader : public BaseTranscoderThread {
 public:
  // The texts and registration that tell the two kinds apart.
  struct Kind {
    const char* thread_name;  // "ndireader"
    const char* program;      // "tarvex_ndi", in log lines
    const char* stream_kind;  // "ndi", in the refused registration line
    const char* app;          // the input app the source registers under
    uint32_t protocol;        // the live stream protocol of the source
  };

  WorkerSourceReader(Server* server, const Kind& kind, int32_t id, std::string name);
  ~WorkerSourceReader() override;

  int Run() final;

  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }

 protected:
  class FramePipe;

  // Makes the pipes and starts the worker through StartWorker.
  virtual void RunWorker() = 0;
  // One message of the frame pipe; ends by asking for the next (ReadNext)
  // unless the message is empty, which ends the reading.
  virtual void OnFrameMessage(const std::shared_ptr<SocketBuffer>& message) = 0;

  // The frame pipe and the log pipe, both created; false (logged) when
  // either could not be.
  bool CreatePipes(const std::string& frame_pipe_name, const std::string& log_pipe_name,
                   std::shared_ptr<LogPipeReader>& log);
  // Starts the worker with argv (no shell), connects its two pipes (only
  // this process may) and runs the frame pipe until it ends or the thread
  // is asked to stop.
  void StartWorker(const std::vector<std::string>& argv, const WorkerProcessOptions& options,
                   const std::shared_ptr<LogPipeReader>& log);

  // False when the live stream could not be registered (logged once until
  // a registration succeeds; reading goes on and the next frame tries again).
  bool EnsureStream();
  void DropStream();
  // An AudioFrame message body (after its type byte) to the subscribed
  // audio decoders, once the stream is registered.
  void DistributeAudio(const uint8_t* body, uint64_t size);
  void ReadNext();
  // The frames distributed keep the pipe's body buffer; the next message
  // gets a new one.
  void NewBody();
  const std::shared_ptr<RtmpStreamBuffer>& input() const { return input_; }

  std::mutex mutex_;  // guards the subscriptions
  AudioDecoderContextWriters audio_writers_;

 private:
  void ArmCheckTimer(int milliseconds);
  void OnCheckTimer(const boost::system::error_code& error);
  void CancelCheckTimer();

  const Kind kind_;
  const int32_t id_;
  const std::string name_;
  LiveStreamInfoPtr stream_;
  std::shared_ptr<RtmpStreamBuffer> input_;  // stream_'s ring: the source's identity
  bool registration_refused_ = false;
  boost::asio::io_context io_;
  boost::asio::steady_timer check_timer_;
  std::shared_ptr<FramePipe> frame_pipe_;
  std::unique_ptr<Platform::ChildProcess> process_;
  NamedPipeReader audio_body_;  // reads AudioFrame bodies from memory
};

#pragma once
// One thread per NDI source that a scenario uses ("ndireader"): it runs
// tarvex_ndi in player mode for the source, registers the source as a live
// stream under the NDI input app while frames arrive, and hands every raw
// frame, cloned and re-timed, to the decoder threads that subscribed.
// Everything of the frame pipe, the timer included, runs on the reader's
// own I/O context; decoder threads only touch the subscriptions.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/live_stream_interfaces.h"
#include "core/server/base_transcoder_thread.h"
#include "workers/decoder_context_writers.h"
#include "workers/named_pipe_reader.h"
#include "workers/named_pipe_reader_async.h"
#include "workers/reader_registries.h"

namespace boost::process {
class child;
}
class RtmpStreamBuffer;
class SocketBuffer;

// The worker's argument vector for a source: a name beginning
// "--ndi-file=" replays that capture file and stays one argument, whatever
// it holds; any other name travels in Base64.
std::vector<std::string> NdiPlayerArguments(const std::string& program, int32_t id, const std::string& name,
                                            const std::string& log_level);

class NDIReader final : public BaseTranscoderThread, public VideoFramePipeReader {
 public:
  // program: the worker to run; empty is tarvex_ndi beside the server.
  NDIReader(Server* server, int32_t id, std::string name, std::string program = std::string());
  ~NDIReader() override;

  int Run() override;

  void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override;
  void AddVideoDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override;

  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }

 private:
  class NDIReaderPipe;

  void ArmCheckTimer(int milliseconds);
  void OnCheckTimer(const boost::system::error_code& error);
  void CancelCheckTimer();
  void OnFrameMessage(const std::shared_ptr<SocketBuffer>& message);
  // False when the live stream could not be registered.
  bool EnsureStream();
  void DropStream();
  void RunWorker();

  const int32_t id_;
  const std::string name_;
  const std::string program_;
  LiveStreamInfoPtr stream_;
  std::shared_ptr<RtmpStreamBuffer> input_;  // stream_'s ring: the source's identity
  bool registration_refused_ = false;
  boost::asio::io_context io_;
  boost::asio::steady_timer check_timer_;
  std::shared_ptr<NDIReaderPipe> frame_pipe_;
  std::unique_ptr<boost::process::child> process_;
  NamedPipeReader audio_body_;  // reads AudioFrame bodies from memory
  std::mutex mutex_;
  VideoDecoderContextWriters video_writers_;
  AudioDecoderContextWriters audio_writers_;
};

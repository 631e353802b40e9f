#pragma once
// One thread per Dante source that an audio scenario uses ("dantereader"):
// it runs tarvex_dante from the transcoder library directory as player for
// the source, with ports of its own, registers the source as a live stream
// under the Dante input app from the first audio frame to the end of the
// run, and hands every frame, cloned and re-timed, to the audio decoder
// threads that subscribed. Dante carries audio only: other messages on the
// frame pipe are skipped. The pipe and its timer run on the reader's own
// I/O context; decoder threads only touch the subscriptions.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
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

class DanteReader final : public BaseTranscoderThread, public AudioFramePipeReader {
 public:
  DanteReader(Server* server, int32_t id, std::string name, std::map<std::string, std::string> params);
  // Gives the ports back.
  ~DanteReader() override;

  int Run() override;

  void AddAudioDecoder(const SourceSwitchSyncPtr& sync, const std::vector<FrameWriterPtr>& writers) override;

  int32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  std::map<std::string, std::string> GetParams() const { return params_; }

 private:
  class DanteReaderPipe;

  void ArmCheckTimer(int milliseconds);
  void OnCheckTimer(const boost::system::error_code& error);
  void CancelCheckTimer();
  void OnFrameMessage(const std::shared_ptr<SocketBuffer>& message);
  bool EnsureStream();
  void DropStream();
  void RunCompanion();

  const int32_t id_;
  const std::string name_;
  const std::map<std::string, std::string> params_;
  std::vector<uint16_t> ports_;
  LiveStreamInfoPtr stream_;
  std::shared_ptr<RtmpStreamBuffer> input_;
  bool registration_refused_ = false;
  boost::asio::io_context io_;
  boost::asio::steady_timer check_timer_;
  std::shared_ptr<DanteReaderPipe> frame_pipe_;
  std::unique_ptr<boost::process::child> process_;
  NamedPipeReader audio_body_;  // reads AudioFrame bodies from memory
  std::mutex mutex_;
  AudioDecoderContextWriters audio_writers_;
};

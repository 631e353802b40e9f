#pragma once
// Encoders that run in a tarvex_encoder worker process instead of the server:
// the proxy starts the worker at its first frame, sends it raw frames over
// the worker's frame pipe and hands what comes back on the packet pipe
// (packets, time base, parameter sets, configuration) to the encoder
// thread's packet writer, inside its own calls. One frame is in the worker
// at a time: each call first waits (2 s at most) for the worker's ready
// marker of the previous frame. The worker's log lines reach the server's
// log through the log pipe on the "pipelogger" thread.
//
// A proxy has no lock: the encoder thread constructs, feeds and releases it.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"
#include "workers/named_pipe_writer.h"
#include "workers/pkt_pipe_readers.h"

namespace Platform {
class ChildProcess;
}

// The server's directory + "tarvex_encoder".
std::string DefaultEncoderWorkerProgram();

// The worker and its pipes, shared by the video and the audio proxy.
class EncoderWorkerLink {
 public:
  // video: the kind of the pipes and of "--type="; program: the worker's
  // path. The pipe id is the constructing thread's id.
  EncoderWorkerLink(bool video, std::string program, std::string encoder, std::string codec,
                    std::shared_ptr<PktPipeReaderBase> reader, int32_t id);
  ~EncoderWorkerLink();
  EncoderWorkerLink(const EncoderWorkerLink&) = delete;
  EncoderWorkerLink& operator=(const EncoderWorkerLink&) = delete;

  // Stores the parameters; "tarvex-keep-stdout" ("true" exactly) is taken
  // out and decides whether the worker keeps the server's standard output.
  void SetParameters(const ParameterMap& params);
  // The start sequence when no worker runs yet, the wait for the worker's
  // ready marker and, once, the initial messages (cea708 only for video).
  // False: the frame must not be sent.
  bool Prepare(const std::string& stream, bool cea708);
  NamedPipeWriter& frame_pipe() { return frame_pipe_; }
  int32_t id() const { return id_; }
  // The worker's process id, 0 when none was started.
  pid_t worker_pid() const;

 private:
  bool Start(const std::string& stream);

  const bool video_;
  const std::string program_;
  const std::string encoder_;
  const std::string codec_;
  const int32_t id_;
  ParameterMap params_;
  bool keep_stdout_ = false;
  bool initial_sent_ = false;
  // A worker was started but its pipes did not all connect: later calls
  // fail at once instead of starting a second worker on the same pipes.
  bool incomplete_ = false;
  std::unique_ptr<Platform::ChildProcess> process_;
  NamedPipeWriter frame_pipe_;
  std::shared_ptr<PktPipeReaderBase> reader_;
};

class VideoEncoderProxy final : public VideoEncoder {
 public:
  VideoEncoderProxy(const std::string& encoder, const std::string& codec, std::shared_ptr<AvcPacketWriter> writer,
                    const std::string& program = DefaultEncoderWorkerProgram());
  ~VideoEncoderProxy() override;

  void SetParameters(const ParameterMap& parameters) override { link_.SetParameters(parameters); }
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override;
  void EnableCea708() override { forward_cea708_ = true; }
  // The worker takes any frame: size and format changes never replace it.
  bool AcceptsFrame(const AVFrameWrapperPtr&) override { return true; }
  bool Flush() override { return true; }
  int32_t GetWidth() override { return -1; }
  int32_t GetHeight() override { return -1; }

  const EncoderWorkerLink& link() const { return link_; }

 private:
  EncoderWorkerLink link_;
  bool forward_cea708_ = false;
};

class AudioEncoderProxy final : public AudioEncoder {
 public:
  AudioEncoderProxy(const std::string& encoder, const std::string& codec, std::shared_ptr<AudioPacketWriter> writer,
                    const std::string& program = DefaultEncoderWorkerProgram());
  ~AudioEncoderProxy() override;

  void SetParameters(const ParameterMap& parameters) override;
  // Frames go to the worker as they come: it cuts and converts them.
  bool Write(const AVFrameWrapperPtr& frame) override;
  bool Encode(AVFrame*) override { return false; }
  bool AcceptsFrame(const AVFrameWrapperPtr&) override { return true; }
  bool Flush() override { return true; }

  const EncoderWorkerLink& link() const { return link_; }

 private:
  EncoderWorkerLink link_;
};

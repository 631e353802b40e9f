#pragma once
// The threads a scenario set runs, as the set sees them: something to
// start, stop, join and ask whether it ended, plus the few setters of each
// role (decoder, filter, encoder). The set gets them, and the output live
// streams, from a factory, so the wiring logic can be exercised with
// recording stand-ins; DefaultScenarioThreadFactory makes the real threads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_frames.h"
#include "codecs/codec_parameters.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/rtmp_stream_buffer.h"
#include "transcoder/audio_filter_thread.h"
#include "transcoder/encoder_thread.h"
#include "workers/base_frame_pipe_writer.h"
#include "workers/source_switch_sync.h"

class ITimeService;
class Server;

class ScenarioThread {
 public:
  virtual ~ScenarioThread() = default;

  // A thread that could not be started never ends by itself; it counts as
  // finished from then on, so the next reap drops it and the next
  // application builds it again. Transcoder main thread only.
  bool Start() {
    if (StartThread()) return true;
    start_failed_ = true;
    return false;
  }
  bool IsFinished() const { return start_failed_ || HasEnded(); }

  virtual void RequestStop() = 0;
  // Waits for a started thread; nothing for one that never ran.
  virtual void Join() = 0;
  // The class and the stream or element, for log lines.
  virtual std::string Describe() const = 0;

 protected:
  virtual bool StartThread() = 0;
  virtual bool HasEnded() const = 0;

 private:
  bool start_failed_ = false;
};
using ScenarioThreadPtr = std::shared_ptr<ScenarioThread>;

class ScenarioDecoder : public ScenarioThread {
 public:
  virtual bool IsNewSource(const RtmpStreamBufferPtr& stream) = 0;
  virtual void SetSource(RtmpStreamBufferPtr stream, bool replacement) = 0;
  virtual void SetOutputs(std::vector<FrameWriterPtr> outputs, uint64_t version) = 0;
  virtual uint64_t GetOutputsVersion() = 0;
  // Before the start.
  virtual void SetExtraParams(ParameterMap params) = 0;
};

class ScenarioFilter : public ScenarioThread {
 public:
  virtual void SetOutputs(FilterOutputBuffers outputs) = 0;
  virtual const std::string& GetMainKey() const = 0;
  virtual const std::string& GetFilterKey() const = 0;
  virtual const FilterInputBuffers& GetInputs() const = 0;
};

class ScenarioEncoder : public ScenarioThread {
 public:
  virtual void SetVideoOutput(const EncoderTrackConfig& config) = 0;
  virtual void SetAudioOutput(const EncoderTrackConfig& config) = 0;
};

struct DecoderSetup {
  // "app/stream", or the file key; names the thread in log lines.
  std::string input_key;
  RtmpStreamBufferPtr source;
  std::vector<FrameWriterPtr> outputs;
  uint64_t outputs_version = 0;
  ParameterMap params;
  DecoderContextPtr context;
  bool replacement = false;
};

struct FilterSetup {
  std::string id;
  std::string filter_chain;
  FilterInputBuffers inputs;
  FilterOutputBuffers outputs;
  std::string main_key;
  std::string filter_key;
};

class ScenarioThreadFactory {
 public:
  virtual ~ScenarioThreadFactory() = default;
  virtual std::shared_ptr<ScenarioDecoder> MakeDecoder(bool video, DecoderSetup setup) = 0;
  virtual std::shared_ptr<ScenarioFilter> MakeFilter(bool video, FilterSetup setup) = 0;
  // output is the registered stream, or empty with a frame pipe writer.
  virtual std::shared_ptr<ScenarioEncoder> MakeEncoder(const std::string& app, const std::string& stream,
                                                       const LiveStreamInfoPtr& output,
                                                       BaseFramePipeWriterPtr writer) = 0;
  // A transcoder output stream (protocol 4, not replaceable by publishers);
  // empty when the registry refuses the name.
  virtual LiveStreamInfoPtr RegisterOutput(const std::string& app, const std::string& stream) = 0;
  virtual void UnregisterOutput(const LiveStreamInfoPtr& output) = 0;
  // The writer of an NDI or Dante output (NDIWriter, DanteWriter for the
  // real threads), named by the output's stream; empty for any other app.
  virtual BaseFramePipeWriterPtr MakeFramePipeWriter(const std::string& app, const std::string& stream) = 0;
};
using ScenarioThreadFactoryPtr = std::shared_ptr<ScenarioThreadFactory>;

// The real threads, each built with server and time service; outputs are
// registered with the process's live stream registry.
ScenarioThreadFactoryPtr DefaultScenarioThreadFactory(Server* server, ITimeService* time_service);

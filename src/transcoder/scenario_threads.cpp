#include "transcoder/scenario_threads.h"

#include <type_traits>
#include <utility>

#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "live/live_stream_info.h"
#include "transcoder/audio_decoder_thread.h"
#include "transcoder/video_decoder_thread.h"
#include "transcoder/video_filter_thread.h"
#include "workers/frame_pipe_senders.h"

namespace {

// The common part: one owned thread object and its log description.
template <class Role, class Thread>
class ThreadHolder : public Role {
 public:
  ThreadHolder(std::shared_ptr<Thread> thread, std::string description)
      : thread_(std::move(thread)), description_(std::move(description)) {}
  ~ThreadHolder() override {
    // A set drops a thread only after joining it; a holder dropped with a
    // running thread (an exception unwinding the main thread) still must
    // not leave it running on a deleted object.
    thread_->RequestStop();
    thread_->Join();
  }

  void RequestStop() override { thread_->RequestStop(); }
  void Join() override { thread_->Join(); }
  std::string Describe() const override { return description_; }

 protected:
  bool StartThread() override { return thread_->Start(); }
  bool HasEnded() const override { return thread_->IsFinished(); }

  std::shared_ptr<Thread> thread_;

 private:
  const std::string description_;
};

template <class Thread>
class Decoder final : public ThreadHolder<ScenarioDecoder, Thread> {
 public:
  using ThreadHolder<ScenarioDecoder, Thread>::ThreadHolder;
  bool IsNewSource(const RtmpStreamBufferPtr& stream) override { return this->thread_->IsNewSource(stream); }
  void SetSource(RtmpStreamBufferPtr stream, bool replacement) override {
    this->thread_->SetSource(std::move(stream), replacement);
  }
  void SetOutputs(std::vector<FrameWriterPtr> outputs, uint64_t version) override {
    this->thread_->SetOutputs(std::move(outputs), version);
  }
  uint64_t GetOutputsVersion() override { return this->thread_->GetOutputsVersion(); }
  void SetExtraParams(ParameterMap params) override {
    if constexpr (std::is_same_v<Thread, VideoDecoderThread>) this->thread_->SetExtraParams(std::move(params));
  }
};

template <class Thread>
class Filter final : public ThreadHolder<ScenarioFilter, Thread> {
 public:
  using ThreadHolder<ScenarioFilter, Thread>::ThreadHolder;
  void SetOutputs(FilterOutputBuffers outputs) override {
    if constexpr (std::is_same_v<Thread, VideoFilterThread>) {
      this->thread_->syncOutput(std::move(outputs));
    } else {
      this->thread_->SetOutputs(std::move(outputs));
    }
  }
  const std::string& GetMainKey() const override { return this->thread_->GetMainKey(); }
  const std::string& GetFilterKey() const override { return this->thread_->GetFilterKey(); }
  const FilterInputBuffers& GetInputs() const override { return this->thread_->GetInputs(); }
};

class Encoder final : public ThreadHolder<ScenarioEncoder, EncoderThread> {
 public:
  using ThreadHolder<ScenarioEncoder, EncoderThread>::ThreadHolder;
  void SetVideoOutput(const EncoderTrackConfig& config) override { thread_->SetVideoOutput(config); }
  void SetAudioOutput(const EncoderTrackConfig& config) override { thread_->SetAudioOutput(config); }
};

class RealFactory final : public ScenarioThreadFactory {
 public:
  RealFactory(Server* server, ITimeService* time_service) : server_(server), time_service_(time_service) {}

  std::shared_ptr<ScenarioDecoder> MakeDecoder(bool video, DecoderSetup setup) override {
    if (video) {
      auto thread = std::make_shared<VideoDecoderThread>(server_, time_service_, std::move(setup.source),
                                                         std::move(setup.outputs), setup.outputs_version,
                                                         std::move(setup.params), std::move(setup.context),
                                                         setup.replacement);
      return std::make_shared<Decoder<VideoDecoderThread>>(std::move(thread),
                                                           "VideoDecoderThread(" + setup.input_key + ")");
    }
    auto thread = std::make_shared<AudioDecoderThread>(server_, time_service_, std::move(setup.source),
                                                       std::move(setup.outputs), setup.outputs_version,
                                                       std::move(setup.params), std::move(setup.context),
                                                       setup.replacement);
    return std::make_shared<Decoder<AudioDecoderThread>>(std::move(thread),
                                                         "AudioDecoderThread(" + setup.input_key + ")");
  }

  std::shared_ptr<ScenarioFilter> MakeFilter(bool video, FilterSetup setup) override {
    std::string id = setup.id;
    if (video) {
      auto thread = std::make_shared<VideoFilterThread>(server_, time_service_, std::move(setup.id),
                                                        std::move(setup.filter_chain), std::move(setup.inputs),
                                                        std::move(setup.outputs), std::move(setup.main_key),
                                                        std::move(setup.filter_key));
      return std::make_shared<Filter<VideoFilterThread>>(std::move(thread), "VideoFilterThread(" + id + ")");
    }
    auto thread = std::make_shared<AudioFilterThread>(server_, time_service_, std::move(setup.id),
                                                      std::move(setup.filter_chain), std::move(setup.inputs),
                                                      std::move(setup.outputs), std::move(setup.main_key),
                                                      std::move(setup.filter_key));
    return std::make_shared<Filter<AudioFilterThread>>(std::move(thread), "AudioFilterThread(" + id + ")");
  }

  std::shared_ptr<ScenarioEncoder> MakeEncoder(const std::string& app, const std::string& stream,
                                               const LiveStreamInfoPtr& output,
                                               BaseFramePipeWriterPtr writer) override {
    auto thread = std::make_shared<EncoderThread>(server_, time_service_, app, stream, AsLiveStreamInfo(output),
                                                  std::move(writer));
    return std::make_shared<Encoder>(std::move(thread), "EncoderThread(" + app + "/" + stream + ")");
  }

  LiveStreamInfoPtr RegisterOutput(const std::string& app, const std::string& stream) override {
    return LiveStreamManager::GetInstance().registerStream(app, stream, kLiveProtocolEncoder, true, false, "", "", "");
  }

  void UnregisterOutput(const LiveStreamInfoPtr& output) override {
    if (output) LiveStreamManager::GetInstance().unregisterStream(output);
  }

  BaseFramePipeWriterPtr MakeFramePipeWriter(const std::string& app, const std::string& stream) override {
    if (app == kNdiOutputAppId) return NDIWriter::Create(stream);
    if (app == kDanteOutputAppId) return DanteWriter::Create(stream);
    return nullptr;
  }

 private:
  Server* server_;
  ITimeService* time_service_;
};

}  // namespace

ScenarioThreadFactoryPtr DefaultScenarioThreadFactory(Server* server, ITimeService* time_service) {
  return std::make_shared<RealFactory>(server, time_service);
}

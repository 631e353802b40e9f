#pragma once
// Recording stand-ins for the threads a scenario set makes: every thread
// made, started, stopped and joined, every setter call and every output
// (un)registration becomes one line of a shared journal. Threads can be
// marked finished, or made to fail their start. Outputs are registered in a
// registry of the test's own, so a refused name behaves as in the server.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "core/live/live_stream_settings.h"
#include "core/live/rtmp_stream_buffer.h"
#include "live/live_stream_info.h"
#include "transcoder/scenario_threads.h"
#include "transcoder/settings/scenario_model.h"
#include "transcoder/transcoder_scenario_set.h"

namespace test {

using Journal = std::vector<std::string>;

inline bool HasLine(const Journal& journal, const std::string& line) {
  return std::find(journal.begin(), journal.end(), line) != journal.end();
}
inline size_t CountLines(const Journal& journal, const std::string& line) {
  return static_cast<size_t>(std::count(journal.begin(), journal.end(), line));
}
// Position of a line (journal size when absent).
inline size_t LineIndex(const Journal& journal, const std::string& line) {
  return static_cast<size_t>(std::find(journal.begin(), journal.end(), line) - journal.begin());
}

inline std::string StreamKey(const RtmpStreamBufferPtr& stream) {
  return stream ? stream->GetApp() + "/" + stream->GetStream() : std::string("none");
}

template <class Role>
class RecordingThread : public Role {
 public:
  RecordingThread(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}

  void RequestStop() override {
    stop_requested = true;
    journal_.push_back("stop " + name_);
  }
  void Join() override { journal_.push_back("join " + name_); }
  std::string Describe() const override { return name_; }
  const Journal& journal_view() const { return journal_; }

  bool finished = false;
  bool fail_start = false;
  bool started = false;
  bool stop_requested = false;

 protected:
  bool StartThread() override {
    journal_.push_back("start " + name_);
    if (fail_start) return false;
    started = true;
    return true;
  }
  bool HasEnded() const override { return finished; }

  Journal& journal_;
  const std::string name_;
};

class ScenarioRecordingDecoder final : public RecordingThread<ScenarioDecoder> {
 public:
  ScenarioRecordingDecoder(Journal& journal, std::string name, DecoderSetup setup)
      : RecordingThread(journal, std::move(name)), setup(std::move(setup)) {
    source = this->setup.source;
    replacement = this->setup.replacement;
    outputs_version = this->setup.outputs_version;
    outputs = this->setup.outputs;
  }
  bool IsNewSource(const RtmpStreamBufferPtr& stream) override { return stream != source; }
  void SetSource(RtmpStreamBufferPtr stream, bool replace) override {
    journal_.push_back("source " + name_ + " " + StreamKey(stream) + (replace ? " replacement" : " own"));
    source = std::move(stream);
    replacement = replace;
  }
  void SetOutputs(std::vector<FrameWriterPtr> writers, uint64_t version) override {
    journal_.push_back("outputs " + name_ + " " + std::to_string(writers.size()));
    outputs = std::move(writers);
    outputs_version = version;
  }
  uint64_t GetOutputsVersion() override { return outputs_version; }
  void SetExtraParams(ParameterMap params) override { extra_params = std::move(params); }

  DecoderSetup setup;
  RtmpStreamBufferPtr source;
  bool replacement = false;
  uint64_t outputs_version = 0;
  std::vector<FrameWriterPtr> outputs;
  ParameterMap extra_params;
};

class RecordingFilter final : public RecordingThread<ScenarioFilter> {
 public:
  RecordingFilter(Journal& journal, std::string name, FilterSetup setup)
      : RecordingThread(journal, std::move(name)), setup(std::move(setup)) {}
  void SetOutputs(FilterOutputBuffers outputs) override {
    journal_.push_back("filter outputs " + name_ + " " + std::to_string(outputs.size()));
    setup.outputs = std::move(outputs);
  }
  const std::string& GetMainKey() const override { return setup.main_key; }
  const std::string& GetFilterKey() const override { return setup.filter_key; }
  const FilterInputBuffers& GetInputs() const override { return setup.inputs; }

  FilterSetup setup;
};

class RecordingEncoder final : public RecordingThread<ScenarioEncoder> {
 public:
  using RecordingThread::RecordingThread;
  void SetVideoOutput(const EncoderTrackConfig& config) override { Track("video", config, video); }
  void SetAudioOutput(const EncoderTrackConfig& config) override { Track("audio", config, audio); }

  EncoderTrackConfig video{false, {}, nullptr, nullptr};
  EncoderTrackConfig audio{false, {}, nullptr, nullptr};

 private:
  void Track(const char* kind, const EncoderTrackConfig& config, EncoderTrackConfig& slot) {
    std::string line = std::string(kind) + " " + name_ + " ";
    if (!config.present) {
      line += "off";
    } else if (config.passthrough_source) {
      line += "passthrough " + StreamKey(config.passthrough_source);
    } else {
      line += config.output.id;
    }
    journal_.push_back(line);
    slot = config;
  }
};

class ScenarioRecordingFactory final : public ScenarioThreadFactory {
 public:
  ScenarioRecordingFactory() { registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo); }
  ~ScenarioRecordingFactory() override {
    for (auto& output : outputs) registry.unregisterStream(output.second);
  }

  std::shared_ptr<ScenarioDecoder> MakeDecoder(bool video, DecoderSetup setup) override {
    const std::string name = std::string(video ? "vdec " : "adec ") + setup.input_key;
    journal.push_back("make " + name + " " + StreamKey(setup.source) + (setup.replacement ? " replacement" : ""));
    auto decoder = std::make_shared<ScenarioRecordingDecoder>(journal, name, std::move(setup));
    decoder->fail_start = fail_starts;
    decoders.push_back(decoder);
    return decoder;
  }
  std::shared_ptr<ScenarioFilter> MakeFilter(bool video, FilterSetup setup) override {
    const std::string name = std::string(video ? "vfilter " : "afilter ") + setup.id;
    journal.push_back("make " + name);
    auto filter = std::make_shared<RecordingFilter>(journal, name, std::move(setup));
    filters.push_back(filter);
    return filter;
  }
  std::shared_ptr<ScenarioEncoder> MakeEncoder(const std::string& app, const std::string& stream,
                                               const LiveStreamInfoPtr& output, BaseFramePipeWriterPtr writer) override {
    const std::string name = "encoder " + app + "/" + stream;
    journal.push_back("make " + name + (output ? "" : " unregistered") + (writer ? " writer" : ""));
    if (on_make_encoder) on_make_encoder();
    auto encoder = std::make_shared<RecordingEncoder>(journal, name);
    encoder->fail_start = fail_starts;
    encoders.push_back(encoder);
    return encoder;
  }
  LiveStreamInfoPtr RegisterOutput(const std::string& app, const std::string& stream) override {
    LiveStreamInfoPtr info = registry.registerStream(app, stream, kLiveProtocolEncoder, true, false, "", "", "");
    journal.push_back("register " + app + "/" + stream + (info ? "" : " refused"));
    if (info) outputs[app + "/" + stream] = info;
    return info;
  }
  void UnregisterOutput(const LiveStreamInfoPtr& output) override {
    if (!output) return;
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
      if (it->second != output) continue;
      journal.push_back("unregister " + it->first);
      registry.unregisterStream(output);
      outputs.erase(it);
      return;
    }
    journal.push_back("unregister unknown");
  }
  BaseFramePipeWriterPtr MakeFramePipeWriter(const std::string& app, const std::string& stream) override {
    journal.push_back("writer " + app + "/" + stream);
    return nullptr;
  }

  // The last thread made under that name.
  template <class T>
  static std::shared_ptr<T> Last(const std::vector<std::shared_ptr<T>>& made, const std::string& name) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if ((*it)->Describe() == name) return *it;
    }
    return nullptr;
  }
  std::shared_ptr<ScenarioRecordingDecoder> Decoder(const std::string& name) const { return Last(decoders, name); }
  std::shared_ptr<RecordingFilter> Filter(const std::string& name) const { return Last(filters, name); }
  std::shared_ptr<RecordingEncoder> Encoder(const std::string& name) const { return Last(encoders, name); }

  Journal journal;
  bool fail_starts = false;
  // Called on the thread that makes an encoder.
  std::function<void()> on_make_encoder;
  LiveStreamManager registry;
  std::map<std::string, LiveStreamInfoPtr> outputs;
  std::vector<std::shared_ptr<ScenarioRecordingDecoder>> decoders;
  std::vector<std::shared_ptr<RecordingFilter>> filters;
  std::vector<std::shared_ptr<RecordingEncoder>> encoders;
};

// An "encoders" array in JSON, read and checked as the panel's would be.
inline std::vector<ScenarioElementInfo> Elements(const std::string& json) {
  json_object* parsed = json_tokener_parse(json.c_str());
  EXPECT_NE(parsed, nullptr) << json;
  if (parsed == nullptr) return {};
  std::vector<ScenarioElementInfo> elements = ReadScenarioElements(parsed, json);
  json_object_put(parsed);
  return elements;
}

inline RtmpStreamBufferPtr Stream(const std::string& app, const std::string& name, uint64_t width = 0,
                                  uint64_t height = 0) {
  static uint64_t next_id = 1;
  auto stream = std::make_shared<RtmpStreamBuffer>(app, name, "", false, next_id++, LiveRingSettings{});
  if (width != 0 || height != 0) stream->SetResolution(width, height);
  return stream;
}

// The two sets with their shared objects, as the main thread makes them.
struct SetPair {
  SetPair()
      : factory(std::make_shared<ScenarioRecordingFactory>()),
        encoders(std::make_shared<ScenarioEncoderMap>()),
        start_list(std::make_shared<ScenarioStartList>()),
        switches(std::make_shared<SourceSwitchMap>()),
        video(factory, encoders, start_list, switches, TranscoderScenarioSet::kVideo),
        audio(factory, encoders, start_list, switches, TranscoderScenarioSet::kAudio) {}
  ~SetPair() {
    video.StopAll();
    audio.StopAll();
  }
  // What the main thread does after applying: start and empty the list.
  void StartAll() {
    for (const ScenarioThreadPtr& thread : *start_list) thread->Start();
    start_list->clear();
  }
  Journal& journal() { return factory->journal; }

  std::shared_ptr<ScenarioRecordingFactory> factory;
  std::shared_ptr<ScenarioEncoderMap> encoders;
  std::shared_ptr<ScenarioStartList> start_list;
  std::shared_ptr<SourceSwitchMap> switches;
  TranscoderScenarioSet video;
  TranscoderScenarioSet audio;
};

}  // namespace test

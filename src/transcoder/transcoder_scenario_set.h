#pragma once
// The running state of the transcoder for one media kind: which decoder,
// filter and encoder threads run for the scenario elements of that kind,
// how they are wired through frame buffers, and which output live streams
// the encoders feed. There are two sets, video and audio, both owned and
// used only by the transcoder main thread, so nothing here is locked.
//
// The two sets share the encoder map (one encoder thread per output name:
// the video set drives its video track, the audio set its audio track), the
// start list (threads made but not yet started; the main thread starts them
// after both sets were applied) and the source-switch map (one
// DecoderContext per input key, shared by that input's two decoders).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"
#include "transcoder/scenario_threads.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/transcoder_frame_buffer.h"

// One output stream and the elements that drive its two tracks.
struct LiveStreamBufferUsageInfo {
  LiveStreamInfoPtr stream;  // empty for NDI and Dante outputs
  std::string name;          // the output name of NDI and Dante outputs, else empty
  std::shared_ptr<ScenarioEncoder> thread;
  std::string video_user;
  std::string audio_user;
  uint64_t user_count = 0;
  // The binding that owns each track; 0: none.
  uint64_t video_binding_id = 0;
  uint64_t audio_binding_id = 0;
};

using ScenarioEncoderMap = std::map<std::string, LiveStreamBufferUsageInfo>;
using ScenarioStartList = std::vector<ScenarioThreadPtr>;
using SourceSwitchMap = std::map<std::string, DecoderContextPtr>;

// What one decoder thread must produce for one input key.
struct DecoderRequest {
  std::vector<TranscoderFrameBufferPtr> frame_buffers;
  uint64_t outputs_version = 0;
  ParameterMap params;
  bool file = false;
  ParameterMap extra_params;
};

class TranscoderScenarioSet {
 public:
  static constexpr int kAudio = 0;
  static constexpr int kVideo = 1;

  TranscoderScenarioSet(ScenarioThreadFactoryPtr factory, std::shared_ptr<ScenarioEncoderMap> encoders,
                        std::shared_ptr<ScenarioStartList> start_list, std::shared_ptr<SourceSwitchMap> switches,
                        int kind);
  ~TranscoderScenarioSet();
  TranscoderScenarioSet(const TranscoderScenarioSet&) = delete;
  TranscoderScenarioSet& operator=(const TranscoderScenarioSet&) = delete;

  // Makes the set match elements (its kind's list, in the panel's order).
  void ApplyScenarios(const std::vector<RtmpStreamBufferPtr>& streams, const std::vector<ScenarioElementInfo>& elements,
                      const StreamOverrideTable& normal, const StreamOverrideTable& emergency);
  // Joins or forgets what ended on its own; true: the state no longer
  // matches the last list, which must be applied again.
  bool ReapStopped();
  // Stops and joins every thread of the set.
  void StopAll();

  // What runs (tests and log lines).
  size_t GetDecoderCount() const { return decoders_.size(); }
  size_t GetFilterCount() const { return filters_.size(); }
  size_t GetOutputBindingCount() const { return outputs_.size(); }
  size_t GetPassthroughCount() const { return passthroughs_.size(); }
  const std::map<std::string, DecoderRequest>& GetDecoderRequests() const { return requests_; }
  std::shared_ptr<ScenarioDecoder> GetDecoder(const std::string& input_key) const;
  size_t GetStopListSize() const { return stop_list_.size(); }

 private:
  struct OutputBinding {
    std::string key;
    std::string input_key;
    std::string output_name;
    TranscoderFrameBufferPtr frame_buffer;
    uint64_t binding_id = 0;
  };
  struct PassthroughBinding {
    std::string key;
    RtmpStreamBufferPtr source;
    std::string output_name;
    uint64_t binding_id = 0;
  };
  struct FilterOutputEntry {
    TranscoderFrameBufferPtr frame_buffer;
    LiveStreamInfoPtr stream;
    std::string output_name;
  };
  struct FilterBinding {
    std::shared_ptr<ScenarioFilter> thread;
    std::map<std::string, FilterOutputEntry> outputs;  // by output key
    uint64_t binding_id = 0;
  };
  using OutputPtr = std::shared_ptr<OutputBinding>;
  using PassthroughPtr = std::shared_ptr<PassthroughBinding>;
  using FilterPtr = std::shared_ptr<FilterBinding>;
  using StreamIndex = std::map<std::string, RtmpStreamBufferPtr>;
  using AppIndex = std::map<std::string, std::vector<RtmpStreamBufferPtr>>;
  using Claimed = std::set<std::string>;
  using Template = std::optional<std::string_view>;

  // One call of ApplyScenarios.
  struct Pass;

  bool IsVideo() const { return kind_ == kVideo; }
  uint64_t NextOutputsVersion() { return outputs_version_++; }
  uint64_t NextBindingId() { return binding_id_++; }
  // The kind's user and binding id of an encoder entry.
  std::string& User(LiveStreamBufferUsageInfo& entry) const {
    return IsVideo() ? entry.video_user : entry.audio_user;
  }
  uint64_t& BindingId(LiveStreamBufferUsageInfo& entry) const {
    return IsVideo() ? entry.video_binding_id : entry.audio_binding_id;
  }
  void SetUser(LiveStreamBufferUsageInfo& entry, const std::string& element_id) const;
  void ClearUser(LiveStreamBufferUsageInfo& entry) const;
  void SetTrack(LiveStreamBufferUsageInfo& entry, const EncoderTrackConfig& config) const;
  void StopThread(const ScenarioThreadPtr& thread);

  // Phases of ApplyScenarios.
  void ApplyFilterElement(Pass& pass, const ScenarioElementInfo& element);
  void MatchFilter(Pass& pass, const ScenarioElementInfo& element, bool changed, const std::string& main_key,
                   const std::string& filter_key, const std::string* stream_key, Template name);
  void ApplyPassthroughElement(Pass& pass, const ScenarioElementInfo& element);
  void ApplyPassthroughOutput(Pass& pass, const ScenarioElementInfo& element, const RtmpStreamBufferPtr& source,
                              const std::string& app, const std::string& stream, const std::string& binding_key);
  void DropPassthrough(const PassthroughPtr& binding);
  void ApplyDirectElement(Pass& pass, const ScenarioElementInfo& element);
  void ApplyDirectOutput(Pass& pass, const ScenarioElementInfo& element, const std::string& input_key,
                         const std::string& app, const std::string& stream, const std::string& binding_key);
  void RunDecoderPass(const Pass& pass);
  bool Admits(const Pass& pass, const ScenarioElementInfo& element) const;

  // Outputs and filters.
  LiveStreamBufferUsageInfo* FindOrCreateEncoder(const std::string& app, const std::string& stream,
                                                 const EncoderTrackConfig& config, const std::string& element_id,
                                                 uint64_t binding_id, bool allow_writer);
  void AddConsumer(const std::string& input_key, const TranscoderFrameBufferPtr& buffer,
                   const ScenarioInputInfo& input);
  void RemoveConsumer(const std::string& input_key, const TranscoderFrameBufferPtr& buffer);
  void AddOutputs(const ScenarioElementInfo& element, const std::string& input_key, const std::string& app,
                  const std::string& stream, const std::string& binding_key, Claimed& claimed);
  void AddFilter(const ScenarioElementInfo& element, const std::string& main_key, const std::string& filter_key,
                 Claimed& claimed, const std::string* stream_key, Template name);
  // Makes one filter output (expand, buffer, encoder track); false when
  // the name is claimed or the output could not be registered.
  bool MakeFilterOutput(const ScenarioElementInfo& element, const ScenarioOutputInfo& output, FilterBinding& binding,
                        Claimed& claimed, Template name, FilterOutputBuffers& output_map);
  void UpdateFilterOutputs(const ScenarioElementInfo& element, FilterBinding& binding, Claimed& claimed,
                           Template name);
  void RemoveOutput(const OutputPtr& binding);
  void RemoveFilter(const FilterPtr& binding);
  // Detaches the kind's track of the output when binding_id still owns it;
  // an entry left without users is stopped and its stream unregistered.
  void ReleaseTrack(const std::string& output_name, uint64_t binding_id);
  // An encoder that ended while it held the kind's track: forget the user;
  // the last user joins the thread and unregisters the stream.
  void ForgetFinishedEncoder(const std::string& output_name);
  void ForgetDecoderContext(const std::string& input_key);

  ScenarioThreadFactoryPtr factory_;
  std::vector<ScenarioThreadPtr> stop_list_;
  std::map<std::string, DecoderRequest> requests_;
  std::map<std::string, std::shared_ptr<ScenarioDecoder>> decoders_;
  std::vector<FilterPtr> filters_;
  std::map<std::string, std::string> element_hashes_;
  std::vector<PassthroughPtr> passthroughs_;
  std::vector<OutputPtr> outputs_;
  std::shared_ptr<ScenarioEncoderMap> encoders_;
  std::shared_ptr<ScenarioStartList> start_list_;
  std::shared_ptr<SourceSwitchMap> switches_;
  const int kind_;
  uint64_t outputs_version_ = 0;
  uint64_t binding_id_ = 1;
};

// Whether every input with a size filter is fed by an indexed stream that
// passes it; an input without its stream is logged.
bool AreInputsAllowedByResolution(const std::map<std::string, RtmpStreamBufferPtr>& streams,
                                  const std::vector<ScenarioInputInfo>& inputs);
bool IsInputAllowedByResolution(const RtmpStreamBuffer& stream, const ScenarioInputFilter& filter);

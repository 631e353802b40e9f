#pragma once
// The thread that runs the FFmpeg audio filter chain of one scenario
// element: frames from its input buffers (one per element input, filled by
// audio decoder threads) go into the graph, and the graph writes its output
// frames to the encoders' buffers of each output label. The scenario set
// re-points the outputs while it runs; they reach the graph when the time
// service's second next changes. With on-the-fly changes enabled, an input
// whose audio format changes gets a new graph.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/audio_filter.h"
#include "core/server/base_transcoder_thread.h"
#include "transcoder/transcoder_frame_buffer.h"

class ITimeService;

using FilterInputBuffers = std::map<std::string, TranscoderFrameBufferPtr>;
using FilterOutputBuffers = std::map<std::string, std::vector<TranscoderFrameBufferPtr>>;

class AudioFilterThread : public BaseTranscoderThread {
 public:
  AudioFilterThread(Server* server, ITimeService* time_service, std::string id, std::string filter_chain,
                    FilterInputBuffers inputs, FilterOutputBuffers outputs, std::string main_key,
                    std::string filter_key);
  ~AudioFilterThread() override;

  void SetOutputs(FilterOutputBuffers outputs);
  const std::string& GetMainKey() const { return main_key_; }
  const std::string& GetFilterKey() const { return filter_key_; }
  const FilterInputBuffers& GetInputs() const { return inputs_; }

  int Run() override;

 private:
  struct Input {
    std::string label;
    TranscoderFrameBufferPtr buffer;
    uint64_t position = 0;
    std::shared_ptr<AudioFilterInput> filter_input;
  };

  void BuildFilter();
  void RebuildFilter();
  void ApplyOutputs();
  bool FilterRound(bool& idle);

  std::mutex lock_;
  ITimeService* time_service_;
  const std::string id_;
  const std::string filter_chain_;
  const FilterInputBuffers inputs_;
  FilterOutputBuffers outputs_;
  const std::string main_key_;
  const std::string filter_key_;
  AudioFilterPtr filter_;
  bool outputs_changed_ = true;
  std::vector<Input> filter_inputs_;
  AVFrameWrapperPtr frame_;  // the frame being handed over; reused
};

// Writers of the graph from buffer lists.
template <typename WriterMap>
WriterMap ToWriterMap(const FilterOutputBuffers& outputs) {
  WriterMap writers;
  for (const auto& entry : outputs) {
    std::vector<FrameWriterPtr>& list = writers[entry.first];
    list.reserve(entry.second.size());
    for (const TranscoderFrameBufferPtr& buffer : entry.second) list.push_back(buffer);
  }
  return writers;
}

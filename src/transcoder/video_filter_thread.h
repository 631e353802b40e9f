#pragma once
// The thread that runs the FFmpeg video filter chain of one scenario
// element: frames from its input buffers (one per element input, filled by
// video decoder threads) go into the graph, and the graph writes its output
// frames to the encoders' buffers of each output label. The scenario set
// re-points the outputs while it runs (syncOutput); they reach the graph
// when the time service's second next changes. The graph is rebuilt when an
// input's frame size or format changes (on-the-fly changes enabled) and, for
// chains with a frame-rate filter, when an input's timestamps jump by more
// than a minute (video_filter_reset_by_pts_enabled).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/video_filter.h"
#include "transcoder/audio_filter_thread.h"

class VideoFilterThread : public BaseTranscoderThread {
 public:
  VideoFilterThread(Server* server, ITimeService* time_service, std::string id, std::string filter_chain,
                    FilterInputBuffers inputs, FilterOutputBuffers outputs, std::string main_key,
                    std::string filter_key);
  ~VideoFilterThread() override;

  void syncOutput(FilterOutputBuffers outputs);
  const std::string& GetMainKey() const { return main_key_; }
  const std::string& GetFilterKey() const { return filter_key_; }
  const FilterInputBuffers& GetInputs() const { return inputs_; }

  // Whether a timestamp jump from previous to current (in time_base) resets
  // the graph of this chain. Either value unset never does.
  static bool IsResetGap(const std::string& filter_chain, int64_t previous, int64_t current, AVRational time_base);

  int Run() override;

  // The main-input flag of each filter input, in label order; only after
  // the thread ended (tests).
  std::vector<bool> MainInputFlags() const;

 private:
  struct Input {
    std::string label;
    TranscoderFrameBufferPtr buffer;
    uint64_t position = 0;
    std::shared_ptr<VideoFilterInput> filter_input;
    int64_t previous_pts = -1;
  };

  void BuildFilter();
  void RebuildFilter();
  void ResetOnGap();
  void ApplyOutputs();
  bool FilterRound(bool& idle);
  bool IsMainInput(const Input& input) const { return input.buffer->GetName() == main_key_; }

  std::mutex lock_;
  ITimeService* time_service_;
  const std::string id_;
  const std::string filter_chain_;
  const FilterInputBuffers inputs_;
  FilterOutputBuffers outputs_;
  const std::string main_key_;
  const std::string filter_key_;
  VideoFilterPtr filter_;
  bool outputs_changed_ = true;
  std::vector<Input> filter_inputs_;
  AVFrameWrapperPtr frame_;
};

#pragma once
// An FFmpeg audio filter chain (resampling, volume, mixing several inputs,
// splitting into several outputs) between the audio decoders and encoders.
// Every open input of the chain gets an "abuffer" source when its first
// frame arrives; every open output an "abuffersink" whose frames go to the
// writers registered under its label. The graph is configured once all its
// inputs have a source and is never rebuilt in place: the filter thread
// makes a new AudioFilter when it wants to follow a change of the input.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_frames.h"

struct AVFilterGraph;
struct AVFilterInOut;
struct AVFilterContext;

struct AudioFilterOutput {
  AVFilterContext* sink = nullptr;
  std::string label;
  std::vector<FrameWriterPtr> writers;
  ForwardItemList pending_items;
};

using AudioFilterWriterMap = std::map<std::string, std::vector<FrameWriterPtr>>;

class AudioFilter {
 public:
  // A negative thread count leaves FFmpeg's default.
  AudioFilter(std::string filter_chain, int32_t thread_count);
  ~AudioFilter();
  AudioFilter(const AudioFilter&) = delete;
  AudioFilter& operator=(const AudioFilter&) = delete;

  // Outputs whose label is not in the map get no writers: their frames are
  // pulled and dropped, so the graph never stalls on them.
  void SetOutputWriters(const AudioFilterWriterMap& writers);
  bool AddInput(AVFilterContext** source, const std::string& input_name, int32_t sample_rate, int32_t sample_format,
                uint64_t channel_layout, AVRational time_base, const std::string& stream_name);
  bool PushFrame(AVFilterContext* source, const AVFrameWrapperPtr& frame, const std::string& stream_name);

  bool IsConfigured() const { return configured_; }
  const std::string& GetFilterChain() const { return filter_chain_; }

 private:
  bool Build();

  std::string filter_chain_;
  AVFilterGraph* graph_ = nullptr;
  AVFilterInOut* inputs_ = nullptr;
  AVFilterInOut* outputs_list_ = nullptr;
  AVFrame* pull_frame_ = nullptr;
  AudioFilterWriterMap output_writers_;
  std::vector<AudioFilterOutput> outputs_;
  bool built_ = false;
  bool configured_ = false;
  int32_t thread_count_;
};
using AudioFilterPtr = std::shared_ptr<AudioFilter>;

// The FrameWriter through which one input stream enters an AudioFilter.
class AudioFilterInput : public FrameWriter {
 public:
  AudioFilterInput(AudioFilterPtr filter, std::string input_name, std::string stream_name);

  bool Write(const AVFrameWrapperPtr& frame) override;
  // True before the first frame, or when the frame's rate, format and
  // layout equal those of the first frame.
  bool MatchesFrame(const AVFrameWrapperPtr& frame) const;

 private:
  AudioFilterPtr filter_;
  std::string input_name_;
  AVFilterContext* source_ = nullptr;
  std::string stream_name_;
  int32_t sample_rate_ = 0;
  int32_t sample_format_ = 0;
  uint64_t channel_layout_ = 0;
};

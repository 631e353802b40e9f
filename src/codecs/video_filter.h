#pragma once
// An FFmpeg video filter chain (scaling to several sizes, overlaying one
// stream on another) between the video decoders and encoders. Every named
// input of the chain gets a "buffer" source from its first frame; every
// named output a "buffersink" whose frames go to the writers registered
// under its name. The graph is configured once all its inputs have a source
// and is never rebuilt in place: the filter thread makes a new VideoFilter
// (and rebinds the inputs) when it wants to follow a change of the input.
//
// Filters may drop, merge or repeat frames, so what rides along with a
// frame goes around the graph instead of through it: forwarded items wait
// per output for its next frame, and with video_filter_preserve_cc_enabled
// the A/53 captions of every input frame are collected per output and all
// put on that output's next frame.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_frames.h"

struct AVFilterGraph;
struct AVFilterInOut;
struct AVFilterContext;
struct AVBufferRef;
class SocketBuffer;

struct VideoFilterOutput {
  AVFilterContext* sink = nullptr;
  std::string name;
  std::vector<FrameWriterPtr> writers;
  std::shared_ptr<SocketBuffer> captions;
  ForwardItemList pending_items;
};

using VideoFilterWriterMap = std::map<std::string, std::vector<FrameWriterPtr>>;

// "video_size=WxH:pix_fmt=F:time_base=N/D:pixel_aspect=1/1" and, for a known
// frame duration, ":frame_rate=" its inverse.
std::string MakeBufferSourceArguments(int32_t width, int32_t height, int32_t pixel_format, AVRational time_base,
                                      AVRational frame_duration);

class VideoFilter {
 public:
  // A negative thread count leaves FFmpeg's default.
  VideoFilter(std::string filter_chain, int32_t thread_count);
  ~VideoFilter();
  VideoFilter(const VideoFilter&) = delete;
  VideoFilter& operator=(const VideoFilter&) = delete;

  // Outputs whose name is not in the map get no writers: their frames are
  // pulled and dropped, so the graph never stalls on them.
  void SetOutputWriters(const VideoFilterWriterMap& writers);
  bool Build(AVBufferRef* hw_frames);
  bool AddInput(AVFilterContext** source, const std::string& input_name, int32_t width, int32_t height,
                int32_t pixel_format, AVRational time_base, AVRational frame_duration, AVBufferRef* hw_frames,
                const std::string& stream_name);
  bool PushFrame(AVFilterContext* source, const AVFrameWrapperPtr& frame, bool retime, const std::string& stream_name);

  bool IsConfigured() const { return configured_; }
  const std::string& GetFilterChain() const { return filter_chain_; }
  AVRational GetOutputFrameDuration() const { return output_frame_duration_; }
  const std::vector<VideoFilterOutput>& GetOutputs() const { return outputs_; }

 private:
  // Collects the frame's captions for every output; the clone without them
  // is what enters the graph.
  AVFrameWrapperPtr TakeCaptions(const AVFrameWrapperPtr& frame, const std::string& stream_name);
  bool DrainOutput(VideoFilterOutput& output, const std::string& stream_name);

  std::string filter_chain_;
  AVFilterGraph* graph_ = nullptr;
  AVFilterInOut* inputs_ = nullptr;
  AVFilterInOut* outputs_list_ = nullptr;
  std::vector<VideoFilterOutput> outputs_;
  AVFrame* work_frame_ = nullptr;
  VideoFilterWriterMap output_writers_;
  bool built_ = false;
  bool configured_ = false;
  AVRational output_frame_duration_{0, 0};
  int32_t thread_count_;
};
using VideoFilterPtr = std::shared_ptr<VideoFilter>;

// The FrameWriter through which one input stream enters a VideoFilter.
class VideoFilterInput : public FrameWriter {
 public:
  // retime: this input's frame duration becomes that of the outputs (the
  // input fed by the main stream).
  VideoFilterInput(VideoFilterPtr filter, std::string input_name, bool retime, std::string stream_name);

  bool Write(const AVFrameWrapperPtr& frame) override;
  // Another graph: the next frame makes a source in it. The recorded
  // frame properties stay.
  void Rebind(VideoFilterPtr filter);
  // True before the first frame, or when the frame's size and pixel format
  // equal those of the first frame.
  bool MatchesFrame(const AVFrameWrapperPtr& frame) const;
  // What the first frame configured the input with (0, 0, -1 before it).
  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }
  int32_t GetFormat() const { return pixel_format_; }
  bool IsRetiming() const { return retime_; }

 private:
  VideoFilterPtr filter_;
  std::string input_name_;
  AVFilterContext* source_ = nullptr;
  bool retime_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t pixel_format_ = -1;
  std::string stream_name_;
};

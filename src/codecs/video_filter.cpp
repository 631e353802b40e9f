#include "codecs/video_filter.h"

#include <cstring>
#include <utility>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"

namespace {

std::string ErrorText(int error) {
  char text[64] = {};
  AvUtilApi().av_strerror(error, text, sizeof(text));
  return text;
}

}  // namespace

std::string MakeBufferSourceArguments(int32_t width, int32_t height, int32_t pixel_format, AVRational time_base,
                                      AVRational frame_duration) {
  std::string arguments = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                          ":pix_fmt=" + std::to_string(pixel_format) + ":time_base=" + std::to_string(time_base.num) +
                          "/" + std::to_string(time_base.den) + ":pixel_aspect=1/1";
  if (frame_duration.num != 0 && frame_duration.den != 0) {
    arguments += ":frame_rate=" + std::to_string(frame_duration.den) + "/" + std::to_string(frame_duration.num);
  }
  return arguments;
}

VideoFilter::VideoFilter(std::string filter_chain, int32_t thread_count)
    : filter_chain_(std::move(filter_chain)), thread_count_(thread_count) {}

VideoFilter::~VideoFilter() {
  FreeFilterGraphParts(graph_, inputs_, outputs_list_);
  if (work_frame_ != nullptr) AvUtilApi().av_frame_free(&work_frame_);
}

void VideoFilter::SetOutputWriters(const VideoFilterWriterMap& writers) {
  output_writers_ = writers;
  for (VideoFilterOutput& output : outputs_) {
    const auto found = output_writers_.find(output.name);
    output.writers = found != output_writers_.end() ? found->second : std::vector<FrameWriterPtr>{};
  }
}

bool VideoFilter::Build(AVBufferRef* hw_frames) {
  const AvFilterFunctions& api = AvFilterApi();
  // A failed build starts again from nothing on the next input.
  FreeFilterGraphParts(graph_, inputs_, outputs_list_);
  outputs_.clear();

  graph_ = api.avfilter_graph_alloc();
  if (graph_ == nullptr) {
    LogError("failed to create filter graph: %s, out of memory", filter_chain_.c_str());
    return false;
  }
  if (thread_count_ >= 0) graph_->nb_threads = thread_count_;
  if (api.avfilter_graph_parse2(graph_, filter_chain_.c_str(), &inputs_, &outputs_list_) < 0) {
    LogError("failed to parse filter graph: %s", filter_chain_.c_str());
    return false;
  }
  if (hw_frames != nullptr) {
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(hw_frames->data);
    if (frames->device_ref != nullptr) {
      // The GPU filters work on the frames' own device and keep enough
      // surfaces for the frame buffers between the threads.
      for (unsigned i = 0; i < graph_->nb_filters; ++i) {
        graph_->filters[i]->hw_device_ctx = AvUtilApi().av_buffer_ref(frames->device_ref);
        graph_->filters[i]->extra_hw_frames = GetConfig().GetTranscoderQsvFrameLimit() + 32;
      }
    }
  }
  if (inputs_ == nullptr) {
    LogError("no filter inputs found, filter graph: %s", filter_chain_.c_str());
    return false;
  }
  if (outputs_list_ == nullptr) {
    LogError("no filter outputs found, filter graph: %s", filter_chain_.c_str());
    return false;
  }
  if (!LinkFilterSinks(graph_, outputs_list_, "buffersink", "filter graph: ", filter_chain_,
                       [&](AVFilterContext* sink, const char* name) {
                         VideoFilterOutput output;
                         output.sink = sink;
                         output.name = name;
                         const auto found = output_writers_.find(output.name);
                         if (found != output_writers_.end()) output.writers = found->second;
                         outputs_.push_back(std::move(output));
                       })) {
    return false;
  }
  return true;
}

bool VideoFilter::AddInput(AVFilterContext** source, const std::string& input_name, int32_t width, int32_t height,
                           int32_t pixel_format, AVRational time_base, AVRational frame_duration,
                           AVBufferRef* hw_frames, const std::string& stream_name) {
  const AvFilterFunctions& api = AvFilterApi();
  if (!built_) {
    if (!Build(hw_frames)) return false;
    built_ = true;
  }
  AVFilterInOut* input = FindFilterInOut(inputs_, input_name.c_str());
  if (input == nullptr) {
    LogError("failed to get filter input=%s from filter=%s, stream=%s", input_name.c_str(), filter_chain_.c_str(),
             stream_name.c_str());
    return false;
  }
  const AVFilter* source_filter = api.avfilter_get_by_name("buffer");
  if (source_filter == nullptr) {
    LogError("failed to get buffer definition, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return false;
  }
  const std::string arguments = MakeBufferSourceArguments(width, height, pixel_format, time_base, frame_duration);
  AVFilterContext* created = nullptr;
  if (api.avfilter_graph_create_filter(&created, source_filter, input->name, arguments.c_str(), nullptr, graph_) <
      0) {
    LogError("failed to create buffer='%s', filter=%s, stream=%s", arguments.c_str(), filter_chain_.c_str(),
             stream_name.c_str());
    return false;
  }
  if (hw_frames != nullptr) {
    AVBufferSrcParameters parameters{};
    parameters.format = -1;
    parameters.hw_frames_ctx = hw_frames;
    if (api.av_buffersrc_parameters_set(created, &parameters) < 0) {
      LogError("failed to set hw_frames_ctx filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
      return false;
    }
  }
  if (api.avfilter_link(created, 0, input->filter_ctx, static_cast<unsigned>(input->pad_idx)) < 0) {
    LogError("failed to link buffer='%s', filter=%s, stream=%s", arguments.c_str(), filter_chain_.c_str(),
             stream_name.c_str());
    return false;
  }
  *source = created;
  if (!AllFilterInputsLinked(inputs_)) return true;
  if (api.avfilter_graph_config(graph_, nullptr) < 0) {
    LogError("failed to configure filter graph, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return false;
  }
  configured_ = true;
  return true;
}

AVFrameWrapperPtr VideoFilter::TakeCaptions(const AVFrameWrapperPtr& frame, const std::string& stream_name) {
  const AvUtilFunctions& util = AvUtilApi();
  const AVFrameSideData* side = util.av_frame_get_side_data(frame->frame, AV_FRAME_DATA_A53_CC);
  if (side == nullptr) return frame;
  // The graph must not see the captions: a filter that repeats the frame
  // would repeat them, one that drops it would lose them.
  AVFrame* clone = util.av_frame_clone(frame->frame);
  if (clone == nullptr) {
    LogError("failed to clone frame f='%s', stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return frame;
  }
  const uint32_t limit = static_cast<uint32_t>(GetConfig().GetVideoFilterMaxCcSize());
  const uint64_t size = side->size;
  for (VideoFilterOutput& output : outputs_) {
    if (output.captions == nullptr) output.captions = std::make_shared<SocketBuffer>(limit, limit);
    const uint64_t needed = output.captions->Size() + size;
    if (!output.captions->Reserve(needed)) {
      LogError("failed to alloc subtitles buffer f='%s', size=%d, stream=%s", filter_chain_.c_str(),
               static_cast<int>(needed), stream_name.c_str());
      continue;
    }
    if (!output.captions->Append(side->data, size)) {
      LogError("failed to write to subtitles buffer f='%s', stream=%s", filter_chain_.c_str(), stream_name.c_str());
    }
  }
  util.av_frame_remove_side_data(clone, AV_FRAME_DATA_A53_CC);
  return std::make_shared<AVFrameWrapper>(clone, frame->time_base);
}

bool VideoFilter::PushFrame(AVFilterContext* source, const AVFrameWrapperPtr& frame, bool retime,
                            const std::string& stream_name) {
  // A graph with several inputs can run only once each has its source.
  if (!configured_) return true;
  if (retime) output_frame_duration_ = frame->frame_duration;
  for (VideoFilterOutput& output : outputs_) {
    output.pending_items.insert(output.pending_items.end(), frame->forward_items.begin(), frame->forward_items.end());
  }
  AVFrameWrapperPtr pushed = frame;
  if (GetConfig().GetVideoFilterPreserveCcEnabled()) pushed = TakeCaptions(frame, stream_name);
  if (AvFilterApi().av_buffersrc_write_frame(source, pushed->frame) < 0) {
    LogError("failed to add frame to filtergraph f='%s', stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return false;
  }
  for (VideoFilterOutput& output : outputs_) {
    if (!DrainOutput(output, stream_name)) return false;
  }
  return true;
}

bool VideoFilter::DrainOutput(VideoFilterOutput& output, const std::string& stream_name) {
  const AvFilterFunctions& api = AvFilterApi();
  const AvUtilFunctions& util = AvUtilApi();
  // Bounded by what the graph holds: each call takes one frame out.
  for (;;) {
    if (work_frame_ == nullptr) {
      work_frame_ = util.av_frame_alloc();
      if (work_frame_ == nullptr) {
        LogError("failed to create video frame, out of memory, filter=%s, stream=%s", filter_chain_.c_str(),
                 stream_name.c_str());
        return false;
      }
    }
    const int result = api.av_buffersink_get_frame(output.sink, work_frame_);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      LogError("failed to get filtered frame ret=%s, filter=%s, stream=%s", ErrorText(result).c_str(),
               filter_chain_.c_str(), stream_name.c_str());
      return false;
    }
    const AVFilterLink* link = output.sink->nb_inputs > 0 ? output.sink->inputs[0] : nullptr;
    if (link == nullptr) {
      LogError("failed to get time_base, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
      return false;
    }
    const AVRational rate = api.av_buffersink_get_frame_rate(output.sink);
    if (rate.num != 0 && rate.den != 0) output_frame_duration_ = AVRational{rate.den, rate.num};
    if (work_frame_->format == AV_PIX_FMT_CUDA || work_frame_->format == AV_PIX_FMT_QSV) {
      work_frame_->width = link->w;
      work_frame_->height = link->h;
    }
    auto filtered = std::make_shared<AVFrameWrapper>(work_frame_, link->time_base, output_frame_duration_, nullptr);
    work_frame_ = nullptr;
    if (output.captions != nullptr && output.captions->Size() > 0) {
      AVFrameSideData* side =
          util.av_frame_new_side_data(filtered->frame, AV_FRAME_DATA_A53_CC, output.captions->Size());
      if (side == nullptr) {
        LogError("av_frame_new_side_data failed filter='%s', stream=%s", filter_chain_.c_str(), stream_name.c_str());
      } else {
        std::memcpy(side->data, output.captions->Data(), output.captions->Size());
      }
      output.captions->Clear();
    }
    if (!output.pending_items.empty()) {
      filtered->forward_items = std::move(output.pending_items);
      output.pending_items.clear();
    }
    for (const FrameWriterPtr& writer : output.writers) {
      if (!writer->Write(filtered)) return false;
    }
  }
}

VideoFilterInput::VideoFilterInput(VideoFilterPtr filter, std::string input_name, bool retime,
                                   std::string stream_name)
    : filter_(std::move(filter)),
      input_name_(std::move(input_name)),
      retime_(retime),
      stream_name_(std::move(stream_name)) {}

bool VideoFilterInput::Write(const AVFrameWrapperPtr& frame) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  const AVFrame* raw = frame->frame;
  if (source_ == nullptr) {
    if (!filter_->AddInput(&source_, input_name_, raw->width, raw->height, raw->format, frame->time_base,
                           frame->frame_duration, raw->hw_frames_ctx, stream_name_)) {
      return false;
    }
    width_ = raw->width;
    height_ = raw->height;
    pixel_format_ = raw->format;
  }
  if (raw->width != width_ || raw->height != height_ || raw->format != pixel_format_) {
    LogError("failed to change frame properties from %dx%d/%d to %dx%d/%d on the fly for [%s]", width_, height_,
             pixel_format_, raw->width, raw->height, raw->format, input_name_.c_str());
    return false;
  }
  return filter_->PushFrame(source_, frame, retime_, stream_name_);
}

void VideoFilterInput::Rebind(VideoFilterPtr filter) {
  if (filter == filter_) return;
  filter_ = std::move(filter);
  source_ = nullptr;
}

bool VideoFilterInput::MatchesFrame(const AVFrameWrapperPtr& frame) const {
  if (source_ == nullptr) return true;
  if (frame == nullptr || frame->frame == nullptr) return false;
  const AVFrame* raw = frame->frame;
  return raw->width == width_ && raw->height == height_ && raw->format == pixel_format_;
}

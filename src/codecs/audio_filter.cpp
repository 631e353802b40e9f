#include "codecs/audio_filter.h"

#include <cstdio>
#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/base/logger.h"

AudioFilter::AudioFilter(std::string filter_chain, int32_t thread_count)
    : filter_chain_(std::move(filter_chain)), thread_count_(thread_count) {}

AudioFilter::~AudioFilter() {
  FreeFilterGraphParts(graph_, inputs_, outputs_list_);
  if (pull_frame_ != nullptr) AvUtilApi().av_frame_free(&pull_frame_);
}

void AudioFilter::SetOutputWriters(const AudioFilterWriterMap& writers) {
  output_writers_ = writers;
  for (AudioFilterOutput& output : outputs_) {
    const auto found = output_writers_.find(output.label);
    output.writers = found != output_writers_.end() ? found->second : std::vector<FrameWriterPtr>{};
  }
}

bool AudioFilter::Build() {
  const AvFilterFunctions& api = AvFilterApi();
  // A failed build starts again from nothing on the next input.
  FreeFilterGraphParts(graph_, inputs_, outputs_list_);
  outputs_.clear();

  graph_ = api.avfilter_graph_alloc();
  if (graph_ == nullptr) {
    LogError("failed to create filter graph, out of memory, %s", filter_chain_.c_str());
    return false;
  }
  if (thread_count_ >= 0) graph_->nb_threads = thread_count_;
  if (api.avfilter_graph_parse2(graph_, filter_chain_.c_str(), &inputs_, &outputs_list_) < 0) {
    LogError("failed to parse filter graph: %s", filter_chain_.c_str());
    return false;
  }
  if (inputs_ == nullptr) {
    LogError("no inputs found for filter graph: %s", filter_chain_.c_str());
    return false;
  }
  if (outputs_list_ == nullptr) {
    LogError("no outputs found for filter graph: %s", filter_chain_.c_str());
    return false;
  }
  if (!LinkFilterSinks(graph_, outputs_list_, "abuffersink", "", filter_chain_,
                       [&](AVFilterContext* sink, const char* name) {
                         AudioFilterOutput output;
                         output.sink = sink;
                         output.label = name;
                         const auto found = output_writers_.find(output.label);
                         if (found != output_writers_.end()) output.writers = found->second;
                         outputs_.push_back(std::move(output));
                       })) {
    return false;
  }
  built_ = true;
  return true;
}

bool AudioFilter::AddInput(AVFilterContext** source, const std::string& input_name, int32_t sample_rate,
                           int32_t sample_format, uint64_t channel_layout, AVRational time_base,
                           const std::string& stream_name) {
  const AvFilterFunctions& api = AvFilterApi();
  if (!built_ && !Build()) return false;
  AVFilterInOut* input = FindFilterInOut(inputs_, input_name.c_str());
  if (input == nullptr) {
    LogError("failed to get filter input=%s from filter=%s, stream=%s", input_name.c_str(), filter_chain_.c_str(),
             stream_name.c_str());
    return false;
  }
  const AVFilter* source_filter = api.avfilter_get_by_name("abuffer");
  if (source_filter == nullptr) {
    LogError("failed to get abuffer definition, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return false;
  }
  char layout_text[64] = {};
  AVChannelLayout layout{};
  AvUtilApi().av_channel_layout_from_mask(&layout, channel_layout);
  AvUtilApi().av_channel_layout_describe(&layout, layout_text, sizeof(layout_text));
  AvUtilApi().av_channel_layout_uninit(&layout);
  const char* format_name = AvUtilApi().av_get_sample_fmt_name(static_cast<AVSampleFormat>(sample_format));
  char arguments[512];
  std::snprintf(arguments, sizeof(arguments), "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                time_base.num, time_base.den, sample_rate, format_name != nullptr ? format_name : "none",
                layout_text);
  AVFilterContext* created = nullptr;
  if (api.avfilter_graph_create_filter(&created, source_filter, input->name, arguments, nullptr, graph_) < 0) {
    LogError("failed to create abuffer, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return false;
  }
  if (api.avfilter_link(created, 0, input->filter_ctx, static_cast<unsigned>(input->pad_idx)) < 0) {
    LogError("failed to link abuffer to filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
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

bool AudioFilter::PushFrame(AVFilterContext* source, const AVFrameWrapperPtr& frame, const std::string& stream_name) {
  // A graph with several inputs can run only once each has its source.
  if (!configured_) return true;
  if (AvFilterApi().av_buffersrc_write_frame(source, frame->frame) < 0) {
    LogError("failed to add frame to filtergraph f='%s', stream=%s", filter_chain_.c_str(), stream_name.c_str());
    return false;
  }
  for (AudioFilterOutput& output : outputs_) {
    output.pending_items.insert(output.pending_items.end(), frame->forward_items.begin(), frame->forward_items.end());
  }
  for (AudioFilterOutput& output : outputs_) {
    // Bounded by what the graph holds: each call takes one frame out.
    for (;;) {
      if (pull_frame_ == nullptr) {
        pull_frame_ = AvUtilApi().av_frame_alloc();
        if (pull_frame_ == nullptr) {
          LogError("failed to create audio frame, out of memory, filter=%s, stream=%s", filter_chain_.c_str(),
                   stream_name.c_str());
          return false;
        }
      }
      const int result = AvFilterApi().av_buffersink_get_frame(output.sink, pull_frame_);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
      if (result < 0) {
        LogError("failed to get filtered frame, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
        return false;
      }
      if (output.sink->nb_inputs == 0 || output.sink->inputs[0] == nullptr) {
        LogError("failed to get time_base, filter=%s, stream=%s", filter_chain_.c_str(), stream_name.c_str());
        return false;
      }
      auto filtered = std::make_shared<AVFrameWrapper>(pull_frame_, output.sink->inputs[0]->time_base);
      pull_frame_ = nullptr;
      if (!output.pending_items.empty()) {
        filtered->forward_items = std::move(output.pending_items);
        output.pending_items.clear();
      }
      for (const FrameWriterPtr& writer : output.writers) {
        if (!writer->Write(filtered)) return false;
      }
    }
  }
  return true;
}

AudioFilterInput::AudioFilterInput(AudioFilterPtr filter, std::string input_name, std::string stream_name)
    : filter_(std::move(filter)), input_name_(std::move(input_name)), stream_name_(std::move(stream_name)) {}

bool AudioFilterInput::Write(const AVFrameWrapperPtr& frame) {
  if (frame == nullptr || frame->frame == nullptr) return false;
  if (source_ == nullptr) {
    const AVFrame* raw = frame->frame;
    const uint64_t layout = GetFrameChannelMask(raw);
    if (!filter_->AddInput(&source_, input_name_, raw->sample_rate, raw->format, layout, frame->time_base,
                           stream_name_)) {
      return false;
    }
    sample_rate_ = raw->sample_rate;
    sample_format_ = raw->format;
    channel_layout_ = layout;
  }
  return filter_->PushFrame(source_, frame, stream_name_);
}

bool AudioFilterInput::MatchesFrame(const AVFrameWrapperPtr& frame) const {
  if (source_ == nullptr) return true;
  if (frame == nullptr || frame->frame == nullptr) return false;
  const AVFrame* raw = frame->frame;
  return raw->sample_rate == sample_rate_ && raw->format == sample_format_ && GetFrameChannelMask(raw) == channel_layout_;
}

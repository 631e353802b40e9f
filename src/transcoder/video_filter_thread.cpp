#include "transcoder/video_filter_thread.h"

#include <chrono>
#include <thread>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "transcoder/filter_thread_count.h"

namespace {

constexpr int kRoundPasses = 10;
constexpr auto kIdleSleep = std::chrono::milliseconds(40);
constexpr int64_t kResetGapSeconds = 60;

}  // namespace

VideoFilterThread::VideoFilterThread(Server* server, ITimeService* time_service, std::string id,
                                     std::string filter_chain, FilterInputBuffers inputs, FilterOutputBuffers outputs,
                                     std::string main_key, std::string filter_key)
    : BaseTranscoderThread(server, ""),
      time_service_(time_service),
      id_(std::move(id)),
      filter_chain_(std::move(filter_chain)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      main_key_(std::move(main_key)),
      filter_key_(std::move(filter_key)) {}

VideoFilterThread::~VideoFilterThread() = default;

void VideoFilterThread::syncOutput(FilterOutputBuffers outputs) {
  LogDebug("VideoFilterThread::syncOutput");
  FilterOutputBuffers previous;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  previous.swap(outputs_);
  outputs_ = std::move(outputs);
  outputs_changed_ = true;
}

bool VideoFilterThread::IsResetGap(const std::string& filter_chain, int64_t previous, int64_t current,
                                   AVRational time_base) {
  // Filters and decoders emit frames without a time: the difference would
  // overflow and look like a jump.
  if (previous == AV_NOPTS_VALUE || current == AV_NOPTS_VALUE) return false;
  if (filter_chain.find("fps=") == std::string::npos) return false;
  const int64_t seconds = AvUtilApi().av_rescale_q(current - previous, time_base, AVRational{1, 1});
  return seconds > kResetGapSeconds || seconds < -kResetGapSeconds;
}

std::vector<bool> VideoFilterThread::MainInputFlags() const {
  std::vector<bool> flags;
  for (const Input& input : filter_inputs_) flags.push_back(input.filter_input->IsRetiming());
  return flags;
}

int VideoFilterThread::Run() {
  SetLogThreadName("video_filter");
  LogDebug("VideoFilterThread(%s) started", id_.c_str());
  BuildFilter();
  int64_t last_tick = 0;
  while (!IsStopRequested()) {
    const int64_t now = time_service_->Now();
    if (now != last_tick) {
      ApplyOutputs();
      last_tick = now;
    }
    bool idle = true;
    if (!FilterRound(idle)) break;
    if (idle) std::this_thread::sleep_for(kIdleSleep);
  }
  frame_.reset();
  LogDebug("VideoFilterThread(%s) stopped", id_.c_str());
  return 0;
}

void VideoFilterThread::BuildFilter() {
  filter_ = std::make_shared<VideoFilter>(filter_chain_, VideoFilterGraphThreads());
  filter_inputs_.clear();
  filter_inputs_.reserve(inputs_.size());
  for (const auto& entry : inputs_) {
    Input input;
    input.label = entry.first;
    input.buffer = entry.second;
    input.filter_input =
        std::make_shared<VideoFilterInput>(filter_, entry.first, IsMainInput(input), entry.second->GetName());
    filter_inputs_.push_back(std::move(input));
  }
}

void VideoFilterThread::RebuildFilter() {
  filter_ = std::make_shared<VideoFilter>(filter_chain_, VideoFilterGraphThreads());
  for (Input& input : filter_inputs_) {
    input.filter_input =
        std::make_shared<VideoFilterInput>(filter_, input.label, IsMainInput(input), input.buffer->GetName());
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    outputs_changed_ = true;
  }
  ApplyOutputs();
}

void VideoFilterThread::ResetOnGap() {
  // The inputs keep their recorded formats and attach to the new graph at
  // their next frame.
  filter_ = std::make_shared<VideoFilter>(filter_chain_, VideoFilterGraphThreads());
  for (Input& input : filter_inputs_) input.filter_input->Rebind(filter_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    outputs_changed_ = true;
  }
  ApplyOutputs();
}

void VideoFilterThread::ApplyOutputs() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!outputs_changed_) return;
  outputs_changed_ = false;
  filter_->SetOutputWriters(ToWriterMap<VideoFilterWriterMap>(outputs_));
}

bool VideoFilterThread::FilterRound(bool& idle) {
  const Config& config = GetConfig();
  const bool reset_by_pts = config.GetVideoFilterResetByPtsEnabled();
  const bool on_the_fly = config.GetTranscoderChangeParamsOnTheFlyEnabled();
  for (int pass = 0; pass < kRoundPasses; ++pass) {
    idle = true;
    for (Input& input : filter_inputs_) {
      if (IsStopRequested()) return false;
      uint64_t remaining = 0;
      const int result = input.buffer->Read(input.position, frame_, remaining);
      if (result == kFrameNothingNew) continue;
      if (result == kFrameReadAfterSkip) {
        LogError("failed to filter video in appropriate rate, filter=%s, stream=%s", id_.c_str(),
                 input.buffer->GetName().c_str());
        return false;
      }
      if (result != kFrameRead || frame_ == nullptr || frame_->frame == nullptr) return false;
      const AVFrame* raw = frame_->frame;
      if (reset_by_pts && raw->pts != AV_NOPTS_VALUE) {
        if (input.previous_pts == -1) input.previous_pts = raw->pts;
        if (IsResetGap(filter_chain_, input.previous_pts, raw->pts, frame_->time_base)) {
          LogError("reset video filter on pts gap(prev=%lld, cur=%lld, timescale=%d/%d), filter=%s, stream=%s",
                   static_cast<long long>(input.previous_pts), static_cast<long long>(raw->pts),
                   frame_->time_base.num, frame_->time_base.den, id_.c_str(), input.buffer->GetName().c_str());
          ResetOnGap();
        }
        input.previous_pts = raw->pts;
      }
      idle = false;
      if (on_the_fly && !input.filter_input->MatchesFrame(frame_)) {
        LogDebug("video filter frame params changed from %dx%d/%d to %dx%d/%d, filter=%s stream=%s",
                 input.filter_input->GetWidth(), input.filter_input->GetHeight(), input.filter_input->GetFormat(),
                 raw->width, raw->height, raw->format, id_.c_str(), input.buffer->GetName().c_str());
        RebuildFilter();
      }
      if (!input.filter_input->Write(frame_)) {
        LogError("failed to filter video frame, filter=%s, stream=%s", id_.c_str(), input.buffer->GetName().c_str());
        return false;
      }
    }
    if (idle) return true;
  }
  return true;
}

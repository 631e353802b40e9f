#include "transcoder/audio_filter_thread.h"

#include <chrono>
#include <thread>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "transcoder/filter_thread_count.h"

namespace {

constexpr int kRoundPasses = 10;
constexpr auto kIdleSleep = std::chrono::milliseconds(40);

}  // namespace

AudioFilterThread::AudioFilterThread(Server* server, ITimeService* time_service, std::string id,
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

AudioFilterThread::~AudioFilterThread() = default;

void AudioFilterThread::SetOutputs(FilterOutputBuffers outputs) {
  FilterOutputBuffers previous;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  previous.swap(outputs_);
  outputs_ = std::move(outputs);
  outputs_changed_ = true;
}

int AudioFilterThread::Run() {
  SetLogThreadName("audio_filter");
  LogDebug("AudioFilterThread(%s) started", id_.c_str());
  BuildFilter();
  int64_t last_second = 0;
  while (!IsStopRequested()) {
    const int64_t now = time_service_->Now();
    if (now < last_second || now >= last_second + 1) {
      ApplyOutputs();
      last_second = now;
    }
    bool idle = true;
    if (!FilterRound(idle)) break;
    if (idle) std::this_thread::sleep_for(kIdleSleep);
  }
  frame_.reset();
  LogDebug("AudioFilterThread(%s) stopped", id_.c_str());
  return 0;
}

void AudioFilterThread::BuildFilter() {
  filter_ = std::make_shared<AudioFilter>(filter_chain_, AudioFilterGraphThreads());
  filter_inputs_.clear();
  filter_inputs_.reserve(inputs_.size());
  for (const auto& entry : inputs_) {
    Input input;
    input.label = entry.first;
    input.buffer = entry.second;
    input.filter_input = std::make_shared<AudioFilterInput>(filter_, entry.first, entry.second->GetName());
    filter_inputs_.push_back(std::move(input));
  }
}

void AudioFilterThread::RebuildFilter() {
  filter_ = std::make_shared<AudioFilter>(filter_chain_, AudioFilterGraphThreads());
  for (Input& input : filter_inputs_) {
    input.filter_input = std::make_shared<AudioFilterInput>(filter_, input.label, input.buffer->GetName());
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    outputs_changed_ = true;
  }
  ApplyOutputs();
}

void AudioFilterThread::ApplyOutputs() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!outputs_changed_) return;
  outputs_changed_ = false;
  filter_->SetOutputWriters(ToWriterMap<AudioFilterWriterMap>(outputs_));
}

bool AudioFilterThread::FilterRound(bool& idle) {
  const bool on_the_fly = GetConfig().GetTranscoderChangeParamsOnTheFlyEnabled();
  for (int pass = 0; pass < kRoundPasses; ++pass) {
    idle = true;
    for (Input& input : filter_inputs_) {
      if (IsStopRequested()) return false;
      uint64_t remaining = 0;
      const int result = input.buffer->Read(input.position, frame_, remaining);
      if (result == kFrameNothingNew) continue;
      if (result == kFrameReadAfterSkip) {
        LogError("failed to filter audio in appropriate rate, id=%s, stream=%s", id_.c_str(),
                 input.buffer->GetName().c_str());
        return false;
      }
      if (result != kFrameRead) return false;
      idle = false;
      if (on_the_fly && !input.filter_input->MatchesFrame(frame_)) {
        LogDebug("audio filter frame params changed, id=%s stream=%s", id_.c_str(), input.buffer->GetName().c_str());
        RebuildFilter();
      }
      if (!input.filter_input->Write(frame_)) {
        LogError("failed to filter audio id=%s, stream=%s", id_.c_str(), input.buffer->GetName().c_str());
        return false;
      }
    }
    if (idle) return true;
  }
  return true;
}

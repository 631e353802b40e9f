#include "workers/base_frame_pipe_writer.h"

#include <exception>
#include <utility>

#include "core/base/child_process.h"
#include "core/base/logger.h"
#include "platform/child_process.h"

namespace {
constexpr uint32_t kStopWaitMs = 2000;
}  // namespace

BaseFramePipeWriter::BaseFramePipeWriter(int32_t id, std::string name, std::string frame_pipe)
    : id_(id), name_(std::move(name)), frame_pipe_(std::move(frame_pipe)) {}

BaseFramePipeWriter::~BaseFramePipeWriter() { BaseFramePipeWriter::Stop(); }

void BaseFramePipeWriter::SetWorkerProcess(std::unique_ptr<Platform::ChildProcess> process) {
  process_ = std::move(process);
}

bool BaseFramePipeWriter::EnsureStarted() {
  if (state_ == FramePipeWriterNotStarted) state_ = Start() ? FramePipeWriterRunning : FramePipeWriterStartFailed;
  return state_ == FramePipeWriterRunning;
}

bool BaseFramePipeWriter::WriteAudioFrame(const AVFrameWrapperPtr& frame, int64_t timestamp) {
  return EnsureStarted() && frame_pipe_.WriteAudioFrame(frame, timestamp);
}

bool BaseFramePipeWriter::WriteVideoFrame(const AVFrameWrapperPtr& frame, int64_t timestamp) {
  return EnsureStarted() && frame_pipe_.WriteVideoFrame(frame, true, timestamp);
}

bool BaseFramePipeWriter::WriteSeiTimecode(uint64_t value) {
  return EnsureStarted() && frame_pipe_.WriteSeiTimecode(value);
}

bool BaseFramePipeWriter::SetSeiTimecodeMode(bool mode) {
  if (state_ != FramePipeWriterNotStarted) return mode == sei_timecode_mode_;
  sei_timecode_mode_ = mode;
  return true;
}

void BaseFramePipeWriter::Stop() {
  if (state_ == FramePipeWriterStopped) return;
  // The worker ends its loop when its frame pipe closes; only then is it
  // given its time to exit.
  frame_pipe_.Close();
  if (process_) {
    try {
      Utils::StopChildProcess(*process_, kStopWaitMs);
    } catch (const std::exception& e) {
      LogError("failed to stop sender process, error='%s'", e.what());
    }
    process_.reset();
  }
  state_ = FramePipeWriterStopped;
}

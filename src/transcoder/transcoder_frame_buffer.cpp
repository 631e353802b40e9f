#include "transcoder/transcoder_frame_buffer.h"

#include <utility>

#include "core/base/config.h"

FrameBufferLimits FrameBufferLimits::FromConfig() {
  const Config& config = GetConfig();
  FrameBufferLimits limits;
  limits.items = static_cast<uint32_t>(config.GetTranscoderBufferItems());
  limits.cuda_frames = static_cast<uint32_t>(config.GetTranscoderCudaFrameLimit());
  limits.qsv_frames = static_cast<uint32_t>(config.GetTranscoderQsvFrameLimit());
  return limits;
}

TranscoderFrameBuffer::TranscoderFrameBuffer(std::string name, FrameBufferLimits limits)
    : name_(std::move(name)), limits_(limits) {}

TranscoderFrameBuffer::~TranscoderFrameBuffer() = default;

bool TranscoderFrameBuffer::Write(const AVFrameWrapperPtr& frame) {
  AVFrameWrapperPtr dropped = frame;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (slots_ == nullptr) {
      const int format = frame != nullptr && frame->frame != nullptr ? frame->frame->format : AV_PIX_FMT_NONE;
      uint32_t capacity = limits_.items;
      if (format == AV_PIX_FMT_CUDA) {
        capacity = limits_.cuda_frames;
      } else if (format == AV_PIX_FMT_QSV) {
        capacity = limits_.qsv_frames;
      }
      if (capacity == 0) capacity = 1;
      slots_ = std::make_unique<AVFrameWrapperPtr[]>(capacity);
      capacity_ = capacity;
    }
    // The slot's previous frame leaves with `dropped` and is released after
    // the lock: freeing a picture is no work for the critical section.
    slots_[write_count_ % capacity_].swap(dropped);
    ++write_count_;
  }
  return true;
}

int TranscoderFrameBuffer::Read(uint64_t& position, AVFrameWrapperPtr& frame, uint64_t& remaining,
                                uint64_t* skipped) {
  remaining = 0;
  // Declared before the guard, so the caller's previous frame is released
  // after the unlock.
  AVFrameWrapperPtr previous;
  std::lock_guard<std::mutex> guard(lock_);
  if (write_count_ == 0 || position == write_count_) return kFrameNothingNew;
  // A position past the newest frame can only be a caller's mistake; it
  // waits like a reader at the newest frame rather than reading garbage.
  if (position > write_count_) return kFrameNothingNew;
  const uint64_t oldest = write_count_ > capacity_ ? write_count_ - capacity_ : 0;
  int result = kFrameRead;
  if (position < oldest) {
    if (skipped != nullptr) *skipped = oldest - position;
    position = oldest;
    result = kFrameReadAfterSkip;
  }
  previous.swap(frame);
  frame = std::move(slots_[position % capacity_]);
  ++position;
  remaining = write_count_ - position;
  return result;
}

uint64_t TranscoderFrameBuffer::GetWriteCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return write_count_;
}

uint32_t TranscoderFrameBuffer::GetCapacity() const {
  std::lock_guard<std::mutex> guard(lock_);
  return capacity_;
}

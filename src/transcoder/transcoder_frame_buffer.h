#pragma once
// The frames of one producer for one consumer: a fixed ring of frame
// pointers that never makes the producer wait. A consumer that falls more
// than a ring behind loses the oldest frames and is told how many. The
// buffer keeps no reader state: exactly one consumer reads it, holding its
// own position; a producer with several consumers writes the same frame
// into one buffer each.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "codecs/codec_frames.h"

// Ring sizes, chosen once by the first frame written: GPU surfaces are
// scarce, so their buffers are much shorter.
struct FrameBufferLimits {
  uint32_t items = 1024;      // transcoder_buffer_items
  uint32_t cuda_frames = 40;  // transcoder_cuda_frame_limit
  uint32_t qsv_frames = 40;   // transcoder_qsv_frame_limit

  static FrameBufferLimits FromConfig();
};

enum FrameBufferReadResult : int {
  kFrameRead = 0,
  kFrameReadAfterSkip = 1,  // the reader lost frames; skipped tells how many
  kFrameNothingNew = 2,
};

class TranscoderFrameBuffer : public FrameWriter {
 public:
  explicit TranscoderFrameBuffer(std::string name, FrameBufferLimits limits = FrameBufferLimits::FromConfig());
  ~TranscoderFrameBuffer() override;
  TranscoderFrameBuffer(const TranscoderFrameBuffer&) = delete;
  TranscoderFrameBuffer& operator=(const TranscoderFrameBuffer&) = delete;

  // Stores the frame (an empty pointer too) over the oldest slot; always
  // true. The first frame fixes the capacity.
  bool Write(const AVFrameWrapperPtr& frame) override;
  // position: the write count of the next frame wanted, moved past the
  // frame read. remaining: frames still unread after this one. The slot is
  // emptied, so the buffer holds no reference to a frame once read.
  int Read(uint64_t& position, AVFrameWrapperPtr& frame, uint64_t& remaining, uint64_t* skipped = nullptr);
  uint64_t GetWriteCount() const;
  // 0 until the first frame.
  uint32_t GetCapacity() const;
  const std::string& GetName() const { return name_; }

 private:
  mutable std::mutex lock_;
  const std::string name_;
  const FrameBufferLimits limits_;
  uint32_t capacity_ = 0;
  std::unique_ptr<AVFrameWrapperPtr[]> slots_;
  uint64_t write_count_ = 0;
};
using TranscoderFrameBufferPtr = std::shared_ptr<TranscoderFrameBuffer>;

#pragma once
// What the filter thread tests share: a time service the test sets, frame
// buffers in and out, and a way to drain an output buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "support/test_support.h"
#include "transcoder/transcoder_frame_buffer.h"

namespace test {

class FakeTimeService : public ITimeService {
 public:
  int64_t Now() override { return now_.load(); }
  void Set(int64_t seconds) { now_.store(seconds); }

 private:
  std::atomic<int64_t> now_{1000};
};

inline TranscoderFrameBufferPtr MakeFrameBuffer(const std::string& name, uint32_t items = 1024) {
  FrameBufferLimits limits;
  limits.items = items;
  return std::make_shared<TranscoderFrameBuffer>(name, limits);
}

// Everything written to the buffer since the reader's position.
inline std::vector<AVFrameWrapperPtr> Drain(TranscoderFrameBuffer& buffer, uint64_t& position) {
  std::vector<AVFrameWrapperPtr> frames;
  for (int i = 0; i < 100000; ++i) {
    AVFrameWrapperPtr frame;
    uint64_t remaining = 0;
    if (buffer.Read(position, frame, remaining) == kFrameNothingNew) break;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Frames keep arriving at the buffer until count were seen (at most 10 s).
inline std::vector<AVFrameWrapperPtr> Collect(TranscoderFrameBuffer& buffer, uint64_t& position, size_t count) {
  std::vector<AVFrameWrapperPtr> frames;
  WaitFor(
      [&] {
        auto more = Drain(buffer, position);
        frames.insert(frames.end(), more.begin(), more.end());
        return frames.size() >= count;
      },
      std::chrono::seconds(10));
  return frames;
}

}  // namespace test

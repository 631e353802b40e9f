#pragma once
// Shared pieces of the worker pipe tests: FFmpeg loaded for the frame
// records, frames with a known byte pattern, and a pipe whose reading end is
// a plain descriptor of this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_frames.h"
#include "codecs/codec_libraries.h"
#include "platform/named_pipe.h"
#include "workers/named_pipe_writer.h"

namespace test {

// The codec libraries from the system directories, once per process.
inline bool LoadFfmpeg() {
  static const bool loaded = InitTranscoding();
  return loaded;
}

// A video frame whose every plane byte is (plane * 37 + offset) & 0xff.
inline AVFrameWrapperPtr MakeVideoFrame(int format, int width, int height, std::vector<int> linesizes,
                                        int64_t pts = 1234) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  for (size_t i = 0; i < linesizes.size(); ++i) frame->linesize[i] = linesizes[i];
  frame->pts = pts;
  frame->interlaced_frame = 1;
  frame->top_field_first = 1;
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (size_t i = 0; i < linesizes.size(); ++i) {
    uint64_t size = static_cast<uint64_t>(linesizes[i]) * height;
    if (i > 0 && (format == 0 || format == 23)) size /= 2;
    sizes.push_back(size);
    total += size;
  }
  AVBufferRef* buffer = AvUtilApi().av_buffer_alloc(total + 64);
  frame->buf[0] = buffer;
  uint64_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    frame->data[i] = buffer->data + offset;
    for (uint64_t b = 0; b < sizes[i]; ++b) frame->data[i][b] = static_cast<uint8_t>(i * 37 + b);
    offset += sizes[i];
  }
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 90000}, AVRational{1001, 30000}, nullptr);
}

// An audio frame of the sample format and layout; plane bytes as above.
inline AVFrameWrapperPtr MakeAudioFrame(int sample_format, uint64_t layout, int channels, int samples,
                                        int plane_size, int planes, int64_t pts = 4321) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->format = sample_format;
  frame->nb_samples = samples;
  frame->sample_rate = 48000;
  frame->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
  frame->ch_layout.nb_channels = channels;
  frame->ch_layout.u.mask = layout;
  frame->linesize[0] = plane_size;
  frame->pts = pts;
  AVBufferRef* buffer = AvUtilApi().av_buffer_alloc(static_cast<size_t>(plane_size) * planes + 64);
  frame->buf[0] = buffer;
  for (int i = 0; i < planes && i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = buffer->data + static_cast<size_t>(plane_size) * i;
    for (int b = 0; b < plane_size; ++b) frame->data[i][b] = static_cast<uint8_t>(i * 37 + b);
  }
  frame->extended_data = frame->data;
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 48000});
}

// A listening pipe of this process and a writer connected to it; the
// accepted descriptor is read with ReadExactly.
class PipePair {
 public:
  explicit PipePair(const std::string& name) : listener_(Platform::PipePath(name)), writer_(name) {
    EXPECT_TRUE(listener_.Create());
    EXPECT_TRUE(writer_.Open());
    EXPECT_TRUE(listener_.Connect(1000));
  }
  NamedPipeWriter& writer() { return writer_; }
  int fd() const { return listener_.connection(); }

  // n bytes within 10 s, or what arrived by then.
  std::string ReadExactly(size_t n) {
    std::string out;
    out.resize(n);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < n && std::chrono::steady_clock::now() < deadline) {
      const ssize_t r = read(fd(), out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  Platform::PipeListener listener_;
  NamedPipeWriter writer_;
};

inline uint64_t LengthField(const std::string& bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(bytes.size()); ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  return value;
}

}  // namespace test

#pragma once
// The records that travel between the transcoder's stages: encoded packets
// (AVPacketWrapper), decoded frames with what rides along with them
// (AVFrameWrapper, forwarded items) and the frame consumer interface.
// Both records travel as shared pointers and are not changed once handed
// on: a consumer that needs other timestamps or another format makes a new
// wrapper.
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "core/live/rtmp_buffer_item.h"

// One AVPacket by value, empty at construction, unreferenced at the end.
class AVPacketWrapper {
 public:
  AVPacketWrapper();
  ~AVPacketWrapper();
  AVPacketWrapper(const AVPacketWrapper&) = delete;
  AVPacketWrapper& operator=(const AVPacketWrapper&) = delete;

  AVPacket* Get() { return &packet_; }
  const AVPacket* Get() const { return &packet_; }

 private:
  AVPacket packet_;
};
using AVPacketWrapperPtr = std::shared_ptr<AVPacketWrapper>;

// What a decoder forwards with a frame to the encoders. kind: 0 a live
// stream buffer item, 1 an SCTE-35 descriptor, 2 an SEI timecode.
struct BaseForwardItem {
  explicit BaseForwardItem(int32_t item_kind) : kind(item_kind) {}
  virtual ~BaseForwardItem() = default;
  int32_t kind;
};
using BaseForwardItemPtr = std::shared_ptr<BaseForwardItem>;
using ForwardItemList = std::vector<BaseForwardItemPtr>;

inline constexpr int32_t kForwardItemBuffer = 0;
inline constexpr int32_t kForwardItemScte35 = 1;
inline constexpr int32_t kForwardItemSeiTimecode = 2;

// Kind 0: a subtitle or metadata item of the input's live stream.
struct ForwardItem : BaseForwardItem {
  explicit ForwardItem(RtmpBufferItemPtr buffer_item)
      : BaseForwardItem(kForwardItemBuffer), item(std::move(buffer_item)) {}
  RtmpBufferItemPtr item;
};

// Kind 2: the wall-clock time of the frame, in 100-nanosecond units since
// 1970 UTC.
struct SeiTimecodeItem : BaseForwardItem {
  explicit SeiTimecodeItem(int64_t value) : BaseForwardItem(kForwardItemSeiTimecode), time(value) {}
  int64_t time;
};

// One decoded frame, owned (av_frame_free at the end).
class AVFrameWrapper {
 public:
  AVFrameWrapper(AVFrame* frame, AVRational time_base, AVRational frame_duration,
                 std::shared_ptr<void> keep_alive);
  // Frame duration 0/0, nothing kept alive.
  AVFrameWrapper(AVFrame* frame, AVRational time_base);
  ~AVFrameWrapper();
  AVFrameWrapper(const AVFrameWrapper&) = delete;
  AVFrameWrapper& operator=(const AVFrameWrapper&) = delete;

  AVFrame* frame;
  AVRational time_base;
  AVRational frame_duration;
  ForwardItemList forward_items;
  std::shared_ptr<void> keep_alive;
};
using AVFrameWrapperPtr = std::shared_ptr<AVFrameWrapper>;
// The transcoder threads' name for the same record.
using TranscoderFrame = AVFrameWrapper;

// The time of the frame's first SEI timecode item; the largest instant when
// it has none.
int64_t FindSeiTimecodeItem(const AVFrameWrapper& frame);
inline constexpr int64_t kNoSeiTimecode = std::numeric_limits<int64_t>::max();

// Every consumer of decoded frames. False reports a failure the caller acts
// on (the consumer has logged its cause).
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual bool Write(const AVFrameWrapperPtr& frame) = 0;
};
using FrameWriterPtr = std::shared_ptr<FrameWriter>;

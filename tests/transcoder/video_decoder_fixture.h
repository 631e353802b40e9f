#pragma once
// What the video decoder thread tests share: FFmpeg loaded from the system,
// live rings filled the way ingest fills them from files Debian's ffmpeg
// makes, frame writers that keep what they receive, and a decoder that
// records its packets instead of decoding them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/media_fixtures.h"
#include "support/flv_reader.h"
#include "support/test_support.h"
#include "transcoder/video_decoder_factory.h"

namespace test {

inline bool LoadCodecs() {
  static const bool loaded = InitTranscoding();
  return loaded;
}

inline RtmpStreamBufferPtr MakeRing(const std::string& stream, uint32_t capacity = 1024) {
  LiveRingSettings settings;
  settings.capacity = capacity;
  auto ring = std::make_shared<RtmpStreamBuffer>("live", stream, "", false, 1, settings);
  ring->SetVideoTimescale(1000);
  return ring;
}

// The AVC configuration and frames of an FLV.
struct AvcMedia {
  struct Frame {
    std::vector<uint8_t> data;  // after the 5-byte tag header
    uint32_t time = 0;
    uint32_t composition = 0;
    bool key = false;
  };
  std::vector<uint8_t> avcc;
  std::vector<Frame> frames;
};

inline AvcMedia MakeAvcMedia(const TempDir& dir, const std::string& arguments, const std::string& name) {
  AvcMedia media;
  const std::vector<uint8_t> bytes = MakeFixtureWithFfmpeg(dir, arguments + " -an -c:v libx264 -f flv", name);
  FlvReader reader;
  EXPECT_TRUE(reader.OpenBuffer(std::string(bytes.begin(), bytes.end())));
  std::vector<FlvTag> tags;
  EXPECT_TRUE(reader.ReadAll(tags)) << reader.error();
  for (const FlvTag& tag : tags) {
    if (tag.type != kFlvTagVideo) continue;
    FlvVideoTag video;
    if (!ParseFlvVideoTag(tag.body, video) || video.codec_id != 7) continue;
    if (video.packet_type == 0 && media.avcc.empty()) {
      media.avcc.assign(video.data, video.data + video.size);
    } else if (video.packet_type == 1) {
      media.frames.push_back({std::vector<uint8_t>(video.data, video.data + video.size), tag.timestamp,
                              static_cast<uint32_t>(std::max(video.composition_time, 0)), video.key_frame()});
    }
  }
  return media;
}

inline void WriteAvcHeader(RtmpStreamBuffer& ring, const AvcMedia& media) {
  ring.SetAvcSequenceHeader(media.avcc.data(), static_cast<uint32_t>(media.avcc.size()), media.avcc.data(),
                            static_cast<uint32_t>(media.avcc.size()));
}

inline void WriteAvcFrames(RtmpStreamBuffer& ring, const AvcMedia& media, size_t from, size_t to,
                           uint32_t time_shift = 0) {
  for (size_t i = from; i < to && i < media.frames.size(); ++i) {
    const AvcMedia::Frame& frame = media.frames[i];
    ring.AddAvcFrame(frame.data.data(), static_cast<uint32_t>(frame.data.size()), frame.time + time_shift,
                     frame.composition, frame.key ? 1 : 2);
  }
}

// Keeps every frame written to it.
class KeepingWriter : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr& frame) override {
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(frame);
    return true;
  }
  std::vector<AVFrameWrapperPtr> Frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<AVFrameWrapperPtr> frames_;
};

struct RecordedPacket {
  std::vector<uint8_t> data;
  int64_t dts = 0;
  int64_t pts = 0;
};

// Keeps a copy of every packet and answers with one frame per packet (pts
// of the packet, or its dts without one).
class RecordingDecoder : public VideoDecoder {
 public:
  RecordingDecoder(AVCodecID codec, int64_t frame_duration, bool hardware)
      : codec_(codec), frame_duration_(frame_duration), hardware_(hardware) {}

  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    // A held decoder stands still (at most 10 s), as a decoder too slow for
    // its stream would.
    entered_.fetch_add(1);
    for (int i = 0; i < 1000 && held_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const AVPacket* read = packet->Get();
    RecordedPacket kept;
    if (read->data != nullptr && read->size > 0) kept.data.assign(read->data, read->data + read->size);
    kept.dts = read->dts;
    kept.pts = read->pts;
    {
      std::lock_guard<std::mutex> guard(lock_);
      packets_.push_back(std::move(kept));
    }
    if (refuse_) return false;
    AVFrame* picture = AvUtilApi().av_frame_alloc();
    if (picture == nullptr) return false;
    picture->pts = read->pts != AV_NOPTS_VALUE ? read->pts : read->dts;
    return WriteFrame(std::make_shared<AVFrameWrapper>(picture, time_base_));
  }
  void SetParameterSets(const NalUnitList&, const NalUnitList& sps, const NalUnitList&) override {
    std::lock_guard<std::mutex> guard(lock_);
    parameter_sets_ += sps.empty() ? 0 : 1;
  }
  int64_t GetFrameDuration() override { return frame_duration_; }
  bool Flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    flushed_ = true;
    return true;
  }
  bool HasHardwareFrames() override { return hardware_; }

  AVCodecID codec() const { return codec_; }
  std::vector<RecordedPacket> Packets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_;
  }
  bool Flushed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return flushed_;
  }
  int ParameterSets() const {
    std::lock_guard<std::mutex> guard(lock_);
    return parameter_sets_;
  }
  void Refuse() { refuse_ = true; }
  void Hold(bool held) { held_.store(held); }
  int Entered() const { return entered_.load(); }

 private:
  mutable std::mutex lock_;
  AVCodecID codec_;
  int64_t frame_duration_;
  bool hardware_;
  bool flushed_ = false;
  bool refuse_ = false;
  std::atomic<bool> held_{false};
  std::atomic<int> entered_{0};
  int parameter_sets_ = 0;
  std::vector<RecordedPacket> packets_;
};

// Hands out recording decoders (or FFmpeg's, when asked) and keeps them.
class RecordingFactory : public VideoDecoderFactory {
 public:
  explicit RecordingFactory(bool hardware = false, int64_t frame_duration = 40)
      : hardware_(hardware), frame_duration_(frame_duration) {}
  // Decoders made from now on start held.
  void HoldNew(bool held) { hold_new_ = held; }
  std::shared_ptr<VideoDecoder> MakeSoftware(AVCodecID codec, int32_t) override {
    auto decoder = std::make_shared<RecordingDecoder>(codec, frame_duration_, hardware_);
    decoder->Hold(hold_new_.load());
    std::lock_guard<std::mutex> guard(lock_);
    made_.push_back(decoder);
    return decoder;
  }
  std::vector<std::shared_ptr<RecordingDecoder>> Made() const {
    std::lock_guard<std::mutex> guard(lock_);
    return made_;
  }

 private:
  mutable std::mutex lock_;
  bool hardware_;
  int64_t frame_duration_;
  std::atomic<bool> hold_new_{false};
  std::vector<std::shared_ptr<RecordingDecoder>> made_;
};

// The coded pictures of an ffmpeg mpeg2video stream; the first keeps the
// sequence and GOP headers in front of it.
inline std::vector<std::vector<uint8_t>> Mpeg2Pictures(const std::vector<uint8_t>& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 <= stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0) starts.push_back(i);
  }
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t from = n == 0 ? 0 : starts[n];
    const size_t to = n + 1 < starts.size() ? starts[n + 1] : stream.size();
    pictures.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(from),
                          stream.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return pictures;
}

inline int Mpeg2PictureType(const std::vector<uint8_t>& picture) {
  for (size_t i = 0; i + 6 <= picture.size(); ++i) {
    if (picture[i] == 0 && picture[i + 1] == 0 && picture[i + 2] == 1 && picture[i + 3] == 0) {
      return (picture[i + 5] >> 3) & 7;
    }
  }
  return 0;
}

}  // namespace test

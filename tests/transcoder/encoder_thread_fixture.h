#pragma once
// What the encoder thread tests share: a clock that steps when told, an
// output live stream registered as a transcoder output, and the output's
// ring written out as an FLV file for Debian's ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "support/flv_reader.h"
#include "transcoder/encoder_thread.h"

namespace test {

class SteppedTime : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  void Step() { now.fetch_add(1); }
  std::atomic<int64_t> now{1};
};

// One registered transcoder output; unregistered at the end.
struct EncoderOutput {
  explicit EncoderOutput(const std::string& app = "live", const std::string& stream = "out") {
    registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    info = registry.registerStream(app, stream, kLiveProtocolEncoder, true, true, "", "", "");
    stream_info = AsLiveStreamInfo(info);
  }
  ~EncoderOutput() {
    if (info) registry.unregisterStream(info);
  }
  LiveStreamManager registry;
  LiveStreamInfoPtr info;
  std::shared_ptr<LiveStreamInfo> stream_info;
};

// Reads a ring with its own cursor, the way a player would, keeping FLV
// tags of the video and audio items.
class RingDump {
 public:
  explicit RingDump(RtmpStreamBufferPtr ring) : ring_(std::move(ring)) {}
  // Everything new; false on an overrun.
  bool Drain() {
    RtmpBufferItemPtr item;
    for (int i = 0; i < 100000; ++i) {
      const int result = ring_->NextChecked(position_, item);
      if (result == kRingOverrun) return false;
      if (result != kRingItem) return true;
      uint8_t type = 0;
      switch (item->GetType()) {
        case RtmpBufferItemType::AvcSequenceHeader:
        case RtmpBufferItemType::AvcKeyFrame:
        case RtmpBufferItemType::AvcInterFrame:
        case RtmpBufferItemType::HevcSequenceHeader:
        case RtmpBufferItemType::HevcKeyFrame:
        case RtmpBufferItemType::HevcInterFrame:
          type = kFlvTagVideo;
          break;
        case RtmpBufferItemType::AacSequenceHeader:
        case RtmpBufferItemType::AudioFrame:
          type = kFlvTagAudio;
          break;
        default:
          continue;
      }
      tags_.push_back({type, item->GetTimestampMs(), item->GetType(),
                       std::vector<uint8_t>(item->GetData(), item->GetData() + item->GetSize())});
    }
    return true;
  }
  struct Tag {
    uint8_t type;
    uint32_t time;
    RtmpBufferItemType item_type;
    std::vector<uint8_t> body;
  };
  const std::vector<Tag>& tags() const { return tags_; }
  bool WriteFlv(const std::string& path) const {
    std::string out;
    AppendFlvHeader(out, true, true);
    for (const Tag& tag : tags_) AppendFlvTag(out, tag.type, tag.time, tag.body.data(), tag.body.size());
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return file.good();
  }

 private:
  RtmpStreamBufferPtr ring_;
  int64_t position_ = -1;
  std::vector<Tag> tags_;
};

}  // namespace test

#pragma once
// One message stream of an RTMP connection ("createStream" makes them). It
// will carry the media processor that feeds a live stream; for now it holds
// its id only.
#include <cstdint>
#include <memory>

#include "core/live/live_stream_interfaces.h"

class RTMPMessageStream {
 public:
  explicit RTMPMessageStream(uint16_t id) : id_(id) {}
  uint16_t GetId() const { return id_; }
  // The live stream this message stream publishes into; empty until a
  // publish registers one.
  const LiveStreamInfoPtr& GetStream() const { return stream_; }
  void SetStream(LiveStreamInfoPtr stream) { stream_ = std::move(stream); }
  // True when the stream it publishes into has been stopped.
  bool IsStreamStopped() const { return false; }

 private:
  uint16_t id_;
  LiveStreamInfoPtr stream_;
};

using RTMPMessageStreamPtr = std::shared_ptr<RTMPMessageStream>;

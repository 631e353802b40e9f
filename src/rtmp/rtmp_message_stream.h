#pragma once
// One message stream of an RTMP connection ("createStream" and "initStream"
// make them, the pull client too) and the media processor behind it: the
// audio, video and data messages a publisher sends on it become codec
// setups, frame pushes and metadata of the stream's LiveStreamInfo. Bodies
// are handed on in place; only held messages are copied. Used by the thread
// that owns the connection only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/live_stream_interfaces.h"
#include "formats/id3_tag.h"

class LiveStreamInfo;

enum RtmpMessageKind : int32_t { kRtmpMessageData = 0, kRtmpMessageVideo = 1, kRtmpMessageAudio = 2 };

// The 64-bit timeline of a publisher's 32-bit message timestamps. Some
// publishers wrap at 2^32 ms (about 49.7 days), others write the FLV tag
// time as a signed number and wrap at 2^31 ms (about 24.8 days); both wraps
// are the same short step when steps are taken modulo 2^31, so each message
// moves the timeline by its step from the one before (forwards or, for a
// track slightly behind the other, backwards) and the timeline itself never
// wraps. A step back past the timeline's start is a real jump of the input:
// the timeline restarts at the message's own time.
class RtmpTimeline {
 public:
  uint64_t Unwrap(uint32_t timestamp);

 private:
  bool started_ = false;
  uint32_t last_timestamp_ = 0;
  uint64_t last_time_ = 0;
};

class RTMPMessageStream {
 public:
  // A message kept while the stream is not ready for it.
  struct RTMPMessage {
    int32_t kind = kRtmpMessageData;
    std::string bytes;
    uint32_t timestamp = 0;
  };

  explicit RTMPMessageStream(uint16_t id);
  ~RTMPMessageStream();
  RTMPMessageStream(const RTMPMessageStream&) = delete;
  RTMPMessageStream& operator=(const RTMPMessageStream&) = delete;

  uint16_t GetMessageStreamId() const { return messageStreamId; }
  uint16_t GetId() const { return messageStreamId; }
  // "app/stream" names the stream in log lines.
  void SetStream(const std::string& app, const std::string& stream, LiveStreamInfoPtr info);
  void SetStream(LiveStreamInfoPtr info);
  // The registered stream; empty until a publish registers one.
  const LiveStreamInfoPtr& GetStream() const { return streamInfo; }
  const LiveStreamInfoPtr& GetStreamInfo() const { return streamInfo; }
  const std::string& GetStreamName() const { return streamName; }
  // True when the stream it publishes into has been stopped (replaced or
  // unregistered).
  bool IsStreamStopped() const;

  bool OnDataMessage(const uint8_t* body, uint32_t length);
  bool OnAudioMessage(const uint8_t* body, uint32_t length, uint32_t timestamp);
  bool OnVideoMessage(const uint8_t* body, uint32_t length, uint32_t timestamp);

  // Later messages are held (copied) until FlushQueued replays them, or
  // dropped with DropQueued.
  void StartQueueing() { holding = true; }
  bool FlushQueued();
  void DropQueued();
  size_t GetQueuedCount() const { return heldMessages.size() - heldFront; }
  bool IsQueueing() const { return holding; }

  const Id3Tag& GetId3Tag() const { return id3Tag; }
  uint8_t GetAudioFormat() const { return audioFormat; }
  uint8_t GetVideoCodec() const { return videoCodec; }

  // Held messages are bounded in bytes, so a publisher cannot make a
  // pending stream hold without limit.
  static constexpr size_t kMaxHeldBytes = 32u << 20;

 private:
  bool Hold(int32_t kind, const uint8_t* body, uint32_t length, uint32_t timestamp);
  // The stream to feed, or null after logging why there is none.
  LiveStreamInfo* Target();
  bool OnEnhancedVideo(const uint8_t* body, uint32_t length, uint32_t timestamp);
  bool ParseMetadata(LiveStreamInfo& info, const uint8_t* body, uint32_t length, size_t position);
  // The stream time of a media frame's message timestamp.
  uint64_t Time(uint32_t timestamp) { return timeline.Unwrap(timestamp); }

  uint16_t messageStreamId;
  std::string streamName;
  LiveStreamInfoPtr streamInfo;
  LiveStreamInfo* live = nullptr;
  uint8_t audioFormat = 255;
  bool aacHeaderSeen = false;
  bool videoHeaderSeen = false;
  Id3Tag id3Tag;
  uint8_t videoCodec = 255;
  bool holding = false;
  // A vector and the index of its first message not yet replayed, not a
  // deque: every connection has a message stream, few ever hold, and a
  // deque takes its first block at construction.
  std::vector<std::shared_ptr<RTMPMessage>> heldMessages;
  size_t heldFront = 0;
  size_t heldBytes = 0;
  // Audio and video share the publisher's clock, so they share one timeline.
  RtmpTimeline timeline;
};

using RTMPMessageStreamPtr = std::shared_ptr<RTMPMessageStream>;

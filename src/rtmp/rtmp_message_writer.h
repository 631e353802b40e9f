#pragma once
// Chunk headers of the ring items an RTMP connection sends (play sessions,
// push clients). One RtmpChunkHeaderState per message kind picks the most
// compact header form from what the previous message of that kind carried;
// RtmpChunkHeader holds the header bytes of the item in flight, and the
// one-byte (form 3) header that opens each further chunk of it when the item
// is larger than the connection's outgoing chunk size. Command and control
// messages are never framed here: they are queued whole by their handlers.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "core/live/rtmp_buffer_item.h"

struct RtmpChunkHeader {
  // Basic header, message header and extended timestamp.
  uint8_t bytes[16] = {};
  // Valid bytes; 0 while no item is in flight.
  uint32_t length = 0;
  // Header bytes already written.
  uint32_t sent = 0;
  // The header that opens a further chunk of the same message: 0xC0 | chunk
  // stream id, then the extended timestamp when the message header has one.
  uint8_t continuation[5] = {};
  uint32_t continuationLength = 0;

  void Clear() {
    length = 0;
    sent = 0;
  }
  bool IsPending() const { return length != 0; }
};

class RtmpChunkHeaderState {
 public:
  // message_type: 18 (data), 8 (audio) or 9 (video).
  explicit RtmpChunkHeaderState(uint8_t message_type);

  void SetMessageStreamId(uint32_t id) { messageStreamId = id; }
  uint32_t GetMessageStreamId() const { return messageStreamId; }
  uint8_t GetMessageType() const { return messageType; }
  // 4 for data, 5 for video, 6 for audio.
  uint8_t GetChunkStreamId() const { return chunkStreamId; }
  int32_t GetLastForm() const { return lastForm; }

  // Chooses the header form for a message of length bytes at timestamp
  // (ms), updates the state and fills header (sent := 0).
  void MakeHeader(uint32_t length, uint32_t timestamp, RtmpChunkHeader& header);

 private:
  uint32_t lastTimestamp = 0;
  uint32_t lastDelta = 0;
  uint32_t lastLength = 0;
  int32_t lastForm = -1;
  uint8_t messageType;
  uint8_t chunkStreamId;
  uint32_t messageStreamId = 0;
};

// Which of a writer's three header states writes an item: 0 data, 1 audio,
// 2 video; -1 for item types that cannot be written as RTMP messages.
int RtmpItemHeaderStateIndex(RtmpBufferItemType type);

// Wire bytes of an item of size bytes cut into chunks of chunk_size (0: one
// chunk), header and continuation headers included.
uint64_t RtmpItemWireSize(const RtmpChunkHeader& header, uint32_t size, uint32_t chunk_size);

// The wire bytes of an item from offset on (header, payload, and the
// continuation headers at every chunk_size boundary), as at most max
// segments pointing into header and data: nothing is copied. Returns the
// number of segments filled.
size_t RtmpItemWireSegments(const RtmpChunkHeader& header, const uint8_t* data, uint32_t size, uint32_t chunk_size,
                            uint64_t offset, iovec* out, size_t max);

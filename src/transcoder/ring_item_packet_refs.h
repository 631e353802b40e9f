#pragma once
// Lets a decoder thread's one reused packet point into a ring item without
// copying it: the packet's AVBufferRef holds the item for as long as FFmpeg
// keeps a reference (frame threads included). A fixed set of holders means
// a packet costs no heap holder of its own; only when every holder is out
// does a packet get one.
#include <cstdint>

#include "codecs/codec_frames.h"
#include "core/live/rtmp_buffer_item.h"

class RingItemPacketRefs {
 public:
  RingItemPacketRefs() = default;
  ~RingItemPacketRefs();
  RingItemPacketRefs(const RingItemPacketRefs&) = delete;
  RingItemPacketRefs& operator=(const RingItemPacketRefs&) = delete;

  // The packet takes a reference to the item's bytes; data and size are
  // left to the caller. Owning thread only.
  void Attach(AVPacket* packet, const RtmpBufferItemPtr& item);
  // Drops the packet's reference and empties it.
  static void Release(AVPacket* packet);

 private:
  struct Pool;
  // Shared with the packets given out, so it outlives this object when
  // FFmpeg still holds one.
  Pool* pool_ = nullptr;
};

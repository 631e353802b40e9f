#pragma once
// A live frame assembled where its ring item will keep it. The payload is
// written into a frame block (frame_block_pool.h) that leaves room in front
// for the item itself and its tag header, and room behind for the zero
// tail, so that RtmpBufferItem::MakeFromBuilder turns the block into the
// item without copying the payload a second time. The builder is empty
// after that and takes a fresh block at its next Reserve or Append; it
// never writes into a block it handed over (items are immutable).
//
// The first room of a frame follows the sizes of recent frames, about nine
// in ten fitting without growth; growing takes a larger block and copies
// what is there. A frame far smaller than its block is copied into an item
// of its own size instead, so that the ring does not keep the slack.
//
// One thread uses a builder; its blocks are that thread's (frame_blocks).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/live/rtmp_buffer_item.h"

class FrameBuilder {
 public:
  // In front of the payload: the shared control block with the item in it
  // (120 bytes with libstdc++; a library whose block does not fit leaves
  // its items copies), then a tag header of up to kMaxHeader bytes ending
  // where the payload begins. A multiple of 16, so that the payload is
  // aligned as the block is; no larger than that, as every line of it is
  // one more to write per frame.
  static constexpr uint32_t kHeadRoom = 144;
  static constexpr uint32_t kMaxHeader = 8;
  static constexpr uint32_t kTail = RtmpBufferItem::kFrameTail;

  // maximum: the largest payload. first_room: the room the first frames
  // get, before any size is known.
  explicit FrameBuilder(uint32_t maximum, uint32_t first_room = 4096);
  ~FrameBuilder();
  FrameBuilder(const FrameBuilder&) = delete;
  FrameBuilder& operator=(const FrameBuilder&) = delete;

  // The payload so far; nullptr while no block is held.
  uint8_t* Data() { return payload_; }
  const uint8_t* Data() const { return payload_; }
  uint32_t Size() const { return size_; }
  // Payload bytes the current block takes (0 without one); never above
  // the maximum.
  uint32_t Capacity() const { return capacity_; }
  uint32_t MaxSize() const { return maximum_; }

  // Room for n payload bytes. False, with nothing changed, when n passes the
  // maximum or no memory is to be had.
  bool Reserve(uint64_t n) { return n <= capacity_ || Grow(n); }
  // Behind the held bytes; false (nothing written) when the room cannot be
  // reserved.
  bool Append(const void* bytes, uint64_t length) {
    const uint64_t total = uint64_t{size_} + length;
    if (!Reserve(total)) return false;
    if (length != 0) std::memcpy(payload_ + size_, bytes, length);
    size_ = static_cast<uint32_t>(total);
    return true;
  }
  // After writing into the room behind Data() + Size() directly, or to cut
  // the frame back; capped at Capacity().
  void SetSize(uint32_t n) { size_ = n < capacity_ ? n : capacity_; }
  // Size 0: the frame is over. The block stays for the next one unless it
  // is far larger than recent frames.
  void Clear();

 private:
  friend class RtmpBufferItem;

  bool Grow(uint64_t n);
  // The room a new frame's block starts with.
  uint64_t FirstRoom() const { return uint64_t{typical_} + typical_ / 8; }
  void NoteFrame(uint32_t size);
  // Whether the block is close enough to the frame's size to become its
  // item; otherwise the item is a copy.
  bool BlockFitsFrame() const { return size_ != 0 && capacity_ <= 2 * uint64_t{size_} + kSlack; }
  void FreeBlock();
  // The block is an item's now: forgotten, not freed.
  void Release();

  // Room a block may have beyond twice its frame and still become the item.
  static constexpr uint32_t kSlack = 2048;

  uint8_t* block_ = nullptr;
  uint8_t* payload_ = nullptr;  // block_ + kHeadRoom
  size_t block_bytes_ = 0;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  const uint32_t maximum_;
  // About nine in ten recent frames are no larger.
  uint32_t typical_;
  // The largest recent frame, slowly forgotten: where a frame that outgrew
  // its first room twice goes at once (key frames).
  uint32_t peak_ = 0;
  bool grown_ = false;
};

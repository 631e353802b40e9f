#include "core/live/frame_builder.h"

#include <new>

#include "core/live/frame_block_pool.h"

namespace {

// The smallest first room: below it a frame's bookkeeping outweighs its bytes.
constexpr uint32_t kMinTypical = 256;

}  // namespace

FrameBuilder::FrameBuilder(uint32_t maximum, uint32_t first_room)
    : maximum_(maximum), typical_(first_room < kMinTypical ? kMinTypical : first_room) {}

FrameBuilder::~FrameBuilder() { FreeBlock(); }

bool FrameBuilder::Grow(uint64_t n) {
  if (n > maximum_) return false;
  uint64_t room;
  if (block_ == nullptr) {
    room = FirstRoom();
  } else {
    room = 2 * uint64_t{capacity_};
    // Outgrown twice: most likely one of the largest frames (a key frame),
    // which gets their room at once instead of doubling its way there.
    if (grown_ && peak_ > room) room = uint64_t{peak_} + peak_ / 4;
  }
  if (room < n) room = n;
  if (room > maximum_) room = maximum_;
  size_t bytes = 0;
  uint8_t* block;
  try {
    block = static_cast<uint8_t*>(frame_blocks::Allocate(size_t{kHeadRoom} + room + kTail, bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (size_ != 0) std::memcpy(block + kHeadRoom, payload_, size_);
  if (block_ != nullptr) {
    FreeBlock();
    grown_ = true;
  }
  block_ = block;
  payload_ = block + kHeadRoom;
  block_bytes_ = bytes;
  const uint64_t usable = bytes - kHeadRoom - kTail;
  capacity_ = usable < maximum_ ? static_cast<uint32_t>(usable) : maximum_;
  return true;
}

void FrameBuilder::NoteFrame(uint32_t size) {
  // A walk towards an upper quantile: an eighth up after a larger frame, a
  // seventy-second down after any other, which settles where one frame in
  // ten is larger. A key frame now and then moves it little.
  uint64_t typical = typical_;
  if (size > typical) {
    typical += typical / 8 + 1;
  } else {
    typical -= typical / 72;
  }
  if (typical > maximum_) typical = maximum_;
  typical_ = typical < kMinTypical ? kMinTypical : static_cast<uint32_t>(typical);
  const uint32_t faded = peak_ - peak_ / 256;
  peak_ = size > faded ? size : faded;
}

void FrameBuilder::Clear() {
  if (size_ != 0) NoteFrame(size_);
  size_ = 0;
  grown_ = false;
  // A block kept from a frame far larger than recent ones would turn the
  // next frames into copies (BlockFitsFrame): the next frame starts afresh.
  if (block_ != nullptr && capacity_ > 2 * FirstRoom() + kSlack) FreeBlock();
}

void FrameBuilder::FreeBlock() {
  if (block_ != nullptr) frame_blocks::Free(block_, block_bytes_);
  block_ = nullptr;
  payload_ = nullptr;
  block_bytes_ = 0;
  capacity_ = 0;
}

void FrameBuilder::Release() {
  NoteFrame(size_);
  block_ = nullptr;
  payload_ = nullptr;
  block_bytes_ = 0;
  capacity_ = 0;
  size_ = 0;
  grown_ = false;
}

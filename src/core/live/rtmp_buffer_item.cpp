#include "core/live/rtmp_buffer_item.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "core/live/frame_block_pool.h"
#include "core/live/frame_builder.h"
#include "formats/mpeg2ts_descriptor.h"

namespace {

// Allocates the shared control block (with the item in it) and the item's
// bytes as one block, and tells the caller where the bytes start.
template <class T>
struct TrailingBytesAllocator {
  using value_type = T;

  TrailingBytesAllocator(size_t trailing_bytes, uint8_t** trailing_out)
      : trailing(trailing_bytes), out(trailing_out) {}
  template <class U>
  TrailingBytesAllocator(const TrailingBytesAllocator<U>& other) noexcept
      : trailing(other.trailing), out(other.out) {}

  T* allocate(size_t n) {
    const size_t head = HeadSize(n);
    auto* block = static_cast<uint8_t*>(frame_blocks::Allocate(head + trailing));
    if (out != nullptr) *out = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) noexcept { frame_blocks::Free(p, HeadSize(n) + trailing); }

  static size_t HeadSize(size_t n) {
    return (sizeof(T) * n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  }

  template <class U>
  bool operator==(const TrailingBytesAllocator<U>& other) const noexcept {
    return trailing == other.trailing && out == other.out;
  }

  size_t trailing;
  uint8_t** out;
};

// Lays the shared control block (with the item in it) into the head room
// of a builder's block, in front of the tag header, so that the frame stays
// where it was assembled; the block goes back to frame_blocks with the size
// it was taken with. A standard library whose control block does not fit
// the head room gets a block of its own, as from TrailingBytesAllocator,
// and the payload is copied there.

// What the allocation alone reads. The allocator kept in the control block
// (for its release) is a copy that never follows its pointer to this.
struct BuilderBlockPlacement {
  uint8_t* block;
  uint32_t header_size;
  uint8_t** storage;
};

template <class T>
struct BuilderBlockAllocator {
  using value_type = T;
  using Placement = BuilderBlockPlacement;

  BuilderBlockAllocator(const Placement* where, size_t builder_block_bytes, size_t own_block_trailing)
      : placement(where), block_bytes(builder_block_bytes), trailing(own_block_trailing) {}
  template <class U>
  BuilderBlockAllocator(const BuilderBlockAllocator<U>& other) noexcept
      : placement(other.placement), block_bytes(other.block_bytes), trailing(other.trailing) {}

  // The control block starts the block, as in TrailingBytesAllocator: the
  // ring prefetches the line in front of an item it is about to release,
  // which then holds the block's frame_blocks header too.
  static constexpr bool kInPlace = sizeof(T) + FrameBuilder::kMaxHeader <= FrameBuilder::kHeadRoom;

  T* allocate(size_t n) {
    if (kInPlace && n == 1) {
      *placement->storage = placement->block + FrameBuilder::kHeadRoom - placement->header_size;
      return reinterpret_cast<T*>(placement->block);
    }
    const size_t head = TrailingBytesAllocator<T>::HeadSize(n);
    auto* block = static_cast<uint8_t*>(frame_blocks::Allocate(head + trailing));
    *placement->storage = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (kInPlace && n == 1) {
      frame_blocks::Free(p, block_bytes);
    } else {
      frame_blocks::Free(p, TrailingBytesAllocator<T>::HeadSize(n) + trailing);
    }
  }

  template <class U>
  bool operator==(const BuilderBlockAllocator<U>& other) const noexcept {
    return placement == other.placement && block_bytes == other.block_bytes && trailing == other.trailing;
  }

  const Placement* placement;
  size_t block_bytes;
  size_t trailing;
};

}  // namespace

RtmpBufferItemPtr RtmpBufferItem::MakeFromBuilder(FrameBuilder& builder, const uint8_t* header, uint32_t header_size,
                                                  uint64_t timestamp, uint64_t timestamp_ms,
                                                  uint32_t composition_offset, RtmpBufferItemType type,
                                                  uint64_t sequence) {
  if (header == nullptr) header_size = 0;
  const uint32_t payload_size = builder.Size();
  if (header_size > FrameBuilder::kMaxHeader || !builder.BlockFitsFrame()) {
    return Make(header, header_size, builder.Data(), payload_size, timestamp, timestamp_ms, composition_offset, type,
                sequence, kFrameTail);
  }
  const uint64_t data_bytes = uint64_t{header_size} + payload_size + kFrameTail;
  if (data_bytes > UINT32_MAX) return nullptr;
  using Allocator = BuilderBlockAllocator<RtmpBufferItem>;
  uint8_t* storage = nullptr;
  const Allocator::Placement placement{builder.block_, header_size, &storage};
  // Nothing between the allocation and the item's construction throws: a
  // guard freeing the builder's block would leave the builder holding it.
  RtmpBufferItemPtr item = std::allocate_shared<RtmpBufferItem>(
      Allocator(&placement, builder.block_bytes_, data_bytes), ConstructKey{}, &storage, header, header_size,
      builder.Data(), payload_size, timestamp, timestamp_ms, composition_offset, type, sequence, kFrameTail,
      nullptr, 0);
  if (storage + header_size == builder.Data()) builder.Release();
  return item;
}

RtmpBufferItemPtr RtmpBufferItem::Make(const uint8_t* header, uint32_t header_size, const uint8_t* payload,
                                       uint32_t payload_size, uint64_t timestamp, uint64_t timestamp_ms,
                                       uint32_t composition_offset, RtmpBufferItemType type,
                                       uint64_t sequence, uint32_t tail, const uint8_t* extra,
                                       uint32_t extra_size) {
  if (header == nullptr) header_size = 0;
  if (payload == nullptr) payload_size = 0;
  if (extra == nullptr || extra_size == 0) {
    extra = nullptr;
    extra_size = 0;
  }
  uint64_t data_bytes = uint64_t{header_size} + payload_size + tail;
  if (data_bytes > UINT32_MAX) return nullptr;
  uint8_t* storage = nullptr;
  TrailingBytesAllocator<RtmpBufferItem> allocator(data_bytes + extra_size, &storage);
  // The allocator sets storage before the constructor reads it.
  return std::allocate_shared<RtmpBufferItem>(allocator, ConstructKey{}, &storage, header, header_size,
                                              payload, payload_size, timestamp, timestamp_ms,
                                              composition_offset, type, sequence, tail, extra, extra_size);
}

RtmpBufferItemPtr RtmpBufferItem::MakeData(const uint8_t* bytes, uint32_t size, RtmpBufferItemType type,
                                           uint64_t sequence, uint32_t tail) {
  return Make(nullptr, 0, bytes, size, 0, 0, 0, type, sequence, tail);
}

RtmpBufferItem::RtmpBufferItem(ConstructKey, uint8_t* const* storage, const uint8_t* header,
                               uint32_t header_size, const uint8_t* payload, uint32_t payload_size,
                               uint64_t timestamp, uint64_t timestamp_ms, uint32_t composition_offset,
                               RtmpBufferItemType type, uint64_t sequence, uint32_t tail, const uint8_t* extra,
                               uint32_t extra_size) noexcept
    : type_(type),
      size_(header_size + payload_size),
      data_(*storage),
      sequence_(sequence),
      timestamp_(timestamp),
      timestamp_ms_(timestamp_ms),
      composition_offset_(composition_offset),
      header_size_(header_size) {
  if (header_size != 0) std::memcpy(data_, header, header_size);
  if (payload_size != 0 && payload != data_ + header_size) std::memcpy(data_ + header_size, payload, payload_size);
  if (tail != 0) std::memset(data_ + size_, 0, tail);
  if (extra_size != 0) {
    extra_ = data_ + size_ + tail;
    extra_size_ = extra_size;
    std::memcpy(extra_, extra, extra_size);
  }
}

RtmpBufferItem::~RtmpBufferItem() = default;

void RtmpBufferItem::SetAudioConfig(uint8_t object_type, uint8_t sampling_index, uint8_t channel_config) {
  audio_config_[0] = object_type;
  audio_config_[1] = sampling_index;
  audio_config_[2] = channel_config;
}

void RtmpBufferItem::GetAudioConfig(uint8_t& object_type, uint8_t& sampling_index,
                                    uint8_t& channel_config) const {
  object_type = audio_config_[0];
  sampling_index = audio_config_[1];
  channel_config = audio_config_[2];
}

void RtmpBufferItem::SetCodecParameters(std::unique_ptr<HevcParameterSets> parameters) {
  codec_parameters_ = std::move(parameters);
}

std::shared_ptr<Mpeg2tsDescriptor> RtmpBufferItem::GetDvbSubtitlingDescriptor() const {
  if (type_ != RtmpBufferItemType::Subtitle || size_ <= 1 || data_[0] != 0x59) return nullptr;
  uint32_t length = uint32_t{data_[1]} + 2;
  if (size_ < length) return nullptr;
  return std::make_shared<Mpeg2tsDescriptor>(data_, length);
}

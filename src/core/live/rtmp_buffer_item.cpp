#include "core/live/rtmp_buffer_item.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "core/live/frame_block_pool.h"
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

}  // namespace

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
                               uint32_t extra_size)
    : type_(type),
      size_(header_size + payload_size),
      data_(*storage),
      sequence_(sequence),
      timestamp_(timestamp),
      timestamp_ms_(timestamp_ms),
      composition_offset_(composition_offset),
      header_size_(header_size) {
  if (header_size != 0) std::memcpy(data_, header, header_size);
  if (payload_size != 0) std::memcpy(data_ + header_size, payload, payload_size);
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

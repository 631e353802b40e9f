#include "transcoder/ring_item_packet_refs.h"

#include <atomic>

#include "codecs/codec_libraries.h"

namespace {

void FreeItemReference(void* opaque, uint8_t*) { delete static_cast<RtmpBufferItemPtr*>(opaque); }

}  // namespace

// Only the owning thread takes slots; whichever thread drops the packet's
// last reference gives the slot back. The owner and every outstanding slot
// each count as a reference to the pool; the last one deletes it.
struct RingItemPacketRefs::Pool {
  static constexpr int kSlots = 64;
  struct Slot {
    Pool* pool = nullptr;
    RtmpBufferItemPtr item;
    std::atomic<bool> busy{false};
  };

  Pool() {
    for (Slot& slot : slots) slot.pool = this;
  }
  void Release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Null when every slot is out.
  Slot* Take(const RtmpBufferItemPtr& item) {
    for (int n = 0; n < kSlots; ++n) {
      Slot& slot = slots[(cursor + n) % kSlots];
      if (slot.busy.load(std::memory_order_acquire)) continue;
      cursor = (cursor + n + 1) % kSlots;
      slot.item = item;
      slot.busy.store(true, std::memory_order_relaxed);
      references.fetch_add(1, std::memory_order_relaxed);
      return &slot;
    }
    return nullptr;
  }
  static void Give(void* opaque, uint8_t*) {
    auto* slot = static_cast<Slot*>(opaque);
    Pool* pool = slot->pool;
    slot->item.reset();
    slot->busy.store(false, std::memory_order_release);
    pool->Release();
  }

  std::atomic<int> references{1};
  Slot slots[kSlots];
  int cursor = 0;  // the owner's
};

RingItemPacketRefs::~RingItemPacketRefs() {
  if (pool_ != nullptr) pool_->Release();
}

void RingItemPacketRefs::Attach(AVPacket* packet, const RtmpBufferItemPtr& item) {
  const AvUtilFunctions& util = AvUtilApi();
  if (util.av_buffer_create == nullptr) return;
  if (pool_ == nullptr) pool_ = new Pool();
  uint8_t* data = const_cast<uint8_t*>(item->GetData());
  if (Pool::Slot* slot = pool_->Take(item)) {
    packet->buf = util.av_buffer_create(data, item->GetSize(), Pool::Give, slot, AV_BUFFER_FLAG_READONLY);
    if (packet->buf == nullptr) Pool::Give(slot, nullptr);
    return;
  }
  auto* holder = new RtmpBufferItemPtr(item);
  packet->buf = util.av_buffer_create(data, item->GetSize(), FreeItemReference, holder, AV_BUFFER_FLAG_READONLY);
  if (packet->buf == nullptr) delete holder;
}

void RingItemPacketRefs::Release(AVPacket* packet) {
  if (packet->buf != nullptr) AvUtilApi().av_buffer_unref(&packet->buf);
  packet->data = nullptr;
  packet->size = 0;
}

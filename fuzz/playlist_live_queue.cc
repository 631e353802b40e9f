// fuzz-links: tarvex_playlists
// Ring items of a playlist's live source as a sequence the input describes,
// through the live queue and the epoch mapping onto the output timeline:
// the queue must keep its held lists within their limits whatever the
// order, timestamps and pauses, and empty them on a flush.
//
// Input: byte 0 hints (bit 0 audio, bit 1 video), byte 1 the Skip item
// limit, then 3 bytes per item: kind, signed timestamp step (ms; bit 7 of
// the kind byte makes it a 31-s jump), clock step (ms, 0..255; 255 is a
// 2-s pause).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "playlists/server_playlist_live_queue.h"

namespace {

struct FuzzTime final : ServerPlaylistLiveQueueTimeSourceInterface {
  int64_t clock = 1000000000;
  int64_t cached = 0;
  int64_t Update() override { return cached = clock; }
  int64_t Now() const override { return cached; }
};

constexpr RtmpBufferItemType kKinds[] = {
    RtmpBufferItemType::AudioFrame,      RtmpBufferItemType::AvcKeyFrame,    RtmpBufferItemType::AvcInterFrame,
    RtmpBufferItemType::AudioFrame,      RtmpBufferItemType::AvcInterFrame,  RtmpBufferItemType::AacSequenceHeader,
    RtmpBufferItemType::AvcSequenceHeader, RtmpBufferItemType::HevcKeyFrame, RtmpBufferItemType::HevcInterFrame,
    RtmpBufferItemType::Av1KeyFrame,     RtmpBufferItemType::Metadata,       RtmpBufferItemType::IcyMetadata,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto owned = std::make_unique<FuzzTime>();
  FuzzTime* time = owned.get();
  ServerPlaylistLiveQueue queue(std::move(owned));
  ItemsAndTimeout skip;
  skip.items = data[1] % 64;
  queue.init((data[0] & 1) != 0, (data[0] & 2) != 0, skip);
  // Each of the two lanes holds at most twice the Skip limit before it
  // goes out as one track, and each pending list at most the limit.
  const size_t limit = static_cast<size_t>(skip.items > 0 ? skip.items : 1);
  const size_t bound = 2 * (2 * limit) + 2 * limit + 4;
  ServerPlaylistLiveQueue::Output out;
  LiveEpochMapper mapper;
  uint64_t position = 0;
  int64_t ms = 100000;
  uint64_t sequence = 0;
  const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto check = [&](const ServerPlaylistLiveQueue::Output& items) {
    for (const LiveQueueOutputItem& element : items) {
      const RtmpBufferItemType type = element.item->GetType();
      const bool audio = type == RtmpBufferItemType::AudioFrame;
      if (!audio && !IsLiveQueueVideoFrame(type)) continue;
      const uint64_t ts = element.item->GetTimestampMs64() * 90;
      uint64_t decode = 0, presentation = 0;
      mapper.Map(element.epoch, audio, ts, ts, position, decode, presentation);
    }
  };
  for (size_t i = 2; i + 3 <= size; i += 3) {
    const RtmpBufferItemType type = kKinds[(data[i] & 0x7F) % (sizeof(kKinds) / sizeof(kKinds[0]))];
    ms += (data[i] & 0x80) != 0 ? 31000 : static_cast<int8_t>(data[i + 1]);
    if (ms < 0) ms = 0;
    time->clock += (data[i + 2] == 255 ? 2000 : data[i + 2]) * int64_t{1000000};
    const uint8_t header[5] = {0x17, 0x01, 0, 0, 0};
    RtmpBufferItemPtr item = RtmpBufferItem::Make(header, 2, payload, sizeof(payload), static_cast<uint64_t>(ms),
                                                  static_cast<uint64_t>(ms), 0, type, ++sequence, 0);
    queue.Push(item, out);
    check(out);
    if (queue.HeldItemCount() > bound) std::abort();
  }
  queue.Flush(out);
  check(out);
  if (queue.HeldItemCount() != 0) std::abort();
  mapper.Close(position);
  return 0;
}

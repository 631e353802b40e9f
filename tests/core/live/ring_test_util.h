#pragma once
// Small helpers shared by the item ring tests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/live_ring_settings.h"
#include "core/live/monotonic_clock.h"
#include "core/live/rtmp_stream_buffer.h"

namespace ringtest {

inline std::shared_ptr<RtmpStreamBuffer> MakeRing(uint32_t capacity = 1024, bool enhanced_rtmp = true,
                                                  bool steady = false) {
  LiveRingSettings settings;
  settings.capacity = capacity;
  settings.enhanced_rtmp = enhanced_rtmp;
  settings.steady_timestamps = steady;
  return std::make_shared<RtmpStreamBuffer>("live", "s1", "", false, 0, settings);
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline std::vector<uint8_t> Header(const RtmpBufferItem& item) {
  return std::vector<uint8_t>(item.GetData(), item.GetData() + item.GetHeaderSize());
}

// Stores count audio frames, 20 ms apart from first_ms.
inline void AddAudioFrames(RtmpStreamBuffer& ring, int count, uint64_t first_ms = 20) {
  static const uint8_t kTag[2] = {0xAF, 0x01};
  static const uint8_t kFrame[4] = {1, 2, 3, 4};
  for (int i = 0; i < count; ++i) ring.AddAudioFrame(kTag, 2, kFrame, sizeof(kFrame), first_ms + 20 * i);
}

class FakeClock : public MonotonicClock {
 public:
  int64_t NowMicros() const override { return now; }
  int64_t now = 0;
};

}  // namespace ringtest

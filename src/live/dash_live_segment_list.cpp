#include "live/dash_live_segment_list.h"

#include <atomic>
#include <ctime>

uint64_t NextDashStreamId() {
  // Started from the clock, ids are unlikely to repeat across restarts.
  static std::atomic<uint64_t> counter{static_cast<uint64_t>(time(nullptr))};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

DashLiveSegmentList::DashLiveSegmentList(const std::string& app, const std::string& stream,
                                         uint32_t chunk_duration, uint64_t chunk_count, uint32_t template_kind)
    : app_(app),
      stream_(stream),
      chunk_duration_(chunk_duration),
      chunk_count_(chunk_count),
      template_kind_(template_kind),
      id_(NextDashStreamId()) {}

void DashLiveSegmentList::generate_audio_initialization_segment(uint32_t, uint32_t, const uint8_t*, uint32_t,
                                                                uint32_t, uint8_t) {}
void DashLiveSegmentList::generate_cenc_audio_initialization_segment(uint32_t, uint32_t, const uint8_t*, uint32_t,
                                                                     uint32_t, uint8_t, const CencInitParams&) {}
void DashLiveSegmentList::generate_h264_initialization_segment(uint32_t, uint16_t, uint16_t, const std::string&,
                                                               const uint8_t*, uint32_t) {}
void DashLiveSegmentList::generate_h265_initialization_segment(uint32_t, uint16_t, uint16_t, const std::string&,
                                                               const uint8_t*, uint32_t) {}
void DashLiveSegmentList::generate_av1_initialization_segment(uint32_t, uint16_t, uint16_t, const std::string&,
                                                              const uint8_t*, uint32_t) {}
void DashLiveSegmentList::generate_cenc_h264_initialization_segment(uint32_t, uint16_t, uint16_t,
                                                                    const std::string&, const uint8_t*, uint32_t,
                                                                    const CencInitParams&) {}
void DashLiveSegmentList::generate_cenc_h265_initialization_segment(uint32_t, uint16_t, uint16_t,
                                                                    const std::string&, const uint8_t*, uint32_t,
                                                                    const CencInitParams&) {}
void DashLiveSegmentList::generate_cenc_av1_initialization_segment(uint32_t, uint16_t, uint16_t,
                                                                   const std::string&, const uint8_t*, uint32_t,
                                                                   const CencInitParams&) {}
void DashLiveSegmentList::SetAudioCodecInfo(uint32_t, const uint8_t*, uint32_t, uint32_t, uint8_t) {}
void DashLiveSegmentList::SetVideoCodecInfo(const uint8_t*, uint32_t) {}

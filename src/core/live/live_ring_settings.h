#pragma once
// The configuration values an item ring works with, read once when the ring
// is created.
#include <cstdint>

struct LiveRingSettings {
  uint32_t capacity = 1024;                  // rtmp_buffer_items
  int32_t decoder_initial_offset = 75;       // decoder_buffer_initial_offset
  int32_t dvr_initial_offset = 512;          // dvr_buffer_initial_offset
  bool enhanced_rtmp = true;                 // enhanced_rtmp_enabled
  bool steady_timestamps = false;            // kwiq_add_steady_timestamps

  // The values of the process configuration.
  static LiveRingSettings FromConfig();
};

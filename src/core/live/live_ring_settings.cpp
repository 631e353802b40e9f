#include "core/live/live_ring_settings.h"

#include "core/base/config.h"

LiveRingSettings LiveRingSettings::FromConfig() {
  const Config& config = GetConfig();
  LiveRingSettings settings;
  // The loader keeps rtmp_buffer_items within 500..20480.
  settings.capacity = config.GetRtmpBufferItems() > 0 ? static_cast<uint32_t>(config.GetRtmpBufferItems()) : 1;
  settings.decoder_initial_offset = config.GetDecoderBufferInitialOffset();
  settings.dvr_initial_offset = config.GetDvrBufferInitialOffset();
  settings.enhanced_rtmp = config.GetEnhancedRtmpEnabled();
  settings.steady_timestamps = config.GetKwiqAddSteadyTimestamps();
  return settings;
}

#include "core/live/live_ring_settings.h"

#include "core/base/config.h"

LiveRingSettings LiveRingSettings::FromConfig() {
  LiveRingSettings settings;
  // The live keys are not part of the configuration yet: the defaults hold.
  (void)GetConfig();
  return settings;
}

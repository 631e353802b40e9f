#pragma once
// The per-stream readings of the registry's ABR masters and lookups, taken
// from the live packager state of each rendition.
#include "core/live/abr_stream_readings.h"

// The one process-wide instance, installed into the registry's AbrSettings
// at start-up.
IAbrStreamReadings& GetLiveAbrStreamReadings();

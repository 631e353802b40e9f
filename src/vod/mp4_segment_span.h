#pragma once
// One fMP4 media segment of one MP4 track: which samples, from where in the
// sample tables, and how it is numbered and timed.
#include <cstdint>

#include "vod/mp4_sample_cursor.h"

struct Mp4SegmentSpan {
  uint64_t duration = 0;     // track timescale
  uint64_t size = 0;         // bytes of the samples
  uint32_t first_sample = 0;
  uint32_t sample_count = 0;
  uint64_t start_time = 0;   // track timescale: tfdt and sidx
  Mp4TableCursor cursor;     // before first_sample
  uint32_t number = 0;       // mfhd sequence number
};

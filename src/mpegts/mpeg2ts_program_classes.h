#pragma once
// Sorts the elementary streams of a reported program list into what a live
// stream can take: video, audio, subtitles, KLV metadata and SCTE-35 cues,
// with the default PID of each. The live stream manager and the test
// listeners share it.
#include <cstdint>
#include <set>
#include <vector>

#include "mpegts/mpeg2ts_transport_stream.h"

struct Mpeg2tsProgramClasses {
  uint16_t video_pid = 0;
  uint8_t video_type = 0;
  std::vector<uint16_t> video_pids;
  uint16_t audio_pid = 0;
  std::vector<uint16_t> audio_pids;
  uint16_t subtitle_pid = 0;
  uint16_t scte35_pid = 0;  // only with scte35_processing_enabled
  std::set<uint16_t> klv_pids;
};

// Visits the map in PID order, logging (debug) "strm pid=%d type=%d".
void ClassifyMpeg2tsPrograms(const Mpeg2tsTypeMap& types, Mpeg2tsProgramClasses& out);

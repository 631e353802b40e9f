#pragma once
// What a continuous Icecast response keeps for its advertisements: the
// schedule window, the breaks still to play, the rules request it waits
// for, the reader of the ad being played and the content it waits for.
// Made once per Icecast response; apart from the session's header so that
// its includers need no advertising or reader types.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/base_reader.h"
#include "core/seams/advertising_audio.h"

struct IcecastAdState {
  // advertising_url is set and the advertising subsystem is there.
  bool enabled = false;
  // Stream time (90 kHz) and UTC second up to which breaks are scheduled.
  uint64_t window_end = 0;
  int64_t wall_window_end = 0;
  // Ordered by start; the first is the next break.
  std::vector<AudioAdBreak> breaks;
  // A rules request the response waits for (or that just came back).
  std::shared_ptr<IAdvertisingRulesAnswer> rules;
  std::string app;  // the alias when the request named one
  std::string stream;
  std::unique_ptr<BaseReader> reader;
  std::string awaited_content;
  int64_t content_timer = -1;
  // The chunk taken before a content wait has not been sent yet: the
  // resumed pump starts with it instead of taking the next.
  bool keep_chunk = false;
  // The live audio's stream type (15 AAC in ADTS, 4 MPEG audio), which
  // the ad's audio must match.
  uint32_t stream_type = 0;
  // AAC samples without an ADTS header (from MP4 contents) get one made
  // from the content's audio configuration, into frame.
  bool have_aac_config = false;
  uint8_t aac_object_type = 0;
  uint8_t aac_sampling_index = 0;
  uint8_t aac_channels = 0;
  std::vector<uint8_t> frame;
};

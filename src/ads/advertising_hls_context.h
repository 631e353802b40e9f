#pragma once
// The advertising state of one viewer session's HLS streams, shared
// between the session registry and the HTTP sessions: who the viewer is
// for the rules, the breaks scheduled for it, and for each rendition
// ("app/stream") where its own chunk list stands. Every rendition and
// connection of the viewer shares it: it is read and written only under
// GetMutex().
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ads/advertising_remainder_requests.h"
#include "ads/advertising_rules_request.h"
#include "core/base/decimal_seconds.h"
#include "core/seams/advertising_sessions.h"
#include "formats/scte35.h"

class AdvertisingContent;
class AdvertisingPlaylist;

// One item of a chunk the viewer's list shows instead of the stored chunk:
// an ad segment or a remainder of the chunk.
struct HlsSessionSegment {
  std::string name;
  uint64_t iv = 0;
  bool counts_in_sequence = true;
  bool discontinuity_before = false;
  uint8_t repeat_level = 0;
  DecimalSeconds duration;
  std::string key_uri;
  SpliceCommandList commands;
};

// What the viewer's list shows for one stored chunk.
struct HlsSessionChunk {
  bool unprocessed = true;
  // Empty: the stored chunk is listed unchanged.
  std::vector<HlsSessionSegment> segments;
  bool discontinuity_before = false;
  bool discontinuity_after = false;
  SpliceCommandList commands;
};

// The content of a break and how to treat its errors.
struct HlsBreakBlock {
  std::string content_id;
  bool stop_on_error = false;
  int retry_count = 0;
  std::shared_ptr<AdvertisingContent> content;
  bool scte35 = false;
  std::shared_ptr<AdvertisingLoggerInfo> logger_info;
};

struct HlsScheduledBreak {
  uint64_t start = 0;  // seconds of the viewer's timeline
  HlsBreakBlock block;
};

// One rendition's advertiser: state 0 new viewer, 1 take the chunk's
// cue-outs, 2 content, 3 waiting for a trailing remainder, 4 content not in
// the playlist cache, 5 waiting for the playlist, 6 playlist ready, 7 place
// the break in the chunk, 8 waiting for a leading remainder, 9 list ad
// segments.
struct HlsSessionAdState {
  int state = 0;
  int previous_state = 0;
  uint64_t time_offset = 0;  // ms on the viewer's timeline of the current chunk's start
  uint64_t last_chunk_start = 0;
  HlsBreakBlock block;
  uint64_t break_start = 0;  // ms
  bool keep_start = false;
  std::shared_ptr<AdvertisingPlaylist> playlist;
  uint64_t segment_index = 0;
  uint64_t segments_listed = 0;
  uint8_t repeat_level = 0;
  DecimalSeconds segment_duration;
  uint64_t segment_remaining = 0;  // ms of the current ad segment not yet listed
  uint64_t segment_live_ms = 0;    // stream time the current ad segment starts at
  SpliceCommandList segment_commands;
  bool discontinuity_pending = false;
  uint64_t media_sequence = 0;
  uint64_t discontinuity_sequence = 0;
  uint64_t target_duration = 0;
  std::map<uint64_t, HlsSessionChunk> chunks;
  uint64_t taken_break_mark = 0;
  uint64_t last_sequence = 0;
  uint64_t remaining = 0;  // ms of the current chunk not yet covered
  AdvertisingRemainderResultPtr awaited_remainder;
  // Ad segment names listed and still in the window, with their content.
  std::map<std::string, std::shared_ptr<AdvertisingContent>> listed_segments;
  uint64_t first_sequence = 0;
  uint64_t previous_chunk_duration = 0;
  bool previous_chunk_discontinuity = false;
  AdvertisingRulesRequestPtr pending_rules;
  bool stop_after_segment = false;
  std::shared_ptr<SpliceCommand> pending_cue_out;
  SpliceCommandList collected_commands;
};

class AdvertisingHlsContext : public AdsHlsContext {
 public:
  // The preroll settings are read now: a context keeps what it started with.
  AdvertisingHlsContext(std::string app, std::string stream);

  int32_t GetPrerollChunkCount() const { return preroll_chunk_count_; }
  bool IsPrerollXStartEnabled() const { return preroll_x_start_enabled_; }

  // Under GetMutex().
  int32_t preroll_left = 0;
  uint64_t rules_horizon = 0;  // seconds of the viewer's timeline
  uint64_t epoch_second = 0;   // wall-clock second of the viewer's position
  std::vector<HlsScheduledBreak> scheduled;
  uint64_t last_break_start = 0;  // ms
  HlsBreakBlock last_break;
  bool start_flag = false;
  uint32_t view_count = 0;
  // By stream key.
  std::map<std::string, HlsSessionAdState> streams;

 private:
  const int32_t preroll_chunk_count_;
  const bool preroll_x_start_enabled_;
};

#pragma once
// SCTE-35 splice events on their way into the DASH segments of a stream:
// each waits until both the video and the audio segment reached it.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "formats/scte35.h"

struct DashSpliceEvent {
  std::shared_ptr<SpliceCommand> command;
  bool taken_by_video = false;
  bool taken_by_audio = false;
  // An immediate command's time, fixed by the first track that tests it.
  std::optional<Pts33> time;

  // A timed command is due once time_90khz reaches its splice time; an
  // immediate one at once for the first track, and from that track's time
  // on for the other.
  bool IsDue(uint64_t time_90khz);
};

using DashSpliceEventList = std::list<DashSpliceEvent>;

// Moves the events due at time_90khz that this track has not taken yet into
// out and marks them; an event both tracks took leaves the list.
void TakeDueDashEvents(DashSpliceEventList& pending, SpliceCommandList& out, uint64_t time_90khz, bool video);

// Gives each command a second time on a track's segment timeline (90 kHz)
// when that timeline's origin moves from current_origin to new_origin (track
// timescale): an immediate command the new origin, a timed one its splice
// time shifted by the move. A command that has a second time keeps it; a
// timed one that a backward move would put before 0 is dropped.
void RebaseSpliceTimes(SpliceCommandList& commands, uint64_t current_origin, uint64_t new_origin,
                       uint32_t timescale);

#include "mpegts/timestamp_overrun_processor.h"

#include <cstdlib>

void TimestampOverrunProcessor::Process(uint32_t track, int64_t& pts, int64_t& dts) {
  if (pts < 0) return;
  if (dts < 0) {
    pts = Extend(track, pts);
    return;
  }
  const int64_t extended = Extend(track, dts);
  // A PTS runs ahead of its DTS by the reorder delay: next to the wrap it
  // has wrapped while its DTS has not. Their distance counts modulo 2^33.
  int64_t offset = (pts - dts) % kWrap;
  if (offset < 0) offset += kWrap;
  if (offset >= kWrap / 2) offset -= kWrap;
  pts = extended + offset;
  dts = extended;
}

void TimestampOverrunProcessor::ResetAll() {
  for (TrackState& state : tracks_) state = TrackState();
  reference_ = -1;
}

int64_t TimestampOverrunProcessor::Restart(uint32_t track, int64_t t) {
  ResetAll();
  tracks_[track].valid = true;
  tracks_[track].last = static_cast<uint64_t>(t);
  return t;
}

int64_t TimestampOverrunProcessor::Extend(uint32_t track, int64_t t) {
  if (track >= tracks_.size()) {
    ResetAll();
    return t;
  }
  TrackState& state = tracks_[track];
  uint32_t wraps = state.wraps;
  if (state.valid) {
    const int64_t last = static_cast<int64_t>(state.last);
    bool jump = false;
    if (t >= last) {
      jump = t - last > kJump;
    } else if (kWrap - 1 - last <= kJump && last < t + kWrap && t - last + kWrap < kJump) {
      ++wraps;
    } else {
      jump = last - t > kJump;
    }
    if (jump) {
      if (reference_ < 0 || reference_ == static_cast<int>(track)) return Restart(track, t);
      state = TrackState();
      wraps = 0;
    }
  }
  const int64_t extended = t + int64_t{wraps} * kWrap;
  bool follows = reference_ < 0 || reference_ == static_cast<int>(track);
  const TrackState* reference = follows ? nullptr : &tracks_[reference_];
  int64_t reference_value = 0;
  if (reference) {
    reference_value = static_cast<int64_t>(reference->last) + int64_t{reference->wraps} * kWrap;
    follows = wraps >= reference->wraps || !reference->valid || std::llabs(extended - reference_value) <= kJump;
  }
  if (follows) {
    reference_ = static_cast<int>(track);
    state.wraps = wraps;
    state.last = static_cast<uint64_t>(t);
    state.valid = true;
    return extended;
  }
  const int64_t aligned = t + int64_t{reference->wraps} * kWrap;
  if (std::llabs(aligned - reference_value) <= kJump) {
    const uint32_t reference_wraps = reference->wraps;
    reference_ = static_cast<int>(track);
    state.wraps = reference_wraps;
    state.last = static_cast<uint64_t>(t);
    state.valid = true;
    return aligned;
  }
  return Restart(track, t);
}

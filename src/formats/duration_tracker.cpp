#include "formats/duration_tracker.h"

void DurationTracker::Reset(uint64_t decode_time, uint64_t presentation_time) {
  started_ = true;
  discontinuity_ = false;
  first_decode_time_ = decode_time;
  last_decode_time_ = decode_time;
  span_start_ = decode_time;
  last_presentation_time_ = presentation_time;
  min_presentation_time_ = presentation_time;
  max_presentation_time_ = presentation_time;
  total_ = 0;
}

void DurationTracker::Add(uint64_t decode_time, uint64_t presentation_time, uint64_t max_gap) {
  if (!started_) Reset(decode_time, presentation_time);
  if (presentation_time < first_decode_time_) discontinuity_ = true;
  last_presentation_time_ = presentation_time;
  if (decode_time >= last_decode_time_ && (max_gap == 0 || decode_time - last_decode_time_ <= max_gap)) {
    last_step_ = decode_time - last_decode_time_;
    if (presentation_time > max_presentation_time_) max_presentation_time_ = presentation_time;
    if (presentation_time < min_presentation_time_) min_presentation_time_ = presentation_time;
    last_decode_time_ = decode_time;
    return;
  }
  // The clock jumped: the span so far counts up to its last frame plus one
  // more step (that frame's own duration), and the new span starts here.
  discontinuity_ = true;
  if (last_decode_time_ > span_start_) total_ += last_decode_time_ - span_start_;
  total_ += last_step_;
  span_start_ = decode_time;
  min_presentation_time_ = presentation_time;
  max_presentation_time_ = presentation_time;
  last_decode_time_ = decode_time;
}

uint64_t DurationTracker::GetDuration() const {
  const uint64_t open = max_presentation_time_ - min_presentation_time_;
  return total_ + open;
}

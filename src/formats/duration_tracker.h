#pragma once
// The duration of a segment or part under construction, fed frame by frame
// with decode and presentation times in one timescale. Times run in spans:
// a backwards step, or a forward gap above the caller's limit, closes the
// running span and opens a new one, so a jump in the source's clock never
// counts as media time. Such a jump, or a presentation time before the
// first decode time, raises the discontinuity flag.
#include <cstdint>

class DurationTracker {
 public:
  // Starts over at (decode_time, presentation_time); the last step stays.
  void Reset(uint64_t decode_time, uint64_t presentation_time);
  // max_gap 0: no limit. Before the first Reset it resets at the frame.
  void Add(uint64_t decode_time, uint64_t presentation_time, uint64_t max_gap);
  // Closed spans plus the open span up to its largest presentation time.
  uint64_t GetDuration() const;

  bool IsStarted() const { return started_; }
  bool IsDiscontinuity() const { return discontinuity_; }
  uint64_t GetFirstDecodeTime() const { return first_decode_time_; }
  uint64_t GetLastDecodeTime() const { return last_decode_time_; }
  uint64_t GetLastPresentationTime() const { return last_presentation_time_; }
  // The difference between the last two decode times added in one span.
  uint64_t GetLastStep() const { return last_step_; }

 private:
  bool started_ = false;
  bool discontinuity_ = false;
  uint64_t first_decode_time_ = 0;
  uint64_t last_decode_time_ = 0;
  uint64_t span_start_ = 0;
  uint64_t last_presentation_time_ = 0;
  uint64_t min_presentation_time_ = 0;
  uint64_t max_presentation_time_ = 0;
  uint64_t last_step_ = 0;
  uint64_t total_ = 0;
};

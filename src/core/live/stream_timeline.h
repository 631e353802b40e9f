#pragma once
// Times with their timescale, and the per-client timeline that keeps a
// session's timestamps continuous across live and inserted content.
// A timescale of 0 (a stream that never said) counts as 1000, as the ring
// does; products are taken in 128 bits.
#include <cstdint>

// value x to / from, truncated; a result past 64 bits is UINT64_MAX.
uint64_t RescaleTime(uint64_t value, uint32_t to, uint32_t from);

struct RationalTime {
  uint64_t value = 0;
  uint32_t timescale = 1;

  RationalTime() = default;
  RationalTime(uint64_t v, uint32_t scale) : value(v), timescale(scale) {}

  uint64_t ValueIn(uint32_t target) const { return RescaleTime(value, target, timescale); }
  // In this time's timescale; a difference below 0 is 0.
  RationalTime operator-(const RationalTime& other) const;
  RationalTime operator+(const RationalTime& other) const;
  // Compared exactly, whatever the two timescales.
  bool operator<(const RationalTime& other) const;
};

class StreamTimeline {
 public:
  // Moves the timeline on by how far time went forward since the last call
  // (in 90 kHz); a step backwards moves only the reference.
  void Advance(uint64_t time, uint32_t timescale);
  // Where time falls on the timeline, in 90 kHz: the offset minus how far it
  // lies behind the last time, or the offset itself when that is more than
  // 30 seconds or would fall before the timeline's start.
  uint64_t ToTimeline(uint64_t time, uint32_t timescale) const;

  bool Started() const { return started_; }
  uint64_t Offset() const { return offset_; }
  uint64_t Last() const { return last_; }

 private:
  bool started_ = false;
  uint64_t offset_ = 0;
  uint64_t last_ = 0;
};

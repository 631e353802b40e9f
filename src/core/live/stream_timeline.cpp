#include "core/live/stream_timeline.h"

#include <limits>

namespace {

constexpr uint32_t kDefaultTimescale = 1000;
constexpr uint32_t k90kHz = 90000;
// A time further behind than this restarts at the timeline's end.
constexpr uint64_t kBehindLimit90k = 30 * 90000;

uint32_t Scale(uint32_t timescale) { return timescale == 0 ? kDefaultTimescale : timescale; }

uint64_t To90k(uint64_t time, uint32_t timescale) {
  return Scale(timescale) == k90kHz ? time : RescaleTime(time, k90kHz, timescale);
}

}  // namespace

uint64_t RescaleTime(uint64_t value, uint32_t to, uint32_t from) {
  to = Scale(to);
  from = Scale(from);
  if (to == from) return value;
  const unsigned __int128 result = static_cast<unsigned __int128>(value) * to / from;
  return result > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(result);
}

RationalTime RationalTime::operator-(const RationalTime& other) const {
  const uint64_t subtrahend = other.ValueIn(timescale);
  return RationalTime(value > subtrahend ? value - subtrahend : 0, timescale);
}

RationalTime RationalTime::operator+(const RationalTime& other) const {
  const uint64_t addend = other.ValueIn(timescale);
  const uint64_t sum = value + addend;
  return RationalTime(sum < value ? std::numeric_limits<uint64_t>::max() : sum, timescale);
}

bool RationalTime::operator<(const RationalTime& other) const {
  return static_cast<unsigned __int128>(value) * Scale(other.timescale) <
         static_cast<unsigned __int128>(other.value) * Scale(timescale);
}

void StreamTimeline::Advance(uint64_t time, uint32_t timescale) {
  const uint64_t t = To90k(time, timescale);
  if (!started_) {
    started_ = true;
    last_ = t;
    return;
  }
  if (t > last_) offset_ += t - last_;
  last_ = t;
}

uint64_t StreamTimeline::ToTimeline(uint64_t time, uint32_t timescale) const {
  const uint64_t t = To90k(time, timescale);
  if (t >= last_) return offset_ + (t - last_);
  const uint64_t behind = last_ - t;
  if (behind > kBehindLimit90k || behind > offset_) return offset_;
  return offset_ - behind;
}

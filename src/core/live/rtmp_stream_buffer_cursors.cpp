// The read side of the item ring: cursor moves and start positions.
#include <algorithm>

#include "core/live/rtmp_stream_buffer.h"

int RtmpStreamBuffer::NextChecked(int64_t& position, RtmpBufferItemPtr& item) const {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t counter = static_cast<int64_t>(write_counter_.load(std::memory_order_relaxed));
  const int64_t next = position + 1;
  if (next >= counter) return kRingNothingNew;
  const int64_t oldest = counter > capacity_ ? counter - capacity_ : 0;
  if (next < oldest) return kRingOverrun;
  position = next;
  item = SlotLocked(next);
  return kRingItem;
}

int RtmpStreamBuffer::Next(int64_t& position, RtmpBufferItemPtr& item, int32_t lag) const {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t counter = static_cast<int64_t>(write_counter_.load(std::memory_order_relaxed));
  if (counter == 0 || position + 1 >= counter) return kRingNothingNew;
  // A lag of a whole ring or more would start on an overwritten slot (and
  // the next NextChecked would overrun, forever for a reader that restarts
  // at -1): start just after the oldest item still present instead.
  int64_t back = std::clamp<int64_t>(lag, 0, int64_t{capacity_} - 1);
  int64_t next;
  if (back == 0) {
    next = counter - 1;
  } else if (counter >= back) {
    const int64_t start = counter - back;
    next = position < start ? start : position + 1;
  } else {
    next = position < 0 ? 0 : position + 1;
  }
  position = next;
  item = SlotLocked(next);
  return kRingItem;
}

int RtmpStreamBuffer::NextForDecoder(int64_t& position, RtmpBufferItemPtr& item) const {
  return Next(position, item, settings_.decoder_initial_offset);
}

int RtmpStreamBuffer::NextForDvr(int64_t& position, RtmpBufferItemPtr& item) const {
  return Next(position, item, settings_.dvr_initial_offset);
}

int RtmpStreamBuffer::GetLast(int64_t& position, RtmpBufferItemPtr& item) const {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t counter = static_cast<int64_t>(write_counter_.load(std::memory_order_relaxed));
  if (counter == 0) return kRingNothingNew;
  position = counter - 1;
  item = SlotLocked(position);
  return kRingItem;
}

bool RtmpStreamBuffer::BeginStartSearchLocked(int64_t floor, StartSearch& search) const {
  const int64_t counter = static_cast<int64_t>(write_counter_.load(std::memory_order_relaxed));
  if (counter == 0) return false;
  search.newest = counter - 1;
  // A new reader never starts more than half a ring back, nor before the
  // caller's floor.
  search.low = std::max<int64_t>(std::max<int64_t>(search.newest - capacity_ / 2, 0), floor);
  search.timed = -1;
  search.newest_ms = 0;
  // Untimed items (configuration, data, MPEG-2 video) carry a 0 ms stamp.
  for (int64_t i = search.newest; i >= search.low; --i) {
    const uint32_t ms = SlotLocked(i)->GetTimestampMs();
    if (ms != 0) {
      search.timed = i;
      search.newest_ms = ms;
      break;
    }
  }
  return true;
}

int RtmpStreamBuffer::FindStart(int64_t& position, RtmpBufferItemPtr& item, uint32_t min_age_ms,
                                int64_t floor) const {
  std::lock_guard<std::mutex> guard(lock_);
  StartSearch search;
  if (!BeginStartSearchLocked(floor, search)) return kRingNothingNew;
  int64_t start = search.newest;
  if (search.timed >= 0) {
    int64_t remembered = -1;
    int64_t i = search.timed - 1;
    for (; i >= search.low; --i) {
      const RtmpBufferItem& candidate = *SlotLocked(i);
      if (candidate.GetType() == RtmpBufferItemType::Metadata) {
        // Never start before the stream's metadata.
        start = std::min(i + 1, search.newest);
        break;
      }
      const uint32_t t = candidate.GetTimestampMs();
      if (t == 0 || t >= search.newest_ms) continue;
      if (search.newest_ms - t >= min_age_ms) {
        start = i;
        break;
      }
      remembered = i;
    }
    if (i < search.low && remembered >= 0) start = remembered;
  }
  position = start;
  item = SlotLocked(start);
  return kRingItem;
}

int RtmpStreamBuffer::FindVideoStart(int64_t& position, RtmpBufferItemPtr& item, uint32_t min_age_ms,
                                     int64_t floor, uint32_t max_age_ms) const {
  std::lock_guard<std::mutex> guard(lock_);
  StartSearch search;
  if (!BeginStartSearchLocked(floor, search)) return kRingNothingNew;
  int64_t start = search.newest;
  for (int64_t i = search.timed; i >= 0 && i >= search.low; --i) {
    const RtmpBufferItem& candidate = *SlotLocked(i);
    const RtmpBufferItemType type = candidate.GetType();
    if (type == RtmpBufferItemType::Metadata) break;
    if (type != RtmpBufferItemType::AvcKeyFrame && type != RtmpBufferItemType::AvcInterFrame) continue;
    const uint32_t t = candidate.GetTimestampMs();
    if (t == 0 || t >= search.newest_ms) continue;
    if (search.newest_ms - t >= max_age_ms) break;
    if (type == RtmpBufferItemType::AvcKeyFrame && search.newest_ms - t >= min_age_ms) {
      start = i;
      break;
    }
  }
  position = start;
  item = SlotLocked(start);
  return kRingItem;
}

#include "core/live/interleaved_message_queue.h"

#include <cstring>

namespace {

constexpr uint64_t kDefaultMaxItems = 100;

// value x to / from, without overflowing on the way.
uint64_t Rescale(uint64_t value, uint64_t to, uint64_t from) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(value) * to / from);
}

uint64_t To90k(uint64_t value, uint32_t timescale) {
  if (timescale == 90000) return value;
  if (timescale == 1000) return value * 90;
  return Rescale(value, 90000, timescale);
}

}  // namespace

void InterleavedMessage::CopyData() {
  if (owned_ || data_ == nullptr || size_ == 0) return;
  owned_.reset(new uint8_t[size_]);
  std::memcpy(owned_.get(), data_, size_);
  data_ = owned_.get();
}

InterleavedMessageQueue::InterleavedMessageQueue(IInterleavedMessageStream* sink) : sink_(sink) {}

void InterleavedMessageQueue::Configure(uint64_t max_items, uint64_t min_delay_ms, uint64_t max_delay_ms,
                                        int32_t kind, uint32_t timescale) {
  // A queue of no items would have to release a head it does not have.
  max_items_ = max_items < 1 ? kDefaultMaxItems : max_items;
  kind_ = kind;
  timescale_ = timescale == 0 ? 1000 : timescale;
  if (timescale_ == 1000) {
    min_delay_ = min_delay_ms;
    max_delay_ = max_delay_ms;
  } else if (timescale_ == 90000) {
    min_delay_ = min_delay_ms * 90;
    max_delay_ = max_delay_ms * 90;
  } else {
    min_delay_ = Rescale(min_delay_ms, timescale_, 1000);
    max_delay_ = Rescale(max_delay_ms, timescale_, 1000);
  }
}

bool InterleavedMessageQueue::PopFront() {
  if (messages_.empty()) return true;
  InterleavedMessagePtr message = std::move(messages_.front());
  messages_.pop_front();
  if (!messages_.empty()) {
    head_time_ = messages_.front()->timestamp;
    head_composition_ = messages_.front()->composition_offset;
  }
  return sink_->OnInterleavedMessage(kind_, message);
}

bool InterleavedMessageQueue::FlushAll() {
  // Each frame leaves the queue as it is handed over: after a refusal the
  // frames already delivered are not delivered again.
  while (!messages_.empty()) {
    if (!PopFront()) return false;
  }
  return true;
}

bool InterleavedMessageQueue::Reset() {
  if (!FlushAll()) return false;
  head_time_ = 0;
  last_time_ = 0;
  head_composition_ = 0;
  started_ = false;
  return true;
}

uint64_t InterleavedMessageQueue::HeadTime90k() const {
  return To90k(head_time_ + head_composition_, timescale_);
}

bool InterleavedMessageQueue::IsEarlierThan(const InterleavedMessageQueue& other) const {
  if (timescale_ == other.timescale_) {
    return head_time_ + head_composition_ < other.head_time_ + other.head_composition_;
  }
  return HeadTime90k() < other.HeadTime90k();
}

bool InterleavedMessageQueue::ReleaseAgainst(InterleavedMessageQueue& queue,
                                             const InterleavedMessageQueue& reference) {
  uint64_t base = reference.head_time_;
  if (reference.timescale_ != queue.timescale_) base = Rescale(base, queue.timescale_, reference.timescale_);
  while (!queue.messages_.empty()) {
    const uint64_t head = queue.head_time_;
    const uint64_t distance = head > base ? head - base : base - head;
    // Held while between the min and the max delay away from the other
    // track; released when closer, or when so far off that the other track
    // counts as late or absent.
    if ((queue.min_delay_ == 0 || distance > queue.min_delay_) && distance < queue.max_delay_) break;
    if (!queue.PopFront()) return false;
  }
  return true;
}

bool InterleavedMessageQueue::Push(const InterleavedMessagePtr& message, InterleavedMessageQueue& other) {
  if (messages_.size() >= max_items_ && !PopFront()) return false;

  if (started_ && message->timestamp < last_time_) {
    // The track went back in time: nothing queued can be compared with the
    // new frames any more.
    if (!FlushAll() || !other.Reset()) return false;
    head_time_ = last_time_ = message->timestamp;
    head_composition_ = message->composition_offset;
    messages_.push_back(message);
  } else {
    if (!started_ || messages_.empty()) {
      head_time_ = message->timestamp;
      head_composition_ = message->composition_offset;
    }
    last_time_ = message->timestamp;
    messages_.push_back(message);
    started_ = true;
  }

  const bool released = other.started_ ? Interleave(other) : true;
  // A frame still held (the newest is at the back, so it is held whenever
  // the queue is not empty) may not keep pointing at the caller's bytes,
  // whether or not the sink refused a frame on the way.
  if (!messages_.empty()) message->CopyData();
  return released;
}

bool InterleavedMessageQueue::Interleave(InterleavedMessageQueue& other) {
  while (!messages_.empty() && !other.messages_.empty()) {
    // Ties go to the other queue.
    if (!(IsEarlierThan(other) ? PopFront() : other.PopFront())) return false;
  }
  if (other.messages_.empty()) return ReleaseAgainst(*this, other);
  return ReleaseAgainst(other, *this);
}

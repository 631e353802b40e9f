#include "playlists/server_playlist_live_queue.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int64_t kMsNs = 1000000;

bool IsAacHeader(RtmpBufferItemType type) { return type == RtmpBufferItemType::AacSequenceHeader; }
bool IsAudioFrame(RtmpBufferItemType type) { return type == RtmpBufferItemType::AudioFrame; }

bool IsFrame(RtmpBufferItemType type) { return IsAudioFrame(type) || IsLiveQueueVideoFrame(type); }
bool IsHeader(RtmpBufferItemType type) { return IsAacHeader(type) || IsLiveQueueVideoHeader(type); }

int64_t Ms(const RtmpBufferItemPtr& item) { return static_cast<int64_t>(item->GetTimestampMs64()); }

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Emits a held header unless its bytes equal the last one emitted.
void EmitHeld(RtmpBufferItemPtr& held, std::vector<uint8_t>& last, ServerPlaylistLiveQueue::Output& out) {
  if (!held) return;
  const uint8_t* bytes = held->GetData();
  const uint32_t size = held->GetSize();
  if (size > held->GetHeaderSize() &&
      (last.size() != size || std::memcmp(last.data(), bytes, size) != 0)) {
    last.assign(bytes, bytes + size);
    out.push_back({std::move(held), 0});
  }
  held.reset();
}

}  // namespace

bool IsLiveQueueVideoHeader(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcSequenceHeader || type == RtmpBufferItemType::HevcSequenceHeader ||
         type == RtmpBufferItemType::Av1SequenceHeader;
}

bool IsLiveQueueVideoFrame(RtmpBufferItemType type) {
  switch (type) {
    case RtmpBufferItemType::AvcKeyFrame:
    case RtmpBufferItemType::AvcInterFrame:
    case RtmpBufferItemType::HevcKeyFrame:
    case RtmpBufferItemType::HevcInterFrame:
    case RtmpBufferItemType::Av1KeyFrame:
    case RtmpBufferItemType::Av1InterFrame:
      return true;
    default:
      return false;
  }
}

bool IsLiveQueueVideoKeyFrame(RtmpBufferItemType type) {
  return type == RtmpBufferItemType::AvcKeyFrame || type == RtmpBufferItemType::HevcKeyFrame ||
         type == RtmpBufferItemType::Av1KeyFrame;
}

// ---- LiveQueueItemList ----

RtmpBufferItemPtr LiveQueueItemList::PopFront() {
  RtmpBufferItemPtr item = std::move(slots_[head_]);
  head_ = (head_ + 1) & (slots_.size() - 1);
  --size_;
  return item;
}

void LiveQueueItemList::PushBack(const RtmpBufferItemPtr& item) {
  if (size_ == slots_.size()) {
    std::vector<RtmpBufferItemPtr> grown(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) & (slots_.size() - 1)] = item;
  ++size_;
}

void LiveQueueItemList::Clear() {
  while (size_ > 0) PopFront();
  head_ = 0;
}

// ---- ServerPlaylistLiveQueue ----

namespace {

class DefaultServerPlaylistLiveQueueTimeSource final : public ServerPlaylistLiveQueueTimeSourceInterface {
 public:
  // The coarse monotonic clock: its few milliseconds of resolution are
  // plenty for stalls of a second and waits of Skip's timeout, and it is
  // read for every item.
  int64_t Update() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    now_ = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return now_;
  }
  int64_t Now() const override { return now_; }

 private:
  int64_t now_ = 0;
};

}  // namespace

ServerPlaylistLiveQueue::ServerPlaylistLiveQueue(
    std::unique_ptr<ServerPlaylistLiveQueueTimeSourceInterface> time_source)
    : time_source_(std::move(time_source)) {}

ServerPlaylistLiveQueue::~ServerPlaylistLiveQueue() = default;

void ServerPlaylistLiveQueue::init(bool audio_exists_hint, bool video_exists_hint, const ItemsAndTimeout& skip) {
  if (!time_source_) time_source_ = std::make_unique<DefaultServerPlaylistLiveQueueTimeSource>();
  audio_exists_hint_ = audio_exists_hint;
  video_exists_hint_ = video_exists_hint;
  skip_ = skip;
  skip_.items = std::min(skip_.items, kMaxSkipItems);
  SetState(audio_exists_hint && video_exists_hint ? kBothExpected : kUndecided);
}

size_t ServerPlaylistLiveQueue::HeldItemCount() const {
  size_t count = pending_audio_.items.size() + pending_video_.items.size();
  for (const Lane& lane : lanes_) count += lane.audioItems.size() + lane.videoItems.size();
  return count;
}

void ServerPlaylistLiveQueue::SetState(int32_t state) {
  previous_state_ = state_;
  state_ = state;
}

bool ServerPlaylistLiveQueue::Stalled() const {
  return last_media_time_ != 0 && now_ - last_media_time_ >= kStallNs;
}

void ServerPlaylistLiveQueue::Push(const RtmpBufferItemPtr& item, Output& out) {
  out.clear();
  if (!time_source_) time_source_ = std::make_unique<DefaultServerPlaylistLiveQueueTimeSource>();
  now_ = time_source_->Update();
  if (!item) return;
  const RtmpBufferItemType type = item->GetType();
  if (!IsFrame(type) && !IsHeader(type)) return;
  Handle(item, state_, out);
  if (IsFrame(type)) last_media_time_ = now_;
}

void ServerPlaylistLiveQueue::Flush(Output& out) {
  out.clear();
  if (!pending_video_.items.empty()) {
    EmitPendingSingleTrack(pending_video_, out);
  } else if (!pending_audio_.items.empty()) {
    EmitPendingSingleTrack(pending_audio_, out);
  }
  pending_video_.items.Clear();
  pending_video_.since = 0;
  pending_audio_.items.Clear();
  pending_audio_.since = 0;
  Lane& a = lanes_[0];
  Lane& b = lanes_[1];
  const bool a_first = !b.active || (a.active && a.order < b.order);
  FlushLane(a_first ? a : b, out);
  FlushLane(a_first ? b : a, out);
  ResetLane(a);
  ResetLane(b);
  Reset();
}

void ServerPlaylistLiveQueue::Reset() {
  state_ = audio_exists_hint_ && video_exists_hint_ ? kBothExpected : kUndecided;
  previous_state_ = kUndecided;
  last_media_time_ = 0;
  held_audio_header_.reset();
  held_video_header_.reset();
  last_audio_header_.clear();
  last_video_header_.clear();
  audio_timeline_ = TrackTimeline{};
  video_timeline_ = TrackTimeline{};
}

void ServerPlaylistLiveQueue::ResetAndRedo(const RtmpBufferItemPtr& item, Output& out) {
  Reset();
  Handle(item, state_ == kBothExpected ? kBothExpected : kUndecided, out);
}

void ServerPlaylistLiveQueue::Hold(const RtmpBufferItemPtr& item) {
  if (IsAacHeader(item->GetType())) {
    held_audio_header_ = item;
  } else {
    held_video_header_ = item;
  }
}

void ServerPlaylistLiveQueue::EmitHeldAudioHeader(Output& out) {
  if (held_audio_header_ && !IsAacHeader(held_audio_header_->GetType())) {
    held_audio_header_.reset();
    return;
  }
  EmitHeld(held_audio_header_, last_audio_header_, out);
}

void ServerPlaylistLiveQueue::EmitHeldVideoHeader(Output& out) {
  if (held_video_header_ && !IsLiveQueueVideoHeader(held_video_header_->GetType())) {
    held_video_header_.reset();
    return;
  }
  EmitHeld(held_video_header_, last_video_header_, out);
}

uint64_t ServerPlaylistLiveQueue::Continue(TrackTimeline& timeline, int64_t t) {
  if (!timeline.valid || Distance(t, timeline.last) > kMaxContinuousStepMs) {
    timeline.epoch = epoch_counter_++;
    timeline.valid = true;
  }
  timeline.last = t;
  return timeline.epoch;
}

void ServerPlaylistLiveQueue::SingleTrackOutput(const RtmpBufferItemPtr& item, Output& out) {
  const bool audio = IsAudioFrame(item->GetType());
  if (audio) {
    EmitHeldAudioHeader(out);
  } else {
    EmitHeldVideoHeader(out);
  }
  const uint64_t epoch = Continue(audio ? audio_timeline_ : video_timeline_, Ms(item));
  out.push_back({item, epoch});
}

bool ServerPlaylistLiveQueue::PendingAdd(PendingList& list, const RtmpBufferItemPtr& item) {
  const int64_t now = now_;
  if (list.items.empty()) list.since = now;
  list.items.PushBack(item);
  return static_cast<int64_t>(list.items.size()) >= skip_.items || now - list.since >= skip_.timeout * kMsNs;
}

void ServerPlaylistLiveQueue::EmitPendingSingleTrack(PendingList& list, Output& out) {
  while (!list.items.empty()) {
    RtmpBufferItemPtr item = list.items.PopFront();
    if (IsHeader(item->GetType())) {
      Hold(item);
    } else {
      SingleTrackOutput(item, out);
    }
  }
  list.since = 0;
}

void ServerPlaylistLiveQueue::Handle(const RtmpBufferItemPtr& item, int32_t state, Output& out) {
  const RtmpBufferItemType type = item->GetType();
  const bool header = IsHeader(type);
  const bool video = IsLiveQueueVideoFrame(type);
  switch (state) {
    case kUndecided:
      if (header) {
        Hold(item);
      } else if (video) {
        SetState(audio_exists_hint_ ? kBothExpected : kVideoOnly);
        Handle(item, state_, out);
      } else {
        SetState(video_exists_hint_ ? kBothExpected : kAudioOnly);
        Handle(item, state_, out);
      }
      return;
    case kAudioOnly:
    case kVideoOnly: {
      if (Stalled()) {
        ResetAndRedo(item, out);
        return;
      }
      if (header) {
        Hold(item);
        return;
      }
      // A frame of the other track brings both tracks together.
      if (video == (state == kAudioOnly)) {
        Handle(item, kBothExpected, out);
      } else {
        SingleTrackOutput(item, out);
      }
      return;
    }
    case kBothExpected:
      if (header) {
        Hold(item);
      } else if (video) {
        SetState(audio_timeline_.valid ? kInterleaving : kVideoWaitsForAudio);
        Handle(item, state_, out);
      } else {
        SetState(video_timeline_.valid ? kInterleaving : kAudioWaitsForVideo);
        Handle(item, state_, out);
      }
      return;
    case kAudioWaitsForVideo:
      if (Stalled()) {
        Output& flushed = scratch_;
        Flush(flushed);
        out.insert(out.end(), flushed.begin(), flushed.end());
        flushed.clear();
        ResetAndRedo(item, out);
        return;
      }
      if (IsLiveQueueVideoHeader(type)) {
        Hold(item);
      } else if (video) {
        SetState(kInterleaving);
        Handle(item, state_, out);
      } else if (PendingAdd(pending_audio_, item)) {
        EmitPendingSingleTrack(pending_audio_, out);
        SetState(kAudioOnly);
      }
      return;
    case kVideoWaitsForAudio:
      if (Stalled()) {
        Output& flushed = scratch_;
        Flush(flushed);
        out.insert(out.end(), flushed.begin(), flushed.end());
        flushed.clear();
        ResetAndRedo(item, out);
        return;
      }
      if (IsAacHeader(type)) {
        Hold(item);
      } else if (IsAudioFrame(type)) {
        SetState(kInterleaving);
        Handle(item, state_, out);
      } else if (PendingAdd(pending_video_, item)) {
        EmitPendingSingleTrack(pending_video_, out);
        SetState(kVideoOnly);
      }
      return;
    case kInterleaving: {
      if (Stalled()) {
        Output& flushed = scratch_;
        Flush(flushed);
        out.insert(out.end(), flushed.begin(), flushed.end());
        flushed.clear();
        ResetAndRedo(item, out);
        return;
      }
      if (held_audio_header_ || held_video_header_) {
        Output& headers = scratch_;
        headers.clear();
        EmitHeldAudioHeader(headers);
        EmitHeldVideoHeader(headers);
        for (LiveQueueOutputItem& header : headers) Interleave(header.item, out);
        headers.clear();
      }
      if (previous_state_ == kVideoWaitsForAudio || previous_state_ == kAudioWaitsForVideo) {
        PendingList& pending = previous_state_ == kVideoWaitsForAudio ? pending_video_ : pending_audio_;
        while (!pending.items.empty()) {
          RtmpBufferItemPtr held = pending.items.PopFront();
          if (state_ == kInterleaving) {
            Interleave(held, out);
          } else {
            Handle(held, state_, out);
          }
        }
        pending_video_.items.Clear();
        pending_video_.since = 0;
        pending_audio_.items.Clear();
        pending_audio_.since = 0;
        audio_timeline_.valid = false;
        video_timeline_.valid = false;
      }
      previous_state_ = kUndecided;
      // A lane that gave up on interleaving leaves the queue in a single
      // track state: the item is then handled there.
      if (state_ != kInterleaving) {
        Handle(item, state_, out);
        return;
      }
      Interleave(item, out);
      return;
    }
    default:
      return;
  }
}

// ---- Lanes ----

bool ServerPlaylistLiveQueue::Accepts(const Lane& lane, int64_t t) const {
  return lane.active && (!lane.hasItems || Distance(t, lane.lastTs) <= kMaxContinuousStepMs);
}

void ServerPlaylistLiveQueue::ResetLane(Lane& lane) {
  lane.active = false;
  lane.order = 0;
  lane.epoch = 0;
  lane.videoSeen = lane.audioSeen = lane.emitting = false;
  lane.lastTs = 0;
  lane.hasItems = false;
  lane.videoItems.Clear();
  lane.videoHeadTs = 0;
  lane.audioItems.Clear();
  lane.audioHeadTs = 0;
  lane.audioRun = lane.videoRun = 0;
  lane.lastAudioPut = lane.lastVideoPut = 0;
}

void ServerPlaylistLiveQueue::Activate(Lane& lane) {
  ResetLane(lane);
  lane.order = lane_counter_++;
  lane.epoch = epoch_counter_++;
  lane.active = true;
  lane.lastAudioPut = lane.lastVideoPut = now_;
}

void ServerPlaylistLiveQueue::PutIntoLane(Lane& lane, const RtmpBufferItemPtr& item, RtmpBufferItemType type,
                                          int64_t t, Output& out) {
  if (IsHeader(type)) {
    (IsAacHeader(type) ? lane.audioItems : lane.videoItems).PushBack(item);
    return;
  }
  if (IsAudioFrame(type)) {
    lane.audioSeen = true;
    ++lane.audioRun;
    lane.videoRun = 0;
    lane.lastAudioPut = now_;
    lane.audioItems.PushBack(item);
    if (lane.audioItems.size() == 1 && lane.audioHeadTs < t) lane.audioHeadTs = t;
  } else {
    lane.videoSeen = true;
    ++lane.videoRun;
    lane.audioRun = 0;
    lane.lastVideoPut = now_;
    lane.videoItems.PushBack(item);
    if (lane.videoItems.size() == 1 && lane.videoHeadTs < t) lane.videoHeadTs = t;
  }
  lane.hasItems = true;
  lane.lastTs = t;
  if (lane.emitting) DrainLane(lane, out);
}

void ServerPlaylistLiveQueue::DrainLane(Lane& lane, Output& out) {
  if (!lane.emitting) return;
  for (bool moved = true; moved;) {
    moved = false;
    while (!lane.audioItems.empty() && lane.videoHeadTs >= lane.audioHeadTs) {
      out.push_back({lane.audioItems.PopFront(), lane.epoch});
      if (!lane.audioItems.empty()) lane.audioHeadTs = std::max(lane.audioHeadTs, Ms(lane.audioItems.front()));
      moved = true;
    }
    while (!lane.videoItems.empty() && lane.audioHeadTs >= lane.videoHeadTs) {
      out.push_back({lane.videoItems.PopFront(), lane.epoch});
      if (!lane.videoItems.empty()) lane.videoHeadTs = std::max(lane.videoHeadTs, Ms(lane.videoItems.front()));
      moved = true;
    }
  }
}

void ServerPlaylistLiveQueue::EmitAll(Lane& lane, LiveQueueItemList& list, Output& out) {
  while (!list.empty()) out.push_back({list.PopFront(), lane.epoch});
}

void ServerPlaylistLiveQueue::FlushLane(Lane& lane, Output& out) {
  if (!lane.active || !lane.emitting) return;
  DrainLane(lane, out);
  if (!lane.audioItems.empty()) {
    EmitAll(lane, lane.audioItems, out);
  } else {
    EmitAll(lane, lane.videoItems, out);
  }
}

void ServerPlaylistLiveQueue::Interleave(const RtmpBufferItemPtr& item, Output& out) {
  Lane& a = lanes_[0];
  Lane& b = lanes_[1];
  const RtmpBufferItemType type = item->GetType();
  Lane* target = nullptr;
  if (IsHeader(type)) {
    if (a.active && b.active) {
      Lane& newer = a.order > b.order ? a : b;
      Lane& older = a.order > b.order ? b : a;
      const bool seen = IsAacHeader(type) ? newer.audioSeen : newer.videoSeen;
      target = seen ? &newer : &older;
    } else if (a.active) {
      target = &a;
    } else if (b.active) {
      target = &b;
    } else {
      Activate(a);
      a.emitting = true;
      target = &a;
    }
    PutIntoLane(*target, item, type, 0, out);
    CheckOneTrackLane(*target, out);
    return;
  }
  const int64_t t = Ms(item);
  if (a.active) {
    const bool a_older = !b.active || a.order < b.order;
    if (a_older && Accepts(a, t)) {
      target = &a;
    } else if (!b.active) {
      Activate(b);
      target = &b;
    } else if (Accepts(b, t)) {
      target = &b;
    } else if (!a_older && Accepts(a, t)) {
      target = &a;
    } else {
      // Neither run continues here: the older one goes out and starts over
      // with this item as the newer run.
      Lane& older = a_older ? a : b;
      Lane& other = a_older ? b : a;
      FlushLane(older, out);
      Activate(older);
      other.emitting = true;
      target = &older;
    }
  } else if (b.active) {
    if (Accepts(b, t)) {
      target = &b;
    } else {
      Activate(a);
      target = &a;
    }
  } else {
    Activate(a);
    a.emitting = true;
    target = &a;
  }
  const bool was_emitting = target->emitting;
  PutIntoLane(*target, item, type, t, out);
  if (a.active && b.active) {
    Lane& newer = a.order > b.order ? a : b;
    Lane& older = a.order > b.order ? b : a;
    if (newer.audioSeen && newer.videoSeen) {
      FlushLane(older, out);
      ResetLane(older);
      newer.emitting = true;
    }
  }
  const bool a_first = !b.active || (a.active && a.order < b.order);
  Lane& first = a_first ? a : b;
  Lane& second = a_first ? b : a;
  // The target was drained as the item went in, unless it has only now
  // become the emitting lane.
  if (first.active && (&first != target || !was_emitting)) DrainLane(first, out);
  if (second.active && (&second != target || !was_emitting)) DrainLane(second, out);
  if (first.active && CheckOneTrackLane(first, out)) return;
  if (second.active) CheckOneTrackLane(second, out);
}

bool ServerPlaylistLiveQueue::CheckOneTrackLane(Lane& lane, Output& out) {
  if (!lane.active) return false;
  const int64_t now = now_;
  const size_t held = lane.audioItems.size() + lane.videoItems.size();
  const bool holds_audio = lane.emitting ? !lane.audioItems.empty() && lane.videoItems.empty()
                                         : lane.audioSeen && !lane.videoSeen;
  const bool holds_video = lane.emitting ? !lane.videoItems.empty() && lane.audioItems.empty()
                                         : lane.videoSeen && !lane.audioSeen;
  const int64_t timeout = skip_.timeout * kMsNs;
  bool over = static_cast<int64_t>(held) >= 2 * std::max<int64_t>(skip_.items, 1);
  if (holds_audio) over = over || lane.audioRun >= skip_.items || now - lane.lastVideoPut >= timeout;
  if (holds_video) over = over || lane.videoRun >= skip_.items || now - lane.lastAudioPut >= timeout;
  if (!over) return false;
  // The other track stopped (or never came to this run): waiting for it
  // would hold the ring's items without end. What is held goes out as the
  // one track, and the queue carries on with that track alone until the
  // other one returns.
  const bool audio = holds_audio || (!holds_video && lane.audioItems.size() >= lane.videoItems.size());
  Lane& a = lanes_[0];
  Lane& b = lanes_[1];
  const bool a_first = !b.active || (a.active && a.order < b.order);
  TrackTimeline& timeline = audio ? audio_timeline_ : video_timeline_;
  timeline = TrackTimeline{};
  for (Lane* each : {a_first ? &a : &b, a_first ? &b : &a}) {
    if (!each->active) continue;
    DrainLane(*each, out);
    EmitAll(*each, each->audioItems, out);
    EmitAll(*each, each->videoItems, out);
    if (audio ? each->audioSeen : each->videoSeen) {
      timeline.epoch = each->epoch;
      timeline.last = each->lastTs;
      timeline.valid = true;
    }
  }
  (audio ? video_timeline_ : audio_timeline_) = TrackTimeline{};
  ResetLane(a);
  ResetLane(b);
  SetState(audio ? kAudioOnly : kVideoOnly);
  return true;
}

// ---- LiveEpochMapper ----

namespace {

// A new epoch starting this close to the end of the previous one continues
// the same source timeline (200 ms, the longest frame interval counted).
constexpr uint64_t kEpochSplitTicks = 200 * 90;

}  // namespace

void LiveEpochMapper::Close(uint64_t& position) {
  if (epoch_ == kNoEpoch) return;
  position += epochMaxEnd_ - epochStart_;
  epoch_ = kNoEpoch;
}

void LiveEpochMapper::Map(uint64_t epoch, bool audio, uint64_t ts, uint64_t pts, uint64_t& position,
                          uint64_t& decode, uint64_t& presentation) {
  if (epoch != epoch_) {
    const bool had_epoch = epoch_ != kNoEpoch;
    const uint64_t previous_position = position;
    const uint64_t previous_start = epochStart_;
    const uint64_t previous_end = epochMaxEnd_;
    Close(position);
    // The queue also starts epochs where the source itself runs on (it
    // found the second track): re-anchoring there would shift the frames
    // of one GOP against each other and put presentation times out of
    // order. Such an epoch keeps the previous one's offset.
    if (had_epoch && ts >= previous_start && ts + kEpochSplitTicks >= previous_end &&
        ts <= previous_end + kEpochSplitTicks) {
      position = previous_position + (ts - previous_start);
    }
    epoch_ = epoch;
    epochStart_ = epochMaxEnd_ = lastAudio_ = lastVideo_ = ts;
    audioGap_ = videoGap_ = 0;
  }
  uint64_t& last = audio ? lastAudio_ : lastVideo_;
  uint64_t& gap = audio ? audioGap_ : videoGap_;
  if (last < ts) {
    const uint64_t step = (ts - last) / 90;
    if (step >= 5 && step <= 200) gap = ts - last;
  }
  epochMaxEnd_ = std::max(epochMaxEnd_, ts + gap);
  last = ts;
  decode = position + ts;
  presentation = position + pts;
  if (decode >= epochStart_) {
    decode -= epochStart_;
    presentation -= epochStart_;
  }
}

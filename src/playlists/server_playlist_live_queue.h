#pragma once
// Sits between the ring reader of a playlist's live entry and its output:
// decides whether the source carries audio, video or both, holds sequence
// headers until a frame needs them (and drops repeats), groups frames into
// epochs (runs of continuous timestamps) and hands frames out in timestamp
// order within an epoch. The consumer maps each epoch onto its own
// continuous timeline.
//
// Lists hold shared pointers to the ring's items; nothing is copied, and
// the lists keep their storage across epochs so that a playing entry does
// not allocate per item.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/live/rtmp_buffer_item.h"
#include "playlists/server_playlist_records.h"

struct LiveQueueOutputItem {
  RtmpBufferItemPtr item;
  uint64_t epoch = 0;  // headers from the held slots carry 0
};

// Steady clock of the queue, read once per item: Update samples it, Now
// returns the sample (ns).
class ServerPlaylistLiveQueueTimeSourceInterface {
 public:
  virtual ~ServerPlaylistLiveQueueTimeSourceInterface() = default;
  virtual int64_t Update() = 0;
  virtual int64_t Now() const = 0;
};

// A FIFO of item pointers over a power-of-two ring that only grows.
class LiveQueueItemList {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const RtmpBufferItemPtr& front() const { return slots_[head_]; }
  RtmpBufferItemPtr PopFront();
  void PushBack(const RtmpBufferItemPtr& item);
  void Clear();

 private:
  std::vector<RtmpBufferItemPtr> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

class ServerPlaylistLiveQueue {
 public:
  enum State : int32_t {
    kUndecided = 0,
    kAudioOnly = 1,
    kVideoOnly = 2,
    kBothExpected = 3,
    kAudioWaitsForVideo = 4,
    kVideoWaitsForAudio = 5,
    kInterleaving = 6,
  };
  using Output = std::vector<LiveQueueOutputItem>;

  // Timestamps further apart than this (ms) start a new epoch.
  static constexpr int64_t kMaxContinuousStepMs = 30000;
  // No frame for this long (steady ns) starts the queue again.
  static constexpr int64_t kStallNs = 1000000000;
  // Whatever a document asks, no list holds more items than this.
  static constexpr int64_t kMaxSkipItems = 10000;

  // time_source null: the steady clock (created by init).
  explicit ServerPlaylistLiveQueue(std::unique_ptr<ServerPlaylistLiveQueueTimeSourceInterface> time_source = nullptr);
  ~ServerPlaylistLiveQueue();
  ServerPlaylistLiveQueue(const ServerPlaylistLiveQueue&) = delete;
  ServerPlaylistLiveQueue& operator=(const ServerPlaylistLiveQueue&) = delete;

  // Does not empty what is held: the consumer flushes before it starts on
  // another source.
  void init(bool audio_exists_hint, bool video_exists_hint, const ItemsAndTimeout& skip);
  // out is cleared first.
  void Push(const RtmpBufferItemPtr& item, Output& out);
  // Emits what may still go out, drops the rest and starts again.
  void Flush(Output& out);

  void SetTimeSource(std::unique_ptr<ServerPlaylistLiveQueueTimeSourceInterface> source) {
    time_source_ = std::move(source);
  }
  int32_t GetState() const { return state_; }
  // Items held in the lanes and waiting lists (not the two header slots).
  size_t HeldItemCount() const;

 private:
  struct TrackTimeline {
    uint64_t epoch = 0;
    int64_t last = 0;
    bool valid = false;
  };
  struct Lane {
    bool active = false;
    uint64_t order = 0;
    uint64_t epoch = 0;
    bool videoSeen = false;
    bool audioSeen = false;
    bool emitting = false;
    int64_t lastTs = 0;
    bool hasItems = false;
    LiveQueueItemList videoItems;
    int64_t videoHeadTs = 0;
    LiveQueueItemList audioItems;
    int64_t audioHeadTs = 0;
    // Frames of each track put since the last frame of the other track,
    // and the steady time of each track's last frame (the activation time
    // until one came): tell a track that stopped from one that runs ahead.
    int64_t audioRun = 0;
    int64_t videoRun = 0;
    int64_t lastAudioPut = 0;
    int64_t lastVideoPut = 0;
  };
  struct PendingList {
    LiveQueueItemList items;
    int64_t since = 0;
  };

  void Handle(const RtmpBufferItemPtr& item, int32_t state, Output& out);
  void SetState(int32_t state);
  bool Stalled() const;
  void Reset();
  void ResetAndRedo(const RtmpBufferItemPtr& item, Output& out);
  void Hold(const RtmpBufferItemPtr& item);
  void EmitHeldAudioHeader(Output& out);
  void EmitHeldVideoHeader(Output& out);
  uint64_t Continue(TrackTimeline& timeline, int64_t t);
  void SingleTrackOutput(const RtmpBufferItemPtr& item, Output& out);
  bool PendingAdd(PendingList& list, const RtmpBufferItemPtr& item);
  void EmitPendingSingleTrack(PendingList& list, Output& out);

  void Interleave(const RtmpBufferItemPtr& item, Output& out);
  bool Accepts(const Lane& lane, int64_t t) const;
  void Activate(Lane& lane);
  void ResetLane(Lane& lane);
  // t: the frame's ms (unused for headers).
  void PutIntoLane(Lane& lane, const RtmpBufferItemPtr& item, RtmpBufferItemType type, int64_t t, Output& out);
  void DrainLane(Lane& lane, Output& out);
  void FlushLane(Lane& lane, Output& out);
  void EmitAll(Lane& lane, LiveQueueItemList& list, Output& out);
  // True when the lane holds one track only past the waiting limits (or
  // holds twice the item limit); then everything held goes out and the
  // queue continues with that track alone.
  bool CheckOneTrackLane(Lane& lane, Output& out);

  uint64_t epoch_counter_ = 0;
  int32_t state_ = kUndecided;
  int32_t previous_state_ = kUndecided;
  RtmpBufferItemPtr held_audio_header_;
  std::vector<uint8_t> last_audio_header_;
  RtmpBufferItemPtr held_video_header_;
  std::vector<uint8_t> last_video_header_;
  TrackTimeline audio_timeline_;
  TrackTimeline video_timeline_;
  Lane lanes_[2];
  uint64_t lane_counter_ = 0;
  bool audio_exists_hint_ = false;
  bool video_exists_hint_ = false;
  ItemsAndTimeout skip_;
  PendingList pending_video_;
  PendingList pending_audio_;
  std::unique_ptr<ServerPlaylistLiveQueueTimeSourceInterface> time_source_;
  int64_t last_media_time_ = 0;
  // The clock sampled for the item being handled.
  int64_t now_ = 0;
  Output scratch_;
};

// Maps the queue's epochs onto the output's continuous 90 kHz timeline:
// each epoch continues at the end of the previous one plus that track's
// last frame interval (5 to 200 ms, else none). position is the caller's
// timeline, moved on as epochs close.
class LiveEpochMapper {
 public:
  static constexpr uint64_t kNoEpoch = ~uint64_t{0};

  // ts, pts: the item's times at 90 kHz. Sets the timeline's decode and
  // presentation positions of the item.
  void Map(uint64_t epoch, bool audio, uint64_t ts, uint64_t pts, uint64_t& position, uint64_t& decode,
           uint64_t& presentation);
  // Moves position past the epoch being mapped (none afterwards).
  void Close(uint64_t& position);
  // Forgets the epoch without moving the timeline.
  void Reset() { *this = LiveEpochMapper(); }
  bool HasEpoch() const { return epoch_ != kNoEpoch; }

 private:
  uint64_t epoch_ = kNoEpoch;
  uint64_t epochStart_ = 0;
  uint64_t epochMaxEnd_ = 0;
  uint64_t audioGap_ = 0;
  uint64_t videoGap_ = 0;
  uint64_t lastAudio_ = 0;
  uint64_t lastVideo_ = 0;
};

// The item kinds the queue looks at.
bool IsLiveQueueVideoHeader(RtmpBufferItemType type);
bool IsLiveQueueVideoFrame(RtmpBufferItemType type);
bool IsLiveQueueVideoKeyFrame(RtmpBufferItemType type);

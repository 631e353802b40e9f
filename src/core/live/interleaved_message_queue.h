#pragma once
// Puts the audio and video frames of one stream back into one timestamp
// order. Each track has a queue; a pushed frame is released at once when it
// is not ahead of the other track, or held (up to a maximum delay and a
// maximum count) until the other track catches up.
//
// Frames are pushed by reference: the queue copies the bytes only of a frame
// that is still queued when Push returns, so frames released at once cost no
// copy and the caller may reuse its buffer after every call.
//
// Not thread-safe: a stream's two queues are driven by one feeding thread.
#include <cstdint>
#include <deque>
#include <memory>

// The codec kind a queue passes to its sink with every frame.
enum InterleavedMessageKind : int32_t {
  kInterleavedNone = 0,
  kInterleavedAac = 1,
  kInterleavedMp3 = 2,
  kInterleavedSpeex = 3,
  kInterleavedAvc = 4,
  kInterleavedHevc = 5,
  kInterleavedMpeg2Video = 6,
  kInterleavedVp6 = 7,
  kInterleavedVp8 = 8,
  kInterleavedVp9 = 9,
  kInterleavedAc3 = 10,
  kInterleavedEac3 = 11,
  kInterleavedG711Mulaw = 12,
  kInterleavedG711Alaw = 13,
  kInterleavedOpus = 14,
  kInterleavedAv1 = 15,
};

inline constexpr uint32_t kInterleavedTrackAudio = 1;
inline constexpr uint32_t kInterleavedTrackVideo = 2;

// One queued frame.
class InterleavedMessage {
 public:
  InterleavedMessage() = default;
  InterleavedMessage(const InterleavedMessage&) = delete;
  InterleavedMessage& operator=(const InterleavedMessage&) = delete;

  // Refers to the caller's bytes (not owned).
  void SetData(const uint8_t* data, uint32_t size) {
    owned_.reset();
    data_ = data;
    size_ = size;
  }
  const uint8_t* GetData() const { return data_; }
  uint32_t GetSize() const { return size_; }
  bool OwnsData() const { return owned_ != nullptr; }
  // Replaces the reference by a private copy of the bytes.
  void CopyData();

  uint8_t frame_flag = 1;  // video: 1 key frame, 2 inter frame
  uint64_t timestamp = 0;  // decode time in the queue's timescale: the ordering key
  uint32_t composition_offset = 0;
  uint64_t decode_time = UINT64_MAX;        // 90 kHz (MPEG-TS path)
  uint64_t presentation_time = UINT64_MAX;  // 90 kHz (MPEG-TS path)
  uint8_t audio_header = 0;                 // AC-3 / E-AC-3 frame header byte
  uint32_t track = 0;                       // kInterleavedTrackAudio or kInterleavedTrackVideo
  // Handed back with the released frame (the packager's video configuration).
  std::shared_ptr<void> attachment;

 private:
  std::unique_ptr<uint8_t[]> owned_;
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

using InterleavedMessagePtr = std::shared_ptr<InterleavedMessage>;

// Receives the frames in order; false refuses the frame.
class IInterleavedMessageStream {
 public:
  virtual bool OnInterleavedMessage(int32_t kind, const InterleavedMessagePtr& message) = 0;

 protected:
  ~IInterleavedMessageStream() = default;
};

class InterleavedMessageQueue {
 public:
  explicit InterleavedMessageQueue(IInterleavedMessageStream* sink);
  InterleavedMessageQueue(const InterleavedMessageQueue&) = delete;
  InterleavedMessageQueue& operator=(const InterleavedMessageQueue&) = delete;

  // Delays in ms, stored in timescale units. A max_items below 1 keeps 100;
  // a timescale of 0 counts as 1000.
  void Configure(uint64_t max_items, uint64_t min_delay_ms, uint64_t max_delay_ms, int32_t kind, uint32_t timescale);
  bool IsConfigured() const { return kind_ != kInterleavedNone; }
  int32_t GetKind() const { return kind_; }

  // The interleaving step; other is the stream's other track. False when the
  // sink refused a frame.
  bool Push(const InterleavedMessagePtr& message, InterleavedMessageQueue& other);
  // Hands the head to the sink (removed first); true on an empty queue.
  bool PopFront();
  // Hands every frame to the sink in order, each removed as it goes; stops
  // with false at the first refusal.
  bool FlushAll();
  // FlushAll, then forgets the track's timing (limits and kind stay).
  bool Reset();
  // This queue's head presents strictly before other's.
  bool IsEarlierThan(const InterleavedMessageQueue& other) const;

  size_t GetSize() const { return messages_.size(); }
  bool IsEmpty() const { return messages_.empty(); }
  bool IsStarted() const { return started_; }
  uint64_t GetHeadTime() const { return head_time_; }
  uint64_t GetMaxItems() const { return max_items_; }
  uint64_t GetMinDelay() const { return min_delay_; }
  uint64_t GetMaxDelay() const { return max_delay_; }
  uint32_t GetTimescale() const { return timescale_; }

 private:
  // Releases held frames of whichever queue holds some, against the other
  // track's last released time.
  static bool ReleaseAgainst(InterleavedMessageQueue& queue, const InterleavedMessageQueue& reference);
  // Releases the earlier heads of both queues, then what either holds
  // against the other.
  bool Interleave(InterleavedMessageQueue& other);
  uint64_t HeadTime90k() const;

  std::deque<InterleavedMessagePtr> messages_;
  uint64_t max_items_ = 0;
  uint64_t min_delay_ = 0;
  uint64_t max_delay_ = 0;
  int32_t kind_ = kInterleavedNone;
  IInterleavedMessageStream* sink_;
  uint64_t head_time_ = 0;
  uint64_t last_time_ = 0;
  uint32_t head_composition_ = 0;
  bool started_ = false;
  uint32_t timescale_ = 1000;
};

#pragma once
// The ring of ready-to-send items of one live stream, with the stream's
// current configuration items, codec state, timescales and side channels.
//
// One writer (the stream's ingest thread) and any number of readers, each
// with a cursor of its own. The writer never waits: it overwrites the oldest
// slot, and a reader that falls more than one ring behind is told so. Items
// are built before the lock is taken and sent after it is released; the lock
// covers only reference moves and small state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/live/live_ring_settings.h"
#include "core/live/rtmp_buffer_item.h"

class FrameBuilder;
class Mpeg2tsDescriptor;
class MonotonicClock;
class SocketBuffer;

// Told when a ring's video resolution changes, on the writer's thread.
class StreamResolutionObserver {
 public:
  enum Kind : int {
    kAudioGroup = 0,  // registered only in the audio group
    kVideoGroup = 1,  // registered only in the video group
    kBothGroups = 2,
  };
  virtual void OnResolutionChanged(int kind) = 0;

 protected:
  ~StreamResolutionObserver() = default;
};

// Results of the cursor operations.
enum RingReadResult : int {
  kRingItem = 0,         // an item is returned and the position moved
  kRingOverrun = 1,      // the next item was already overwritten; position unchanged
  kRingNothingNew = 2,   // empty ring or the reader is at the newest item
};

class RtmpStreamBuffer {
 public:
  // Video stream types (MPEG-TS stream_type values, plus the system's own).
  enum VideoStreamType : uint8_t {
    kVideoNone = 0,
    kVideoMpeg2 = 2,
    kVideoAvc = 27,
    kVideoHevc = 36,
    kVideoVp6 = 86,
    kVideoVp8 = 88,
    kVideoVp9 = 249,
    kVideoAv1 = 250,
  };

  // Production rings are made by RtmpStreamBufferRegistry::Create only.
  RtmpStreamBuffer(std::string app, std::string stream, std::string source, bool transcoder_output, uint64_t id,
                   const LiveRingSettings& settings);
  ~RtmpStreamBuffer();
  RtmpStreamBuffer(const RtmpStreamBuffer&) = delete;
  RtmpStreamBuffer& operator=(const RtmpStreamBuffer&) = delete;

  const std::string& GetApp() const { return app_; }
  const std::string& GetStream() const { return stream_; }
  // The query text of the publish request (re-publishers append it).
  const std::string& GetSource() const { return source_; }
  // "<id>/<app>/<stream>": unique per ring.
  const std::string& GetKey() const { return key_; }
  bool IsTranscoderOutput() const { return transcoder_output_; }
  uint32_t GetCapacity() const { return capacity_; }
  // Number of items ever stored.
  uint64_t GetWriteCounter() const { return write_counter_.load(std::memory_order_acquire); }

  // ---- Writers: the stream's ingest thread only. ----
  // Metadata (onMetaData block); with only_if_changed an equal block is
  // ignored.
  void setMetadata(const uint8_t* bytes, uint32_t length, bool only_if_changed);
  void AddIcyMetadata(const uint8_t* bytes, uint32_t length);
  // The raw configuration becomes the item's extra data; an AVC header
  // whose raw configuration equals the current one is ignored.
  void SetAvcSequenceHeader(const uint8_t* record, uint32_t length, const uint8_t* raw_config,
                            uint32_t raw_length);
  void SetHevcSequenceHeader(std::unique_ptr<HevcParameterSets> parameter_sets, const uint8_t* record,
                             uint32_t length, const uint8_t* extra, uint32_t extra_length);
  void SetAv1SequenceHeader(const uint8_t* record, uint32_t length);
  // tag_header: the 2-byte FLV audio tag header (AF 00); config: the
  // AudioSpecificConfig. An equal configuration is ignored.
  void SetAacSequenceHeader(const uint8_t* tag_header, const uint8_t* config, uint32_t length,
                            uint8_t object_type, uint8_t sampling_index, uint8_t channel_config);
  void SetOpusHeader(const uint8_t* bytes, uint32_t length);
  void SetAudioMp3(uint32_t sample_rate);
  void SetAudioSpeex();
  // channel_code: acmod << 1 | lfeon.
  void SetAudioAc3(uint32_t sample_rate, uint8_t channel_code);
  void SetAudioEac3(uint32_t sample_rate, uint8_t channel_code);
  void SetAudioMulaw(uint32_t sample_rate, uint32_t channel_count);
  void SetAudioAlaw(uint32_t sample_rate, uint32_t channel_count);
  void SetVideoMpeg2();
  void SetVideoVp6();
  void SetVideoVp8();
  void SetVideoVp9();

  // frame_type: 1 key, 2 inter. Times in the track timescale.
  void AddAvcFrame(const uint8_t* data, uint32_t length, uint64_t decode_time, uint32_t composition_offset,
                   int frame_type);
  void AddHevcFrame(const uint8_t* data, uint32_t length, uint64_t decode_time, uint32_t composition_offset,
                    int frame_type);
  // The same from a builder's payload, made in the builder's block when it
  // can be (RtmpBufferItem::MakeFromBuilder: the builder is empty then).
  // Returns the stored item, whose payload stays valid while it is held;
  // empty when nothing was stored (the builder keeps its bytes).
  RtmpBufferItemPtr AddAvcFrame(FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset,
                                int frame_type);
  RtmpBufferItemPtr AddHevcFrame(FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset,
                                 int frame_type);
  // key_flag 1: key frame. Only after EnableMpeg2VideoItems.
  void AddMpeg2VideoFrame(const uint8_t* data, uint32_t length, uint64_t decode_time,
                          uint32_t composition_offset, int key_flag);
  void AddVp6Frame(const uint8_t* data, uint32_t length, uint64_t time, int frame_type);
  void AddVp8Frame(const uint8_t* data, uint32_t length, uint64_t time, bool key);
  void AddVp9Frame(const uint8_t* data, uint32_t length, uint64_t time, bool key);
  void AddAv1Frame(const uint8_t* data, uint32_t length, uint64_t time, int frame_type);
  void AddAudioFrame(const uint8_t* tag_header, uint32_t header_length, const uint8_t* data, uint32_t length,
                     uint64_t time);
  void AddAc3Frame(const uint8_t* data, uint32_t length, uint64_t time, uint8_t header_byte);
  void AddEac3Frame(const uint8_t* data, uint32_t length, uint64_t time, uint8_t header_byte);
  void AddG711Frame(const uint8_t* data, uint32_t length, uint64_t time);
  void AddOpusFrame(const uint8_t* data, uint32_t length, uint64_t time);
  void AddSpliceInfo(const uint8_t* section, uint32_t length);
  void AddSubtitle(std::shared_ptr<Mpeg2tsDescriptor> descriptor, const uint8_t* data, uint32_t length,
                   uint64_t decode_time, uint32_t composition_offset);
  void AddKlv(int stream_number, const uint8_t* data, uint32_t length, uint64_t decode_time,
              uint32_t composition_offset);

  // ---- Stream state (any thread). ----
  void GetSequenceHeaders(RtmpBufferItemPtr& metadata, RtmpBufferItemPtr& audio_header,
                          RtmpBufferItemPtr& video_header) const;
  RtmpBufferItemPtr GetMetadata() const;
  RtmpBufferItemPtr GetAudioSequenceHeader() const;
  RtmpBufferItemPtr GetVideoSequenceHeader() const;
  RtmpBufferItemPtr GetOpusHeader() const;
  std::shared_ptr<Mpeg2tsDescriptor> GetSubtitleDescriptor() const;
  std::set<int> GetKlvStreams() const;
  void GetAudioFormat(uint32_t& sample_rate, uint32_t& channel_count) const;
  void GetAudioFormatWithChannelCode(uint32_t& sample_rate, uint8_t& channel_code) const;

  void SetVideoTimescale(uint32_t timescale) { video_timescale_.store(timescale, std::memory_order_relaxed); }
  uint32_t GetVideoTimescale() const { return video_timescale_.load(std::memory_order_relaxed); }
  void SetAudioTimescale(uint32_t timescale) { audio_timescale_.store(timescale, std::memory_order_relaxed); }
  uint32_t GetAudioTimescale() const { return audio_timescale_.load(std::memory_order_relaxed); }

  // The stream has ended: its players' sender threads are woken, so that
  // what the ring holds goes out now and they notice the end.
  void MarkRemoved();
  bool IsRemoved() const { return removed_.load(std::memory_order_acquire); }

  bool IsAudioAac() const { return GetAudioCodec() == kAudioAac; }
  bool IsAudioMp3() const { return GetAudioCodec() == kAudioMp3; }
  bool IsAudioSpeex() const { return GetAudioCodec() == kAudioSpeex; }
  bool IsAudioAc3() const { return GetAudioCodec() == kAudioAc3; }
  bool IsAudioEac3() const { return GetAudioCodec() == kAudioEac3; }
  bool IsAudioMulaw() const { return GetAudioCodec() == kAudioMulaw; }
  bool IsAudioAlaw() const { return GetAudioCodec() == kAudioAlaw; }
  bool IsAudioOpus() const { return GetAudioCodec() == kAudioOpus; }
  bool HasAudio() const { return GetAudioCodec() != kAudioNone; }

  uint8_t GetVideoStreamType() const { return video_stream_type_.load(std::memory_order_relaxed); }
  bool IsVideoMpeg2() const { return GetVideoStreamType() == kVideoMpeg2; }
  bool IsVideoAvc() const { return GetVideoStreamType() == kVideoAvc; }
  bool IsVideoHevc() const { return GetVideoStreamType() == kVideoHevc; }
  bool IsVideoVp8() const { return GetVideoStreamType() == kVideoVp8; }
  bool IsVideoVp9() const { return GetVideoStreamType() == kVideoVp9; }
  bool IsVideoAv1() const { return GetVideoStreamType() == kVideoAv1; }
  bool HasVideo() const { return GetVideoStreamType() != kVideoNone; }

  // A consumer that needs MPEG-2 video frames in the ring asks for them.
  void EnableMpeg2VideoItems() { mpeg2_video_wanted_.store(true, std::memory_order_relaxed); }
  bool IsMpeg2VideoItemsEnabled() const { return mpeg2_video_wanted_.load(std::memory_order_relaxed); }

  bool HasSpliceInfo() const { return scte35_seen_.load(std::memory_order_relaxed); }
  uint64_t GetKlvStreamCount() const { return klv_stream_count_.load(std::memory_order_relaxed); }

  // ---- Side channels. ----
  // Observers are called after the lock is released, on the calling thread;
  // nothing happens when the resolution is unchanged.
  void SetResolution(uint64_t width, uint64_t height);
  void GetResolution(uint64_t& width, uint64_t& height) const;
  void AddResolutionObserver(StreamResolutionObserver* observer, bool video);
  void RemoveResolutionObserver(StreamResolutionObserver* observer, bool video);

  void SetMpeg2tsDescriptor(std::shared_ptr<Mpeg2tsDescriptor> descriptor);
  bool HasMpeg2tsDescriptorChanged(uint64_t version) const {
    return version != descriptor_version_.load(std::memory_order_acquire);
  }
  // False when the caller's version is current; otherwise copies the
  // descriptor and brings the version up to date.
  bool GetMpeg2tsDescriptorIfChanged(std::shared_ptr<Mpeg2tsDescriptor>& descriptor, uint64_t& version) const;

  // Timed ID3 data: a copy of the bytes is published unless they equal the
  // current ones. Published buffers are never changed.
  void SetId3Data(const SocketBuffer& data);
  bool HasId3DataChanged(uint64_t version) const {
    return version != id3_version_.load(std::memory_order_acquire);
  }
  // False when the caller's version is current; otherwise copies the
  // reference to the data and brings the version up to date.
  bool GetId3DataIfChanged(std::shared_ptr<const SocketBuffer>& data, uint64_t& version) const;

  // ---- Cursors. A position is the sequence of the last item received,
  // -1 before the first. ----
  // The item after position, or an overrun when it was overwritten.
  int NextChecked(int64_t& position, RtmpBufferItemPtr& item) const;
  // Starts (or moves on) lag items back from the newest; a lag of the
  // capacity or more starts just after the oldest item still present.
  int Next(int64_t& position, RtmpBufferItemPtr& item, int32_t lag) const;
  int NextForDecoder(int64_t& position, RtmpBufferItemPtr& item) const;
  int NextForDvr(int64_t& position, RtmpBufferItemPtr& item) const;
  // The newest item.
  int GetLast(int64_t& position, RtmpBufferItemPtr& item) const;
  // Lock-free; may be one item late.
  bool HasNext(int64_t position) const {
    return position + 1 < static_cast<int64_t>(write_counter_.load(std::memory_order_acquire));
  }
  // A start at least min_age_ms before the newest timed item, never more
  // than half a ring back nor before floor (-1: none), and never before a
  // metadata item.
  int FindStart(int64_t& position, RtmpBufferItemPtr& item, uint32_t min_age_ms, int64_t floor) const;
  // An AVC key frame at least min_age_ms and less than max_age_ms before
  // the newest timed item; otherwise the newest item.
  int FindVideoStart(int64_t& position, RtmpBufferItemPtr& item, uint32_t min_age_ms, int64_t floor,
                     uint32_t max_age_ms) const;

  // Steady times read this clock (the system's monotonic clock by default).
  // Set before the first write.
  void SetMonotonicClock(const MonotonicClock* clock);

 private:
  enum AudioCodec : uint8_t {
    kAudioNone = 0,
    kAudioAac,
    kAudioMp3,
    kAudioSpeex,
    kAudioAc3,
    kAudioEac3,
    kAudioMulaw,
    kAudioAlaw,
    kAudioOpus,
  };
  AudioCodec GetAudioCodec() const { return static_cast<AudioCodec>(audio_codec_.load(std::memory_order_relaxed)); }

  // Puts item in the next slot, counts it and wakes the sender threads that
  // wait for items (LiveItemWakers); item then holds what the slot held, to
  // be released after the lock. Caller holds lock_.
  void StoreLocked(RtmpBufferItemPtr& item);
  // Stores item (when not empty) under the lock.
  void Store(RtmpBufferItemPtr item);
  // Stores item (not empty) under the lock; item then holds what the slot
  // held, for the caller to release after it. The frame paths use this
  // form: moving a just-made item into a parameter reloads it whole before
  // its stores are done, a stall behind the frame's first writes.
  void StoreSwapping(RtmpBufferItemPtr& item);
  // Builds and stores a timed frame with its steady time.
  void AddFrame(RtmpBufferItemType type, const uint8_t* header, uint32_t header_size, const uint8_t* data,
                uint32_t length, uint64_t decode_time, uint32_t composition_offset, bool video, bool ms_fields);
  // A video frame from a builder (ms fields set); the stored item.
  RtmpBufferItemPtr AddFrame(RtmpBufferItemType type, const uint8_t* header, uint32_t header_size,
                             FrameBuilder& frame, uint64_t decode_time, uint32_t composition_offset);
  // The tag headers of AVC and HEVC frames (at most 8 bytes); their sizes.
  uint32_t AvcFrameHeader(uint8_t* header, uint32_t composition_offset, bool key) const;
  uint32_t HevcFrameHeader(uint8_t* header, uint32_t composition_offset, bool key) const;
  // Switches to an audio codec that has no configuration item, dropping the
  // current audio and Opus headers; values not given stay.
  void SwitchAudioCodec(AudioCodec codec, std::optional<uint32_t> sample_rate, std::optional<uint32_t> channel_count,
                        std::optional<uint8_t> channel_code);
  uint64_t ToMs(uint64_t time, bool video) const;
  // Microseconds on the monotonic clock for an item presented at time, or 0
  // when steady times are off. Writer only.
  uint64_t ComputeSteadyTime(uint64_t time, bool video);
  // The shared first steps of the start searches: the newest position, the
  // lowest one the search may reach, and the newest timed item in between
  // (-1 when none) with its ms stamp. False for an empty ring. Caller holds
  // lock_.
  struct StartSearch {
    int64_t newest;
    int64_t low;
    int64_t timed;
    uint32_t newest_ms;
  };
  bool BeginStartSearchLocked(int64_t floor, StartSearch& search) const;
  const RtmpBufferItemPtr& SlotLocked(int64_t position) const { return ring_[static_cast<uint64_t>(position) % capacity_]; }

  const std::string app_;
  const std::string stream_;
  const std::string source_;
  const std::string key_;
  const bool transcoder_output_;
  const LiveRingSettings settings_;
  const uint32_t capacity_;
  const MonotonicClock* clock_;

  // Guards the ring, the current items, the audio format, the KLV set, the
  // resolution and the observer sets.
  mutable std::mutex lock_;
  std::unique_ptr<RtmpBufferItemPtr[]> ring_;
  RtmpBufferItemPtr current_video_header_;
  RtmpBufferItemPtr current_audio_header_;
  RtmpBufferItemPtr current_metadata_;
  RtmpBufferItemPtr current_opus_header_;
  std::shared_ptr<Mpeg2tsDescriptor> subtitle_descriptor_;
  std::set<int> klv_streams_;
  uint32_t audio_sample_rate_ = 0;
  uint32_t audio_channel_count_ = 0;
  uint8_t channel_code_ = 4;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  std::set<StreamResolutionObserver*> video_observers_;
  std::set<StreamResolutionObserver*> audio_observers_;

  // Read without the lock by readers.
  std::atomic<uint32_t> video_timescale_{1000};
  std::atomic<uint32_t> audio_timescale_{1000};
  std::atomic<uint8_t> audio_codec_{kAudioNone};
  std::atomic<uint8_t> video_stream_type_{kVideoNone};
  std::atomic<bool> removed_{false};
  std::atomic<bool> mpeg2_video_wanted_{false};
  std::atomic<bool> scte35_seen_{false};
  std::atomic<uint64_t> klv_stream_count_{0};

  // Writer only.
  uint32_t write_slot_ = 0;  // write_counter_ % capacity_, under lock_
  // Audio frames stored since the sender threads were last woken, under
  // lock_; at kAudioFramesPerWake (about 60 ms of AAC) they wake them.
  static constexpr uint32_t kAudioFramesPerWake = 3;
  uint32_t audio_since_wake_ = 0;
  // A video frame stored since the last wake waits for the audio frame
  // after it, under lock_.
  bool video_waiting_ = false;
  int64_t steady_anchor_time_;
  uint64_t steady_anchor_media_time_ = 0;

  mutable std::mutex descriptor_lock_;
  std::shared_ptr<Mpeg2tsDescriptor> mpeg2ts_descriptor_;
  std::atomic<uint64_t> descriptor_version_{0};

  mutable std::mutex id3_lock_;
  std::shared_ptr<const SocketBuffer> id3_data_;
  std::atomic<uint64_t> id3_version_{0};

  // Polled by every reader's HasNext: its own cache line, away from lock_.
  alignas(64) std::atomic<uint64_t> write_counter_{0};
  char pad_after_counter_[64 - sizeof(std::atomic<uint64_t>)];
};

using RtmpStreamBufferPtr = std::shared_ptr<RtmpStreamBuffer>;

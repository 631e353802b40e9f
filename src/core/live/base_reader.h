#pragma once
// Stored media turned into live ring items, so that a play session can send
// inserted content (advertisements) through the path it sends live items
// by. A subclass opens one kind of stored media and delivers samples;
// BaseReader interleaves audio and video by time and shifts the times so
// that the content continues the session's timeline.
// A reader belongs to one session thread. Readers report failures as false
// and exhaustion through the end flag; they never log and never throw.
#include <cstdint>

#include "core/live/rtmp_buffer_item.h"

// One sample as a subclass delivers it.
struct ReaderSample {
  static constexpr uint32_t kAac = 1;
  static constexpr uint32_t kMp3 = 2;
  static constexpr uint32_t kAvc = 3;

  uint64_t time = 0;  // decode time in timescale
  uint32_t composition_offset = 0;
  const uint8_t* data = nullptr;  // not owned; valid until the next read
  uint32_t size = 0;
  bool key = false;
  uint32_t duration = 0;
  uint32_t duration_90k = 0;
  uint32_t timescale = 0;
  uint64_t time_90k = 0;
  uint32_t kind = 0;
  // An AVC decoder configuration record to put in front of a key frame.
  const uint8_t* parameter_sets = nullptr;
  uint32_t parameter_sets_size = 0;
};

class BaseReader {
 public:
  BaseReader() = default;
  virtual ~BaseReader();
  BaseReader(const BaseReader&) = delete;
  BaseReader& operator=(const BaseReader&) = delete;

  virtual bool GetVideoDuration(uint64_t& duration, uint32_t& timescale) = 0;
  virtual bool GetAudioDuration(uint64_t& duration, uint32_t& timescale) = 0;
  virtual bool GetVideoSequenceHeader(RtmpBufferItemPtr& item) = 0;
  virtual bool GetAudioSequenceHeader(RtmpBufferItemPtr& item) = 0;
  // Where a track starts in the content's own time (an MP4 track placed by
  // its edit list); false when the reader cannot tell, which callers take
  // as 0.
  virtual bool GetVideoStartTime(uint64_t& time, uint32_t& timescale) {
    time = 0;
    timescale = 1000;
    return false;
  }
  virtual bool GetAudioStartTime(uint64_t& time, uint32_t& timescale) {
    time = 0;
    timescale = 1000;
    return false;
  }
  // MPEG-TS stream type of the audio; 0 when there is none.
  virtual uint8_t GetAudioStreamType() = 0;
  // False on failure; true with end set when the track has no more samples.
  virtual bool ReadAudioSample(bool& end, ReaderSample& sample) = 0;
  virtual bool ReadVideoSample(bool& end, ReaderSample& sample, bool prefix_parameter_sets) = 0;

  // The timescales of the items made (the live stream's, or 1000; 0 counts
  // as 1000).
  void SetVideoTimescale(uint32_t timescale);
  void SetAudioTimescale(uint32_t timescale);
  // The live time at which the content starts, kept in the item timescale.
  void SetVideoTimeOffset(uint64_t value, uint32_t timescale);
  void SetAudioTimeOffset(uint64_t value, uint32_t timescale);

  // Skips to the first sample at or after time_90k (audio if any is left,
  // else video), makes it the start (its item lands at the offset itself)
  // and makes its item. end set, no item, when both tracks end before.
  bool StartAt(bool& end, uint64_t time_90k, RtmpBufferItemPtr& item);
  // The next item by time, ties to video; video before the start is
  // skipped. end set when both tracks have ended.
  bool ReadNextItem(bool& end, RtmpBufferItemPtr& item, bool prefix_parameter_sets);
  // How far the content has played, in 90 kHz: the later track end.
  uint64_t GetPosition() const { return audio_position_ > video_position_ ? audio_position_ : video_position_; }

  // The ring item of a sample; false (no item) for an unknown kind, an AAC
  // frame without its header or with more than one raw data block.
  bool MakeItem(const ReaderSample& sample, RtmpBufferItemPtr& item) const;
  // AF 00 and the 2-byte AudioSpecificConfig; all times 0.
  static RtmpBufferItemPtr MakeAacSequenceHeader(uint8_t object_type, uint8_t sampling_index,
                                                 uint8_t channel_configuration);

  // Read samples of the track until one at or after time_90k (left in
  // sample) or the end (a failed read counts as the end).
  void SkipAudioUntil(bool& end, uint64_t time_90k, ReaderSample& sample);
  void SkipVideoUntil(bool& end, uint64_t time_90k, ReaderSample& sample);

  uint32_t GetVideoTimescale() const { return video_timescale_; }
  uint32_t GetAudioTimescale() const { return audio_timescale_; }

 protected:
  uint64_t video_position_ = 0;  // 90 kHz end of the last video sample read
  uint64_t audio_position_ = 0;
  uint32_t video_timescale_ = 1000;
  uint32_t audio_timescale_ = 1000;
  uint64_t video_offset_ = 0;  // in the video timescale
  uint64_t audio_offset_ = 0;
  uint64_t start_time_ = 0;
  uint32_t start_timescale_ = 1000;
  bool video_ended_ = true;
  bool audio_ended_ = true;
};

#pragma once
// The live DASH state of one stream: its id, the segment name templates,
// the audio and video init segments, the codec values the manifest needs,
// and for each track a ring of the last segments (cache item, start,
// duration, splice events). Segment bodies live in the shared cache under
// "/app/stream/<name>" (protocol DASH); players fetch them from there.
//
// Not thread-safe: every call is made under the owning stream's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cache/cache_item.h"
#include "formats/scte35.h"

struct CencInitParams;
class Fmp4TrackFragmenter;

// A process-wide counter started from the clock (seconds since 1970) at its
// first use; every call returns the next value.
uint64_t NextDashStreamId();

// The S elements of a SegmentTimeline over (start, duration) pairs, oldest
// first: equal consecutive durations share one element with r, only the
// first carries t.
void WriteSegmentTimeline(std::string& out, const std::vector<std::pair<uint64_t, uint64_t>>& segments);
// Merges source into destination by splice time; an event already there
// (same id and command type) is not added twice.
void MergeSpliceEvents(SpliceCommandList& destination, const SpliceCommandList& source);

class DashLiveSegmentList {
 public:
  static constexpr uint32_t kAudioInitCapacity = 10240;
  static constexpr uint32_t kAudioCodecInfoCapacity = 1024;
  static constexpr uint32_t kVideoInitCapacity = 20480;
  static constexpr uint32_t kVideoCodecInfoCapacity = 2048;
  static constexpr uint32_t kTemplateTime = 1;

  // template_kind 1: segments named by time ($Time$), otherwise by number.
  // A chunk count of 0 is taken as 1.
  DashLiveSegmentList(const std::string& app, const std::string& stream, uint32_t chunk_duration,
                      uint64_t chunk_count, uint32_t template_kind);
  ~DashLiveSegmentList();
  DashLiveSegmentList(const DashLiveSegmentList&) = delete;
  DashLiveSegmentList& operator=(const DashLiveSegmentList&) = delete;

  // ---- Segments. ----
  // Close the fragmenter's open fragment into a new cache item and list it.
  // Failures (cache, write) lose the segment, log, and restart the
  // fragmenter at the cut; the $Number$ is consumed either way.
  void AddAudioSegment(Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp, const SpliceCommandList& events);
  void AddVideoSegment(Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp, uint32_t boundary_offset,
                       const SpliceCommandList& events);
  // Closes into no storage and restarts the fragmenter at the cut.
  static void DropSegment(Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp, uint32_t boundary_offset);
  // Releases every stored segment; numbering, timelines' text, events and
  // init segments stay.
  void Clear();
  // Segments whose bytes a full cache took back since the last segment was
  // added leave the timeline (oldest first, as when one is added).
  void DropEvictedSegments();
  bool IsReady() const;
  // Merges the video then the audio events into out.
  void GetSpliceEvents(SpliceCommandList& out) const;
  uint64_t GetAudioSegmentCount() const { return audio_.count; }
  uint64_t GetVideoSegmentCount() const { return video_.count; }

  // ---- Init segments (codec setters). ----
  void generate_audio_initialization_segment(uint32_t timescale, uint32_t codec, const uint8_t* config,
                                             uint32_t size, uint32_t sample_rate, uint8_t channel_code);
  void generate_cenc_audio_initialization_segment(uint32_t timescale, uint32_t codec, const uint8_t* config,
                                                  uint32_t size, uint32_t sample_rate, uint8_t channel_code,
                                                  const CencInitParams& params);
  void generate_h264_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                            const std::string& codec, const uint8_t* config, uint32_t size);
  void generate_h265_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                            const std::string& codec, const uint8_t* config, uint32_t size);
  void generate_av1_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                           const std::string& codec, const uint8_t* config, uint32_t size);
  void generate_cenc_h264_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                 const std::string& codec, const uint8_t* config, uint32_t size,
                                                 const CencInitParams& params);
  void generate_cenc_h265_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                 const std::string& codec, const uint8_t* config, uint32_t size,
                                                 const CencInitParams& params);
  void generate_cenc_av1_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                const std::string& codec, const uint8_t* config, uint32_t size,
                                                const CencInitParams& params);
  // Copies of the init segments (empty while none is there).
  void GetAudioInitSegment(std::vector<uint8_t>& out) const;
  void GetVideoInitSegment(std::vector<uint8_t>& out) const;

  // A protected track whose key is not there yet keeps its configuration
  // (cut to the buffer) until the first segment close.
  void SetAudioCodecInfo(uint32_t codec, const uint8_t* config, uint32_t size, uint32_t sample_rate,
                         uint8_t channel_code);
  // False (nothing kept) when no codec was kept.
  bool GetAudioCodecInfo(uint32_t& codec, std::vector<uint8_t>& config, uint32_t& sample_rate,
                         uint8_t& channel_code) const;
  void ClearAudioCodecInfo();
  void SetVideoCodecInfo(const uint8_t* config, uint32_t size);
  bool GetVideoCodecInfo(std::vector<uint8_t>& config) const;
  void ClearVideoCodecInfo() {
    Touch();
    video_codec_info_size_ = 0, video_codec_info_set_ = false;
  }

  // ---- What the manifest reads. ----
  uint64_t GetId() const { return id_; }
  uint32_t GetChunkDuration() const { return chunk_duration_; }
  uint64_t GetChunkCount() const { return chunk_count_; }
  uint32_t GetTemplateKind() const { return template_kind_; }
  bool HasAudio() const { return audio_timescale_ != 0; }
  bool HasVideo() const { return video_timescale_ != 0; }
  uint32_t GetAudioTimescale() const { return audio_timescale_; }
  uint32_t GetVideoTimescale() const { return video_timescale_; }
  uint8_t GetAudioObjectType() const { return audio_object_type_; }
  // The Representation's codecs: "mp4a.40.N" from the AudioSpecificConfig,
  // or what an init segment without one declares ("mp4a.6B" for MP3...).
  const std::string& GetAudioCodecs() const { return audio_codecs_; }
  uint32_t GetAudioSampleRate() const { return audio_sample_rate_; }
  uint8_t GetAudioChannels() const { return audio_channels_; }
  bool HasAudioConfig() const { return has_audio_config_; }
  // Numbered templates: how many segments past its startNumber the oldest
  // $Number$ that every track with segments still holds is (the later of
  // the tracks'), or -1 when one holds none. Older numbers answer 404.
  int64_t GetOldestHeldIndex() const;
  // The $Number$ the track's next segment gets, published once the one
  // before is stored or lost: the one reading of a ring that needs no lock.
  uint64_t GetPublishedNextNumber(bool video) const {
    return (video ? video_published_next_ : audio_published_next_).load(std::memory_order_acquire);
  }
  // Timed templates: the $Time$ the track's segment being cut now will be
  // named by (its open fragment's start), published as the one before is
  // stored or lost; kNoPublishedTime before the first close. Lock-free as
  // the number above.
  static constexpr uint64_t kNoPublishedTime = UINT64_MAX;
  uint64_t GetPublishedCuttingTime(bool video) const {
    return (video ? video_published_time_ : audio_published_time_).load(std::memory_order_acquire);
  }
  uint64_t GetAudioStartNumber() const { return audio_.start_number; }
  uint64_t GetVideoStartNumber() const { return video_.start_number; }
  // An audio init segment was made (an MP3 track's too, which has no
  // decoder configuration).
  bool HasAudioInitSegment() const { return audio_init_size_ != 0; }
  const std::string& GetVideoCodecString() const { return video_codec_; }
  uint16_t GetVideoWidth() const { return width_; }
  uint16_t GetVideoHeight() const { return height_; }
  const std::string& GetAudioMediaTemplate() const { return audio_template_; }
  const std::string& GetVideoMediaTemplate() const { return video_template_; }
  const std::string& GetAudioTimeline() const { return audio_.timeline; }
  const std::string& GetVideoTimeline() const { return video_.timeline; }

  void SetBitrates(uint64_t video, uint64_t audio) {
    Touch();
    video_bitrate_ = video;
    audio_bitrate_ = audio;
  }
  uint64_t GetVideoBitrate() const { return video_bitrate_; }
  uint64_t GetAudioBitrate() const { return audio_bitrate_; }
  void SetFrameRate(uint32_t numerator, uint32_t denominator) {
    Touch();
    frame_rate_numerator_ = numerator;
    frame_rate_denominator_ = denominator;
  }
  bool HasFrameRate() const { return frame_rate_numerator_ != 0 && frame_rate_denominator_ != 0; }
  void GetFrameRate(uint32_t& numerator, uint32_t& denominator) const {
    numerator = frame_rate_numerator_;
    denominator = frame_rate_denominator_;
  }
  void SetProgressive(uint32_t progressive) {
    Touch();
    progressive_ = progressive;
  }
  uint32_t IsProgressive() const { return progressive_; }

  // Bumped by every change above, before it is made: the one reading that
  // needs no lock, which readers compare with the one their rendering was
  // made at.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  void Touch() { version_.fetch_add(1, std::memory_order_acq_rel); }

  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> audio_published_next_{0};
  std::atomic<uint64_t> video_published_next_{0};
  std::atomic<uint64_t> audio_published_time_{kNoPublishedTime};
  std::atomic<uint64_t> video_published_time_{kNoPublishedTime};
  struct Entry {
    CacheItemRef item;
    // The $Number$ (numbered templates).
    uint64_t number = 0;
    uint64_t start = 0;
    uint64_t duration = 0;
    SpliceCommandList events;
  };
  struct TrackRing {
    std::vector<Entry> entries;
    uint64_t position = 0;
    uint64_t next_number = 0;
    // The number of the first segment since the timeline started (again):
    // the manifest's startNumber, which players count from the
    // availabilityStartTime that a restart moves.
    uint64_t start_number = 0;
    uint64_t count = 0;
    std::string timeline;
    SpliceCommandList events;
  };

  void AddSegment(TrackRing& ring, Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp,
                  uint32_t boundary_offset, const SpliceCommandList& events);
  void RebuildTrackTexts(TrackRing& ring);
  // True when the ring's oldest listed segment was taken back.
  static bool OldestWasEvicted(const TrackRing& ring);
  void SetAudioValues(uint32_t timescale, uint32_t codec, const uint8_t* config, uint32_t size,
                      uint32_t sample_rate);
  void BuildVideoInit(const char* name, const char* size_name, uint32_t codec4cc, uint32_t timescale,
                      uint16_t width, uint16_t height, const std::string& codec, const uint8_t* config,
                      uint32_t size, const CencInitParams* params);

  const std::string app_;
  const std::string stream_;
  const uint32_t chunk_duration_;
  const uint64_t chunk_count_;
  const uint32_t template_kind_;
  const uint64_t id_;
  TrackRing audio_;
  TrackRing video_;
  std::string audio_template_;
  std::string video_template_;

  std::array<uint8_t, kAudioInitCapacity> audio_init_{};
  uint32_t audio_init_size_ = 0;
  std::array<uint8_t, kAudioCodecInfoCapacity> audio_codec_info_{};
  uint32_t audio_codec_info_size_ = 0;
  uint32_t audio_codec_ = 0;
  uint32_t audio_codec_sample_rate_ = 48000;
  uint8_t audio_codec_channel_code_ = 4;
  std::array<uint8_t, kVideoInitCapacity> video_init_{};
  uint32_t video_init_size_ = 0;
  std::array<uint8_t, kVideoCodecInfoCapacity> video_codec_info_{};
  uint32_t video_codec_info_size_ = 0;
  bool video_codec_info_set_ = false;

  uint32_t audio_timescale_ = 0;
  uint32_t video_timescale_ = 0;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  uint8_t audio_object_type_ = 34;
  std::string audio_codecs_ = "mp4a.40.2";
  uint32_t audio_sample_rate_ = 48000;
  uint8_t audio_channels_ = 2;
  bool has_audio_config_ = false;
  std::string video_codec_;
  uint64_t video_bitrate_ = 0;
  uint64_t audio_bitrate_ = 0;
  uint32_t frame_rate_numerator_ = 0;
  uint32_t frame_rate_denominator_ = 0;
  uint32_t progressive_ = 0;
};

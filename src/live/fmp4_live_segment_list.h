#pragma once
// The fMP4 HLS renditions of one live stream: a video and an audio store of
// segments and low-latency parts, each with its sequence tracker, the init
// segments (plain or protected, versioned by #EXT-X-MAP id in the stores),
// the codec texts, bandwidths and picture size of the master playlist, the
// codec configuration kept for a protected init made later, one wall-clock
// anchor for both renditions' program dates and the audio resync state.
//
// Not thread-safe: every call is made under the owning stream's lock, except
// Close and the trackers, which any thread may use.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/live/hls_sequence_tracker.h"
#include "core/base/stream_wall_clock.h"
#include "live/fmp4_track_fragmenter.h"
#include "live/hls_live_segment_store.h"

struct CencInitParams;
class DurationTracker;
class SocketBuffer;

// What the ABR masters show of an fMP4 HLS stream.
struct Fmp4PlaylistInfo {
  std::string video_codecs;
  std::string audio_codecs;
  uint64_t video_bandwidth = 0;
  uint64_t audio_bandwidth = 0;
  std::string resolution;
};

class Fmp4LiveSegmentList {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr uint32_t kAudioConfigMax = 1024;
  static constexpr uint32_t kVideoConfigMax = 2048;
  static constexpr uint32_t kAudioInitCapacity = 1024;
  static constexpr uint32_t kVideoInitCapacity = 8192;
  // Program dates further than this from the wall clock re-anchor.
  static constexpr uint64_t kDateDriftLimitMs = 5000;

  // A list that is not enabled has no stores (and takes no store numbers):
  // it lists nothing and keeps no segment.
  Fmp4LiveSegmentList(const std::string& app, const std::string& stream, uint64_t chunk_count,
                      uint32_t chunk_duration, uint32_t part_duration, bool enabled = true);
  Fmp4LiveSegmentList(const Fmp4LiveSegmentList&) = delete;
  Fmp4LiveSegmentList& operator=(const Fmp4LiveSegmentList&) = delete;

  // ac3_parameter: the AC-3 channel code (4 for other codecs). Each becomes
  // the track's pending init segment.
  void generate_audio_initialization_segment(const std::string& audio_codec, uint32_t timescale, uint32_t codec,
                                             const uint8_t* config, uint32_t size, uint32_t sample_rate,
                                             uint8_t ac3_parameter);
  void generate_cenc_audio_initialization_segment(const std::string& audio_codec, uint32_t timescale,
                                                  uint32_t codec, const uint8_t* config, uint32_t size,
                                                  uint32_t sample_rate, uint8_t ac3_parameter,
                                                  const CencInitParams& params);
  void generate_h264_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                            const std::string& video_codec, const uint8_t* config, uint32_t size);
  void generate_h265_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                            const std::string& video_codec, const uint8_t* config, uint32_t size);
  // The parsed parameter sets for the protected video fragmenter (for H.264
  // the syntax parser slice headers are read with); empty when the
  // protected init segment could not be built.
  std::shared_ptr<const AvcSyntaxParser> generate_cenc_h264_initialization_segment(
      uint32_t timescale, uint16_t width, uint16_t height, const std::string& video_codec, const uint8_t* config,
      uint32_t size, const CencInitParams& params);
  std::shared_ptr<const HevcSyntaxParser> generate_cenc_h265_initialization_segment(
      uint32_t timescale, uint16_t width, uint16_t height, const std::string& video_codec, const uint8_t* config,
      uint32_t size, const CencInitParams& params);
  // A protected track whose key is not there yet keeps its configuration;
  // the video forms answer the parsed parameter sets.
  void SetAudioCodecInfo(uint32_t codec, const uint8_t* config, uint32_t size, uint32_t sample_rate,
                         uint8_t ac3_parameter);
  // False when no codec is kept.
  bool GetAudioCodecInfo(uint32_t& codec, std::vector<uint8_t>& config, uint32_t& sample_rate,
                         uint8_t& ac3_parameter) const;
  void ClearAudioCodecInfo();
  std::shared_ptr<const AvcSyntaxParser> SetAvcVideoCodecInfo(const uint8_t* config, uint32_t size);
  std::shared_ptr<const HevcSyntaxParser> SetHevcVideoCodecInfo(const uint8_t* config, uint32_t size);
  bool GetVideoCodecInfo(std::vector<uint8_t>& config) const;
  void ClearVideoCodecInfo() { video_config_size_ = 0; }
  uint32_t GetAudioTimescale() const { return audio_timescale_; }

  // Closes the track's open fragment into a segment, restarts the
  // fragmenter and its tracker at the tracker's end, publishes the tracker.
  void AddAudioSegment(SocketBuffer& clear, SocketBuffer& encrypted, Fmp4TrackFragmenter& fragmenter,
                       DurationTracker& tracker, TimePoint now);
  void AddVideoSegment(SocketBuffer& clear, SocketBuffer& encrypted, Fmp4TrackFragmenter& fragmenter,
                       DurationTracker& tracker, TimePoint now);
  // One part from the part fragmenter (its track decides the store).
  void AddPart(SocketBuffer& clear, SocketBuffer& encrypted, Fmp4TrackFragmenter& part, uint64_t part_start,
               DurationTracker& part_tracker, bool independent, bool final_part, uint64_t seconds,
               uint64_t milliseconds, uint64_t timestamp, uint32_t offset);
  void StartAudioProgramDateTime(uint64_t timestamp, uint32_t timescale, TimePoint now);
  void StartVideoProgramDateTime(uint64_t timestamp, uint32_t timescale, TimePoint now);
  // The next video segment, then the next audio segment, are listed as
  // discontinuous.
  void RequestAudioResync() { resync_state_ = 1; }
  bool IsAudioResyncPending() const { return resync_state_ != 0; }

  // Only while no bandwidth is known.
  void SetInitialBandwidths(double video, double audio);
  uint64_t GetVideoBandwidth() const { return video_bandwidth_; }
  uint64_t GetAudioBandwidth() const { return audio_bandwidth_; }
  const std::string& GetAudioCodec() const { return audio_codec_; }
  const std::string& GetVideoCodec() const { return video_codec_; }
  void GetPlaylistInfo(Fmp4PlaylistInfo& info) const;
  // The rendition and variant lines (the last one without its line end).
  void WriteMasterPlaylist(std::ostream& out, std::string_view prefix, std::string_view query) const;

  // Results: 0 written, 2 nothing to list yet.
  int WriteVideoChunklist(std::ostream& out, const std::string& query);
  int WriteAudioChunklist(std::ostream& out, const std::string& query);
  // False when no init segment has that #EXT-X-MAP id.
  bool GetVideoInitSegment(uint64_t map_id, std::vector<uint8_t>& out) const;
  bool GetAudioInitSegment(uint64_t map_id, std::vector<uint8_t>& out) const;
  std::string GetChunkOrPartName(bool video, uint64_t sequence, uint64_t part_index) const;
  const std::shared_ptr<HlsSequenceTracker>& GetSequenceTracker(bool video) const;
  bool IsReady() const;
  // Null when the list is not enabled.
  HlsLiveSegmentStore* GetStore(bool video) { return video ? video_store_.get() : audio_store_.get(); }
  const HlsLiveSegmentStore* GetStore(bool video) const { return video ? video_store_.get() : audio_store_.get(); }

  // Requests waiting for a future segment or part stop waiting.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Track {
    std::shared_ptr<HlsSequenceTracker> tracker;
    uint64_t sequence = 0;
    int64_t part_index = -1;
    ProgramDateTime date;
  };
  bool DatesNeeded() const;
  void AddSegment(bool video, SocketBuffer& clear, SocketBuffer& encrypted, Fmp4TrackFragmenter& fragmenter,
                  DurationTracker& tracker, TimePoint now);
  void SetVideoInit(const std::vector<uint8_t>& bytes, uint32_t written);
  void SetVideoValues(uint32_t timescale, uint16_t width, uint16_t height, const std::string& codec);
  void BuildVideoInit(const char* name, const char* size_name, uint32_t codec4cc, uint32_t timescale,
                      uint16_t width, uint16_t height, const uint8_t* config, uint32_t size,
                      const CencInitParams* params);

  const uint64_t chunk_count_;
  const std::string app_;
  const std::string stream_;
  std::unique_ptr<HlsLiveSegmentStore> video_store_;
  std::unique_ptr<HlsLiveSegmentStore> audio_store_;
  std::array<uint8_t, kAudioConfigMax> audio_config_{};
  uint32_t audio_config_size_ = 0;
  uint32_t audio_codec4cc_ = 0;
  uint32_t audio_sample_rate_ = 48000;
  uint8_t ac3_parameter_ = 4;
  std::array<uint8_t, kVideoConfigMax> video_config_{};
  uint32_t video_config_size_ = 0;
  uint32_t audio_timescale_ = 1000;
  uint32_t video_timescale_ = 1000;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  std::string audio_codec_;
  std::string video_codec_;
  uint64_t video_bandwidth_ = 0;
  uint64_t audio_bandwidth_ = 0;
  Track audio_;
  Track video_;
  const bool low_latency_;
  // Both tracks date their segments from one anchor: an audio segment and
  // the video segment beside it get the same date for the same media time.
  StreamWallClock clock_{static_cast<int64_t>(kDateDriftLimitMs)};
  // The date of a track timestamp; re_anchored when the clock had to start
  // over (a step back, a drift) after its first date.
  ProgramDateTime MapDate(bool video, TimePoint now, uint64_t timestamp, bool& re_anchored);
  // 0 none, 1 requested, 2 video segment marked.
  uint32_t resync_state_ = 0;
  std::atomic<bool> closed_{false};
};

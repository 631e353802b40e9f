#pragma once
// The fMP4 HLS segments and parts of one live stream (a video and an audio
// list with their init segments) and the playlists over them.
//
// So far it keeps the codec texts and the initial bandwidths; the
// init-segment builders keep nothing, no segment is stored, the playlist
// writers answer 2 ("nothing to list") and the list is never ready.
//
// Not thread-safe: every call is made under the owning stream's lock, except
// Close, which may come from any thread.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "live/fmp4_track_fragmenter.h"

struct CencInitParams;

class Fmp4LiveSegmentList {
 public:
  Fmp4LiveSegmentList(const std::string& app, const std::string& stream, uint64_t chunk_count,
                      uint32_t chunk_duration, uint32_t part_duration);
  Fmp4LiveSegmentList(const Fmp4LiveSegmentList&) = delete;
  Fmp4LiveSegmentList& operator=(const Fmp4LiveSegmentList&) = delete;

  // ac3_parameter: the AC-3 channel code (4 for other codecs).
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
  // The parsed parameter sets for the protected video fragmenter; empty when
  // the protected init segment could not be built.
  std::shared_ptr<const AvcParameterSetRecord> generate_cenc_h264_initialization_segment(
      uint32_t timescale, uint16_t width, uint16_t height, const std::string& video_codec, const uint8_t* config,
      uint32_t size, const CencInitParams& params);
  std::shared_ptr<const HevcParameterSetRecord> generate_cenc_h265_initialization_segment(
      uint32_t timescale, uint16_t width, uint16_t height, const std::string& video_codec, const uint8_t* config,
      uint32_t size, const CencInitParams& params);
  // A protected track whose key is not there yet keeps its configuration;
  // the video forms answer the parsed parameter sets.
  void SetAudioCodecInfo(uint32_t codec, const uint8_t* config, uint32_t size, uint32_t sample_rate,
                         uint8_t ac3_parameter);
  std::shared_ptr<const AvcParameterSetRecord> SetAvcVideoCodecInfo(const uint8_t* config, uint32_t size);
  std::shared_ptr<const HevcParameterSetRecord> SetHevcVideoCodecInfo(const uint8_t* config, uint32_t size);

  void SetInitialBandwidths(double video, double audio) {
    video_bandwidth_ = video;
    audio_bandwidth_ = audio;
  }
  double GetVideoBandwidth() const { return video_bandwidth_; }
  double GetAudioBandwidth() const { return audio_bandwidth_; }
  const std::string& GetAudioCodec() const { return audio_codec_; }
  const std::string& GetVideoCodec() const { return video_codec_; }

  // Results: 0 written, 2 nothing to list yet.
  int WriteVideoChunklist(std::ostream& out, const std::string& query) const;
  int WriteAudioChunklist(std::ostream& out, const std::string& query) const;
  // False when no init segment has that #EXT-X-MAP id.
  bool GetVideoInitSegment(uint64_t map_id, std::vector<uint8_t>& out) const;
  bool GetAudioInitSegment(uint64_t map_id, std::vector<uint8_t>& out) const;
  bool IsReady() const { return false; }

  // Requests waiting for a future segment or part stop waiting.
  void Close() { closed_.store(true, std::memory_order_release); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  const std::string app_;
  const std::string stream_;
  std::string audio_codec_;
  std::string video_codec_;
  double video_bandwidth_ = 0;
  double audio_bandwidth_ = 0;
  std::atomic<bool> closed_{false};
};

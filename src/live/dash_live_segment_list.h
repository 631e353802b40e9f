#pragma once
// The live DASH segments of one stream, their init segments and what the
// manifest says of the two tracks.
//
// So far it keeps the stream's DASH id, the bit-rate estimates, the frame
// rate and scan type; the init-segment builders keep nothing, no segment is
// stored, and the list is never ready.
//
// Not thread-safe: every call is made under the owning stream's lock.
#include <cstdint>
#include <string>
#include <vector>

struct CencInitParams;

// A process-wide counter started from the clock (seconds since 1970) at its
// first use; every call returns the next value.
uint64_t NextDashStreamId();

class DashLiveSegmentList {
 public:
  // template_kind 1: segments named by time, otherwise by number.
  DashLiveSegmentList(const std::string& app, const std::string& stream, uint32_t chunk_duration,
                      uint64_t chunk_count, uint32_t template_kind);
  DashLiveSegmentList(const DashLiveSegmentList&) = delete;
  DashLiveSegmentList& operator=(const DashLiveSegmentList&) = delete;

  uint64_t GetId() const { return id_; }
  uint32_t GetChunkDuration() const { return chunk_duration_; }
  uint32_t GetTemplateKind() const { return template_kind_; }
  bool IsReady() const { return false; }

  void SetBitrates(uint64_t video, uint64_t audio) {
    video_bitrate_ = video;
    audio_bitrate_ = audio;
  }
  uint64_t GetVideoBitrate() const { return video_bitrate_; }
  uint64_t GetAudioBitrate() const { return audio_bitrate_; }
  void SetFrameRate(uint32_t numerator, uint32_t denominator) {
    frame_rate_numerator_ = numerator;
    frame_rate_denominator_ = denominator;
  }
  bool HasFrameRate() const { return frame_rate_numerator_ != 0 && frame_rate_denominator_ != 0; }
  void GetFrameRate(uint32_t& numerator, uint32_t& denominator) const {
    numerator = frame_rate_numerator_;
    denominator = frame_rate_denominator_;
  }
  void SetProgressive(uint32_t progressive) { progressive_ = progressive; }
  uint32_t IsProgressive() const { return progressive_; }

  // Init segments: codec is the sample entry's 4CC, channel_code the AC-3
  // channel code (4 for other codecs).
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
  // A protected track whose key is not there yet keeps its configuration.
  void SetAudioCodecInfo(uint32_t codec, const uint8_t* config, uint32_t size, uint32_t sample_rate,
                         uint8_t channel_code);
  void SetVideoCodecInfo(const uint8_t* config, uint32_t size);
  // Copies of the init segments (empty while none was built).
  void GetAudioInitSegment(std::vector<uint8_t>& out) const { out.clear(); }
  void GetVideoInitSegment(std::vector<uint8_t>& out) const { out.clear(); }

 private:
  const std::string app_;
  const std::string stream_;
  const uint32_t chunk_duration_;
  const uint64_t chunk_count_;
  const uint32_t template_kind_;
  const uint64_t id_;
  uint64_t video_bitrate_ = 0;
  uint64_t audio_bitrate_ = 0;
  uint32_t frame_rate_numerator_ = 0;
  uint32_t frame_rate_denominator_ = 0;
  uint32_t progressive_ = 0;
};

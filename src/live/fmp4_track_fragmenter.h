#pragma once
// The fragmented-MP4 writer of one track of a live output (DASH or fMP4
// HLS): it collects samples and closes them into moof/mdat fragments.
//
// So far it keeps what the stream's setup tells it (log name, partner, reset
// mode, codec and protection scheme, parameter sets); it collects no samples.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The parsed H.264 and H.265 parameter sets a protected track needs to find
// the slice data of its samples; made by the fMP4 segment lists.
struct AvcParameterSetRecord;
struct HevcParameterSetRecord;

class Fmp4TrackFragmenter {
 public:
  // Log kinds.
  static constexpr int kLogDvr = 0;
  static constexpr int kLogHls = 1;
  static constexpr int kLogDash = 2;

  explicit Fmp4TrackFragmenter(bool video) : video_(video) {}
  Fmp4TrackFragmenter(const Fmp4TrackFragmenter&) = delete;
  Fmp4TrackFragmenter& operator=(const Fmp4TrackFragmenter&) = delete;

  bool IsVideo() const { return video_; }
  // kind 0 "dvr", 1 "hls", any other "dash".
  void SetLogName(const std::string& stream_name, int kind);
  const std::string& GetStreamName() const { return stream_name_; }
  const char* GetLogKind() const { return log_kind_; }
  // The other track of the same output: their timelines restart together.
  void SetPartner(Fmp4TrackFragmenter* partner) { partner_ = partner; }
  Fmp4TrackFragmenter* GetPartner() const { return partner_; }
  void EnableHardReset() { hard_reset_ = true; }
  bool IsHardResetEnabled() const { return hard_reset_; }
  // Sample-entry codec and subsample protection scheme (4CCs).
  void SetCodec(uint32_t codec, uint32_t scheme) {
    codec_ = codec;
    scheme_ = scheme;
  }
  uint32_t GetCodec() const { return codec_; }
  uint32_t GetScheme() const { return scheme_; }
  void SetAvcParameterSets(std::shared_ptr<const AvcParameterSetRecord> sets) { avc_sets_ = std::move(sets); }
  void SetHevcParameterSets(std::shared_ptr<const HevcParameterSetRecord> sets) { hevc_sets_ = std::move(sets); }

 private:
  const bool video_;
  std::string stream_name_;
  const char* log_kind_ = "dash";
  Fmp4TrackFragmenter* partner_ = nullptr;
  bool hard_reset_ = false;
  uint32_t codec_ = 0;
  uint32_t scheme_ = 0;
  std::shared_ptr<const AvcParameterSetRecord> avc_sets_;
  std::shared_ptr<const HevcParameterSetRecord> hevc_sets_;
};

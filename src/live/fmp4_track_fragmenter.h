#pragma once
// The fragmented-MP4 writer of one track of a live output (DASH, fMP4 HLS or
// the DVR): it collects the samples of the open fragment, keeps the track's
// decode timeline running across fragments, and closes the fragment into
// one styp + sidx + moof + mdat block, encrypting the samples on the way
// when the track is protected ('cenc' or 'cbcs').
//
// It does not decide where fragments are cut. Calling order per fragment:
// SetBaseTime (first sample, or a timeline restart), the add operations,
// PrepareSegment, a close into storage of the prepared size, Reset. The
// timestamp-driven adds (DASH, DVR) and the duration-driven ones (fMP4 HLS,
// with CloseFragmentWithTracker) are not mixed on one fragmenter.
//
// Not thread-safe: the owner serialises every call, the partner's included.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "drm/cenc_encryption.h"
#include "drm/drm_manager.h"
#include "formats/isobmff_segment.h"

class DurationTracker;

class Fmp4TrackFragmenter {
 public:
  // Log kinds of SetLogName.
  static constexpr int kLogDvr = 0;
  static constexpr int kLogHls = 1;
  static constexpr int kLogDash = 2;
  // The sample bytes of one fragment (20 MiB, grown in 100 KiB steps).
  static constexpr uint32_t kSampleBufferStep = 102400;
  static constexpr uint32_t kSampleBufferMax = 20971520;

  explicit Fmp4TrackFragmenter(bool video);
  ~Fmp4TrackFragmenter();
  Fmp4TrackFragmenter(const Fmp4TrackFragmenter&) = delete;
  Fmp4TrackFragmenter& operator=(const Fmp4TrackFragmenter&) = delete;

  bool IsVideo() const { return video_; }
  // kind: kLogDvr "dvr", kLogHls "hls", anything else "dash".
  void SetLogName(const std::string& stream_name, int kind);
  const std::string& GetStreamName() const { return stream_name_; }
  const char* GetLogKind() const { return log_kind_; }
  // The other track of the same output: when the source timeline steps
  // back, the second track to reset re-aligns on the first.
  void SetPartner(Fmp4TrackFragmenter* partner) { partner_.partner = partner; }
  Fmp4TrackFragmenter* GetPartner() const { return partner_.partner; }
  void EnableHardReset() { hard_reset_ = true; }
  bool IsHardResetEnabled() const { return hard_reset_; }
  bool HadHardReset() const { return hard_reset_seen_; }

  // The timeline restarts at time (decode), time + offset (presentation);
  // samples already added stay. A timescale of 0 keeps the current one.
  void SetBaseTime(uint64_t time, uint32_t offset, uint32_t timescale);
  // Sample-entry codec ('avc1'/'hvc1' samples get subsample maps when
  // protected) and the scheme of the track's init segment.
  void SetCodec(uint32_t codec, uint32_t scheme) {
    codec_ = codec;
    subsample_scheme_ = scheme;
  }
  uint32_t GetCodec() const { return codec_; }
  uint32_t GetScheme() const { return subsample_scheme_; }
  // Replaces the protection record; the IV is drawn again at the next
  // PrepareSegment unless the record brings one.
  void SetCencParams(const CencSegmentParams& params);
  const CencSegmentParams& GetCencParams() const { return protection_; }
  // The track's syntax parser ('cbcs' slice headers are read with it),
  // built once from the decoder configuration and shared read-only.
  void SetAvcParameterSets(std::shared_ptr<const AvcSyntaxParser> parser) { avc_parser_ = std::move(parser); }
  void SetHevcParameterSets(std::shared_ptr<const HevcSyntaxParser> parser) { hevc_parser_ = std::move(parser); }
  const std::shared_ptr<const AvcSyntaxParser>& GetAvcParameterSets() const { return avc_parser_; }
  const std::shared_ptr<const HevcSyntaxParser>& GetHevcParameterSets() const { return hevc_parser_; }

  // Timestamp-driven adds: the previous sample lasts until this one.
  void AddVideoSample(const uint8_t* data, uint32_t size, uint64_t timestamp, uint32_t composition_offset);
  void AddAudioSample(const uint8_t* data, uint32_t size, uint64_t timestamp);
  // Duration-driven adds: the previous sample's duration is given.
  void AddVideoSampleWithDuration(const uint8_t* data, uint32_t size, uint64_t previous_duration,
                                  uint32_t composition_offset);
  void AddAudioSampleWithDuration(const uint8_t* data, uint32_t size, uint64_t previous_duration);

  // Settles the protection of the open fragment (IVs, subsample maps, pssh)
  // and returns the exact size the next close writes; 0 when the fragment
  // cannot be written: too large for its boxes, or protected without an IV
  // or a usable subsample map (it is never written clear instead).
  uint32_t PrepareSegment();
  // Closes the timeline of the fragment and writes it into out (capacity
  // bytes, at least the prepared size). Returns the bytes written; 0 with
  // out null (the timing still advances) or when the write failed
  // (LastCloseFailed: nothing usable is in out).
  uint32_t CloseFragment(uint64_t end_timestamp, uint32_t boundary_offset, uint8_t* out, uint32_t capacity);
  uint32_t CloseFragmentWithTracker(const DurationTracker& tracker, uint8_t* out, uint32_t capacity);
  bool LastCloseFailed() const { return last_close_failed_; }
  // Opens the next fragment at timestamp (+ boundary_offset presentation).
  void Reset(uint64_t timestamp, uint32_t boundary_offset, bool skip_hard_reset_check);
  void NotifyPartnerReset(uint64_t timestamp, uint64_t decode_time, uint32_t timescale);

  uint32_t GetTimescale() const { return timescale_; }
  uint32_t GetSequenceNumber() const { return sequence_number_; }
  void SetSequenceNumber(uint32_t value) { sequence_number_ = value; }
  uint64_t GetFragmentStart() const { return fragment_start_; }
  uint64_t GetDecodeTime() const { return decode_time_; }
  uint64_t GetBaseDecodeTime() const { return base_decode_time_; }
  uint32_t GetSampleCount() const { return static_cast<uint32_t>(records_.size()); }
  uint64_t GetPayloadBytes() const { return sample_buffer_.Size(); }
  uint64_t GetLastFragmentDuration() const { return last_fragment_duration_; }
  void GetLastFragmentDurationSecMs(uint64_t& seconds, uint64_t& milliseconds) const;
  bool IsOverflowed() const { return overflowed_; }

 private:
  class SampleEncryptor;
  struct PartnerLink {
    Fmp4TrackFragmenter* partner = nullptr;
    bool has_info = false;
    uint64_t reset_timestamp = 0;
    uint64_t decode_time = 0;
    uint32_t timescale = 0;
    void Clear() { has_info = false, reset_timestamp = 0, decode_time = 0, timescale = 0; }
  };

  void AppendRecord(const uint8_t* data, uint32_t size, uint32_t composition_offset);
  void WritePendingDuration();
  bool IsProtected() const { return protection_.enabled && !protection_.keys.empty(); }
  bool BuildEntries();
  uint32_t WriteFragment(uint64_t duration, uint8_t* out, uint32_t capacity);
  void Describe(uint64_t duration, Dash::ISOBMFF::MediaSegmentParams& params,
                Dash::ISOBMFF::MediaSegmentProtection& protection);
  const char* TrackName() const { return video_ ? "video" : "audio"; }

  // Sample bytes of the open fragment, and one record per sample (its
  // duration, composition offset and size; data set when written).
  SocketBuffer sample_buffer_;
  std::vector<Dash::ISOBMFF::MediaSegmentSample> records_;
  std::vector<uint32_t> offsets_;
  const bool video_;
  uint32_t timescale_ = 1000;
  uint32_t sequence_number_ = 0;
  uint64_t decode_time_ = 0;
  uint64_t base_decode_time_ = 0;
  uint64_t fragment_start_ = 0;
  uint64_t presentation_end_ = 0;
  uint64_t reset_timestamp_ = 0;
  uint64_t last_fragment_duration_ = 0;
  bool has_composition_offsets_ = false;
  bool overflowed_ = false;
  uint64_t last_timestamp_ = 0;
  uint64_t last_duration_ = 0;
  bool pending_duration_ = false;
  bool hard_reset_ = false;
  bool hard_reset_seen_ = false;
  bool last_close_failed_ = false;
  const char* log_kind_ = "dash";
  std::string stream_name_;
  PartnerLink partner_;

  // Protection.
  CencSegmentParams protection_;
  Cenc::Block16 iv_{};
  bool iv_set_ = false;
  uint32_t codec_ = 0;
  uint32_t subsample_scheme_;
  // Entries of the open fragment: the first entry_count_ are in use; the
  // rest keep their storage for the next fragments.
  std::vector<SampleEncryptionEntry> entries_;
  uint32_t entry_count_ = 0;
  bool pssh_checked_ = false;
  bool pssh_valid_ = false;
  // What PrepareSegment settled: whether the fragment may be written.
  bool prepared_ok_ = false;
  std::shared_ptr<const AvcSyntaxParser> avc_parser_;
  std::shared_ptr<const HevcSyntaxParser> hevc_parser_;
  std::unique_ptr<SampleEncryptor> encryptor_;
};

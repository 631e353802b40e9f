#pragma once
// Fragment boxes and the layout of a media segment: one movie fragment of
// track 1, written as styp, sidx, moof, mdat in one pass into a buffer
// sized beforehand. The track-run rows and the sample bytes go straight to
// their final place, so nothing is copied twice.
//
// Writing a segment (MediaSegmentLayout computes every number):
//   1. M = moof without rows, R = rows, D = mdat; the moof starts at 76.
//   2. styp ('msdh' [msdh, msix]) at 0, sidx at 24 (referenced size M+R+D).
//   3. moof tree: mfhd, [pssh], traf: tfhd, tfdt, [sbgp, sgpd], trun (rows at
//      the layout's row offset, data offset M+R+8), [saiz, saio, senc].
//   4. Mdat at 76+M+R; per sample: Mdat::Append, Trun::AddSample.
//   5. Write the moof at 76, then the mdat at 76+M+R.
// Readers of stored segments (the VOD loader) accept only this shape: a
// version-1 sidx with one reference and SAP word 0x90000000, one traf with
// track_ID 1, trun flags 0x000301, 0x000305, 0x000B01 or 0x000B05.
#include <cstdint>

#include "formats/isobmff_box.h"

namespace Dash::ISOBMFF {

class Mfhd;
class Traf;
class Tfhd;
class Tfdt;
class Trun;
class Pssh;
class Sbgp;
class Sgpd;
class Saiz;
class Saio;
class Senc;

// Writes mfhd, pssh (optional), traf.
class Moof final : public Box {
 public:
  Moof() : Box(FourCC("moof")) {}
  uint32_t WritePayload(uint8_t* out) override;

  void SetMfhd(Mfhd* box) { mfhd_ = box; }
  void SetPssh(Pssh* box) { pssh_ = box; }
  void SetTraf(Traf* box) { traf_ = box; }

  // 88: 8 + mfhd 16 + the traf without rows or optional boxes (64). Computed
  // once.
  static uint32_t GetFixedSize();

 private:
  Mfhd* mfhd_ = nullptr;
  Pssh* pssh_ = nullptr;  // optional
  Traf* traf_ = nullptr;
};

// Writes tfhd, tfdt, sbgp, sgpd, trun, saiz, saio, senc; the optional ones
// (sbgp ... senc) only once their Attach was called.
class Traf final : public Box {
 public:
  explicit Traf(Moof& moof) : Box(FourCC("traf"), &moof) { moof.SetTraf(this); }
  uint32_t WritePayload(uint8_t* out) override;

  void SetTfhd(Tfhd* box) { tfhd_ = box; }
  void SetTfdt(Tfdt* box) { tfdt_ = box; }
  void SetTrun(Trun* box) { trun_ = box; }
  void SetSbgp(Sbgp* box) { sbgp_ = box; }
  void SetSgpd(Sgpd* box) { sgpd_ = box; }
  void SetSaiz(Saiz* box) { saiz_ = box; }
  void SetSaio(Saio* box) { saio_ = box; }
  void SetSenc(Senc* box) { senc_ = box; }

  // 64: 8 + tfhd 16 + tfdt 20 + trun 20. Computed once.
  static uint32_t GetFixedSize();

 private:
  Tfhd* tfhd_ = nullptr;
  Tfdt* tfdt_ = nullptr;
  Trun* trun_ = nullptr;
  Sbgp* sbgp_ = nullptr;
  Sgpd* sgpd_ = nullptr;
  Saiz* saiz_ = nullptr;
  Saio* saio_ = nullptr;
  Senc* senc_ = nullptr;
};

class Mfhd final : public FullBox {
 public:
  Mfhd(Moof& moof, uint32_t sequence_number)
      : FullBox(FourCC("mfhd"), 0, 0, &moof), sequence_number_(sequence_number) {
    moof.SetMfhd(this);
  }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 16; }

 private:
  uint32_t sequence_number_;
};

// track_ID 1 and nothing else: the defaults come from trex.
class Tfhd final : public FullBox {
 public:
  static constexpr uint32_t kDefaultBaseIsMoof = 0x020000;

  Tfhd(Traf& traf, bool base_is_moof) : FullBox(FourCC("tfhd"), 0, base_is_moof ? kDefaultBaseIsMoof : 0, &traf) {
    traf.SetTfhd(this);
  }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 16; }
};

// Version 1: the decode time in full 64 bits.
class Tfdt final : public FullBox {
 public:
  Tfdt(Traf& traf, uint64_t base_media_decode_time)
      : FullBox(FourCC("tfdt"), 1, 0, &traf), base_media_decode_time_(base_media_decode_time) {
    traf.SetTfdt(this);
  }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 20; }

 private:
  uint64_t base_media_decode_time_;
};

// Rows of duration and size (and composition offset) written in place by
// AddSample, before the moof is written. With first-sample-flags (video)
// first_sample_flags is 0: the first sample is a sync sample and the others
// take trex's "not a sync sample".
class Trun final : public FullBox {
 public:
  static constexpr uint32_t kDataOffsetPresent = 0x000001;
  static constexpr uint32_t kFirstSampleFlagsPresent = 0x000004;
  static constexpr uint32_t kSampleDurationPresent = 0x000100;
  static constexpr uint32_t kSampleSizePresent = 0x000200;
  static constexpr uint32_t kCompositionOffsetsPresent = 0x000800;

  // rows: where the first row goes, the first byte after the trun's fixed
  // fields. data_offset: from the moof's first byte to the first sample byte.
  // version 1 makes the composition offsets signed.
  Trun(Traf& traf, bool first_sample_flags, bool composition_offsets, uint8_t* rows, int32_t data_offset,
       uint8_t version = 0);
  uint32_t WritePayload(uint8_t* out) override;

  // The composition offset is written only when enabled, as a 32-bit value
  // (unsigned in version 0, signed in version 1).
  void AddSample(uint32_t duration, uint32_t composition_offset, uint32_t size) {
    uint8_t* row = rows_ + rows_written_;
    Put32(row, duration);
    Put32(row + 4, size);
    if (composition_offsets_) {
      Put32(row + 8, composition_offset);
      rows_written_ += 12;
    } else {
      rows_written_ += 8;
    }
    ++sample_count_;
  }
  uint32_t GetSampleCount() const { return sample_count_; }

  static constexpr uint32_t GetFlags(bool first_sample_flags, bool composition_offsets) {
    return kDataOffsetPresent | kSampleDurationPresent | kSampleSizePresent |
           (first_sample_flags ? kFirstSampleFlagsPresent : 0) | (composition_offsets ? kCompositionOffsetsPresent : 0);
  }
  static constexpr uint64_t GetEntriesSize(bool composition_offsets, uint64_t samples) {
    return (composition_offsets ? 12 : 8) * samples;
  }
  // 20, or 24 with first-sample-flags.
  static constexpr uint32_t GetFixedSize(bool first_sample_flags) { return first_sample_flags ? 24 : 20; }

 private:
  bool first_sample_flags_;
  bool composition_offsets_;
  uint8_t* rows_;
  int32_t data_offset_;
  uint32_t rows_written_ = 0;
  uint32_t sample_count_ = 0;
};

// Version 1, one reference (the whole fragment) starting with a SAP of
// type 1.
class Sidx final : public FullBox {
 public:
  Sidx(uint32_t timescale, uint64_t earliest_presentation_time, uint32_t referenced_size,
       uint32_t subsegment_duration)
      : FullBox(FourCC("sidx"), 1, 0, nullptr),
        timescale_(timescale),
        earliest_presentation_time_(earliest_presentation_time),
        referenced_size_(referenced_size),
        subsegment_duration_(subsegment_duration) {}
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 52; }

 private:
  uint32_t timescale_;
  uint64_t earliest_presentation_time_;
  uint32_t referenced_size_;
  uint32_t subsegment_duration_;
};

// The styp of a media segment: 'msdh' [msdh, msix], 24 bytes.
uint32_t WriteSegmentStyp(uint8_t* out);
inline constexpr uint32_t kSegmentStypSize = 24;

// Where everything of a media segment goes, from what the caller knows
// before writing: the sizes of the optional boxes (0 when absent; see the
// static sizes of isobmff_encryption.h), the sample count and bytes.
struct MediaSegmentLayout {
  struct Input {
    uint32_t sample_count = 0;
    uint64_t sample_bytes = 0;
    bool first_sample_flags = false;   // video
    bool composition_offsets = false;
    uint32_t pssh_bytes = 0;           // prepared pssh boxes in the moof
    uint32_t sample_group_bytes = 0;   // sbgp + sgpd
    uint32_t saiz_bytes = 0;
    uint32_t saio_bytes = 0;
    uint32_t senc_bytes = 0;
  };

  uint64_t moof_fixed = 0;    // M: the moof without its rows
  uint64_t rows = 0;          // R
  uint64_t mdat = 0;          // D: 8 + sample bytes
  uint64_t moof_offset = 0;   // 76, from the segment start
  uint64_t row_offset = 0;    // first trun row, from the segment start
  uint64_t mdat_offset = 0;   // from the segment start
  uint64_t data_offset = 0;   // trun data_offset: M + R + 8
  uint64_t saio_offset = 0;   // first IV inside senc, from the moof start
  uint64_t referenced_size = 0;  // sidx: M + R + D
  uint64_t segment_size = 0;

  static MediaSegmentLayout Compute(const Input& input);
  // False when a field the boxes write in 32 bits (or the sidx's 31-bit
  // referenced size, the trun's signed data offset) cannot hold its value;
  // such a segment must not be written.
  bool Fits() const;
};

}  // namespace Dash::ISOBMFF

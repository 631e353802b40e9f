#pragma once
// Common-encryption boxes (ISO/IEC 23001-7, schemes 'cenc' and 'cbcs'):
// - in an init segment, the sinf of an 'enca'/'encv' entry (frma with the
//   clear format, schm, schi with tenc) and the movie's pssh boxes;
// - in a media segment, a pssh in the moof, the 'seig' sample group (sbgp,
//   sgpd) and the per-sample data (senc, with saiz and saio pointing at it).
// Keys, IVs, subsample maps and pssh data come from the DRM code; the
// sample encryption is done there too. Like every box, these check nothing
// (isobmff_box.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/isobmff_box.h"
#include "formats/isobmff_fragment.h"
#include "formats/isobmff_movie.h"
#include "formats/isobmff_sample_entries.h"
#include "formats/sample_encryption_view.h"

namespace Dash::ISOBMFF {

inline constexpr uint32_t kSchemeCenc = FourCC("cenc");
inline constexpr uint32_t kSchemeCbcs = FourCC("cbcs");
inline constexpr uint32_t kKeyIdSize = 16;
inline constexpr uint32_t kConstantIvSize = 16;
inline constexpr uint32_t kSystemIdSize = 16;

class Frma;
class Schm;
class Schi;
class Tenc;

// Children frma, schm, schi, all required. Links itself to its entry.
class Sinf final : public Box {
 public:
  explicit Sinf(EncryptedAudioSampleEntry& entry) : Box(FourCC("sinf"), &entry) { entry.SetSinf(this); }
  explicit Sinf(EncryptedVisualSampleEntry& entry) : Box(FourCC("sinf"), &entry) { entry.SetSinf(this); }
  uint32_t WritePayload(uint8_t* out) override;

  void SetFrma(Frma* box) { frma_ = box; }
  void SetSchm(Schm* box) { schm_ = box; }
  void SetSchi(Schi* box) { schi_ = box; }
  const Frma* GetFrma() const { return frma_; }

  // 80 for 'cenc', 97 for 'cbcs'.
  static constexpr uint32_t GetSize(uint32_t scheme);

 private:
  Frma* frma_ = nullptr;
  Schm* schm_ = nullptr;
  Schi* schi_ = nullptr;
};

// The clear entry type the protected entry stands for ('mp4a', 'avc1', ...).
class Frma final : public Box {
 public:
  Frma(Sinf& sinf, uint32_t original_format) : Box(FourCC("frma"), &sinf), format_(original_format) {
    sinf.SetFrma(this);
  }
  uint32_t WritePayload(uint8_t* out) override;
  uint32_t GetOriginalFormat() const { return format_; }
  static constexpr uint32_t GetSize() { return 12; }

 private:
  uint32_t format_;
};

class Schm final : public FullBox {
 public:
  Schm(Sinf& sinf, uint32_t scheme) : FullBox(FourCC("schm"), 0, 0, &sinf), scheme_(scheme) { sinf.SetSchm(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 20; }

 private:
  uint32_t scheme_;
};

class Schi final : public Box {
 public:
  explicit Schi(Sinf& sinf) : Box(FourCC("schi"), &sinf) { sinf.SetSchi(this); }
  uint32_t WritePayload(uint8_t* out) override;
  void SetTenc(Tenc* box) { tenc_ = box; }
  static constexpr uint32_t GetSize(uint32_t scheme);

 private:
  Tenc* tenc_ = nullptr;
};

// 'cenc': version 0, pattern 0, 8-byte per-sample IVs. 'cbcs': version 1,
// pattern 1:9 when the pattern flag is set (video) else 0 (audio: whole
// blocks), no per-sample IV but the 16-byte constant IV. The key id and the
// constant IV are zeros until set.
class Tenc final : public FullBox {
 public:
  Tenc(Schi& schi, uint32_t scheme, bool pattern);
  uint32_t WritePayload(uint8_t* out) override;
  void SetKeyId(const uint8_t* key_id);          // 16 bytes
  void SetConstantIv(const uint8_t* constant_iv);  // 16 bytes
  // 32 for 'cenc', 49 for 'cbcs'.
  static constexpr uint32_t GetSize(uint32_t scheme) { return scheme == kSchemeCenc ? 32 : 49; }

 private:
  uint32_t scheme_;
  bool pattern_;
  uint8_t key_id_[kKeyIdSize] = {};
  uint8_t constant_iv_[kConstantIvSize] = {};
};

constexpr uint32_t Schi::GetSize(uint32_t scheme) { return 8 + Tenc::GetSize(scheme); }
constexpr uint32_t Sinf::GetSize(uint32_t scheme) {
  return 8 + Frma::GetSize() + Schm::GetSize() + Schi::GetSize(scheme);
}

// Protection-system headers.
// - Prepared form (under the moov or a moof): a string of complete pssh
//   boxes back to back, as key servers deliver them. Written verbatim when
//   it is non-empty and passes PsshBoxesValid (which logs why not);
//   otherwise nothing is written and the segment stays valid without it.
// - Standalone form (a root): version 0, no key ids: SystemID, DataSize,
//   Data. MakePsshBox builds one.
// The bytes stay the caller's until the write.
class Pssh final : public FullBox {
 public:
  Pssh(Moov& moov, const uint8_t* boxes, uint32_t length);
  Pssh(Moof& moof, const uint8_t* boxes, uint32_t length);
  Pssh(const uint8_t* system_id, const uint8_t* data, uint32_t length);

  uint32_t Write(uint8_t* out) override;
  uint32_t WritePayload(uint8_t* out) override;

  // The standalone form.
  static constexpr uint32_t GetSize(uint32_t data_length) { return 32 + data_length; }
  // What the prepared form will write: length when the string is non-empty
  // and valid, else 0. Silent: the write logs an invalid string.
  static uint32_t GetPreparedSize(const uint8_t* boxes, uint32_t length);

 private:
  bool prepared_;
  const uint8_t* data_;
  uint32_t length_;
  uint8_t system_id_[kSystemIdSize] = {};
};

// One standalone pssh box (version 0, no key ids); empty when the data
// cannot fit a 32-bit box.
std::string MakePsshBox(const uint8_t* system_id, const std::string& data);

// Whether the bytes are a sequence of whole pssh boxes. Logs
// "invalid pssh atom. type=%u" for a box of another type and
// "invalid pssh atom content" for a header that does not fit, a box that
// runs past the end, or a size below its own header. A size of 0 (32- or
// 64-bit) runs to the end. Empty input is valid.
bool PsshBoxesValid(const uint8_t* data, size_t size);
bool PsshBoxesValid(const std::string& boxes);

// The 'seig' sample group of a fragment: all its samples (sbgp) take
// description 1 of this fragment (sgpd).
class Sbgp final : public FullBox {
 public:
  Sbgp(Traf& traf, uint32_t sample_count)
      : FullBox(FourCC("sbgp"), 0, 0, &traf), traf_(traf), sample_count_(sample_count) {}
  void Attach() { traf_.SetSbgp(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 28; }

 private:
  Traf& traf_;
  uint32_t sample_count_;
};

// Version 1, one CencSampleEncryptionInformationGroupEntry. Until a key id
// is set it says isProtected 0 with IV size 0.
class Sgpd final : public FullBox {
 public:
  Sgpd(Traf& traf, uint32_t scheme, bool pattern);
  void Attach() { traf_.SetSgpd(this); }
  uint32_t WritePayload(uint8_t* out) override;
  // Also marks the entry protected.
  void SetKeyId(const uint8_t* key_id);
  void SetConstantIv(const uint8_t* constant_iv);
  // 44 for 'cenc', 61 for 'cbcs'.
  static constexpr uint32_t GetSize(uint32_t scheme) { return scheme == kSchemeCenc ? 44 : 61; }

 private:
  Traf& traf_;
  uint32_t scheme_;
  bool pattern_;
  bool protected_ = false;
  uint8_t key_id_[kKeyIdSize] = {};
  uint8_t constant_iv_[kConstantIvSize] = {};
};

// Per entry: its IV when it has one; with the subsample flag (flags 0x2)
// the subsample count and the (clear u16, protected u32) pairs. The flag
// must equal every entry's subsamples_present, so that saiz (which sizes
// each entry from its view) agrees with what is written here. Writes
// nothing when the entries carry no auxiliary bytes at all (a 'cbcs' audio
// fragment with its constant IV).
class Senc final : public FullBox {
 public:
  static constexpr uint32_t kUseSubsampleEncryption = 0x000002;

  Senc(Traf& traf, SampleEncryptionList entries, bool subsamples)
      : FullBox(FourCC("senc"), 0, subsamples ? kUseSubsampleEncryption : 0, &traf),
        traf_(traf),
        entries_(entries),
        subsamples_(subsamples) {}
  void Attach() { traf_.SetSenc(this); }
  uint32_t Write(uint8_t* out) override;
  uint32_t WritePayload(uint8_t* out) override;

  // 16 + the auxiliary bytes when there are any, else 0.
  static uint64_t GetSize(const SampleEncryptionList& entries, bool subsamples);

 private:
  Traf& traf_;
  SampleEncryptionList entries_;
  bool subsamples_;
};

// One size per sample, or one uniform size. Sizes are one byte: a fragment
// whose entries need 256 bytes or more carries no saiz/saio (the senc stays).
class Saiz final : public FullBox {
 public:
  Saiz(Traf& traf, SampleEncryptionList entries, bool uniform, uint8_t uniform_size)
      : FullBox(FourCC("saiz"), 0, 0, &traf),
        traf_(traf),
        entries_(entries),
        uniform_(uniform),
        uniform_size_(uniform_size) {}
  void Attach() { traf_.SetSaiz(this); }
  uint32_t WritePayload(uint8_t* out) override;
  // 17 when uniform, else 17 + one byte per entry.
  static constexpr uint64_t GetSize(bool uniform, uint64_t entries) { return uniform ? 17 : 17 + entries; }

 private:
  Traf& traf_;
  SampleEncryptionList entries_;
  bool uniform_;
  uint8_t uniform_size_;
};

// One offset: from the moof's first byte to the first IV inside senc.
class Saio final : public FullBox {
 public:
  Saio(Traf& traf, uint32_t offset) : FullBox(FourCC("saio"), 0, 0, &traf), traf_(traf), offset_(offset) {}
  void Attach() { traf_.SetSaio(this); }
  uint32_t WritePayload(uint8_t* out) override;
  static constexpr uint32_t GetSize() { return 20; }

 private:
  Traf& traf_;
  uint32_t offset_;
};

}  // namespace Dash::ISOBMFF

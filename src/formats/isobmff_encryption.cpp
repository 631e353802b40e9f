#include "formats/isobmff_encryption.h"

#include <cstring>
#include <limits>

#include "core/base/logger.h"
#include "formats/mp4_box_header.h"

namespace Dash::ISOBMFF {

namespace {

// The tenc/sgpd pattern byte: 1 encrypted block in 10 for 'cbcs' video.
uint8_t PatternByte(uint32_t scheme, bool pattern) {
  if (scheme == kSchemeCenc) return 0;
  return pattern ? 0x19 : 0;
}

bool CheckPsshBoxes(const uint8_t* data, size_t size, bool log) {
  uint64_t position = 0;
  try {
    while (position < size) {
      const MP4BoxHeader header(data, size, position);
      if (header.GetType() != FourCC("pssh")) {
        if (log) LogError("invalid pssh atom. type=%u", header.GetType());
        return false;
      }
      position += header.GetSize();  // never 0: the reader refuses sizes below the header
    }
  } catch (const InvalidFileformatMP4LoaderException&) {
    if (log) LogError("invalid pssh atom content");
    return false;
  }
  return true;
}

}  // namespace

uint32_t Sinf::WritePayload(uint8_t* out) {
  uint32_t n = frma_->Write(out);
  n += schm_->Write(out + n);
  return n + schi_->Write(out + n);
}

uint32_t Frma::WritePayload(uint8_t* out) {
  Put32(out, WrittenEntryType(format_));
  return 4;
}

uint32_t Schm::WritePayload(uint8_t* out) {
  Put32(out, scheme_);
  Put32(out + 4, 0x00010000);  // scheme_version 1.0
  return 8;
}

uint32_t Schi::WritePayload(uint8_t* out) { return tenc_->Write(out); }

Tenc::Tenc(Schi& schi, uint32_t scheme, bool pattern)
    : FullBox(FourCC("tenc"), scheme == kSchemeCenc ? 0 : 1, 0, &schi), scheme_(scheme), pattern_(pattern) {
  schi.SetTenc(this);
}

void Tenc::SetKeyId(const uint8_t* key_id) { std::memcpy(key_id_, key_id, kKeyIdSize); }

void Tenc::SetConstantIv(const uint8_t* constant_iv) { std::memcpy(constant_iv_, constant_iv, kConstantIvSize); }

uint32_t Tenc::WritePayload(uint8_t* out) {
  const bool cenc = scheme_ == kSchemeCenc;
  Put8(out, 0);  // reserved
  Put8(out + 1, PatternByte(scheme_, pattern_));
  Put8(out + 2, 1);  // default_isProtected
  Put8(out + 3, cenc ? 8 : 0);  // default_Per_Sample_IV_Size
  PutBytes(out + 4, key_id_, kKeyIdSize);
  if (cenc) return 20;
  Put8(out + 20, kConstantIvSize);
  PutBytes(out + 21, constant_iv_, kConstantIvSize);
  return 37;
}

Pssh::Pssh(Moov& moov, const uint8_t* boxes, uint32_t length)
    : FullBox(FourCC("pssh"), 0, 0, &moov), prepared_(true), data_(boxes), length_(length) {
  moov.SetPssh(this);
}

Pssh::Pssh(Moof& moof, const uint8_t* boxes, uint32_t length)
    : FullBox(FourCC("pssh"), 0, 0, &moof), prepared_(true), data_(boxes), length_(length) {
  moof.SetPssh(this);
}

Pssh::Pssh(const uint8_t* system_id, const uint8_t* data, uint32_t length)
    : FullBox(FourCC("pssh"), 0, 0, nullptr), prepared_(false), data_(data), length_(length) {
  std::memcpy(system_id_, system_id, kSystemIdSize);
}

uint32_t Pssh::Write(uint8_t* out) {
  if (!prepared_) return FullBox::Write(out);
  if (length_ == 0 || !CheckPsshBoxes(data_, length_, true)) return 0;
  PutBytes(out, data_, length_);
  return GetCurrentSize();
}

uint32_t Pssh::WritePayload(uint8_t* out) {
  PutBytes(out, system_id_, kSystemIdSize);
  Put32(out + kSystemIdSize, length_);  // DataSize
  PutBytes(out + kSystemIdSize + 4, data_, length_);
  return kSystemIdSize + 4 + length_;
}

uint32_t Pssh::GetPreparedSize(const uint8_t* boxes, uint32_t length) {
  return length != 0 && CheckPsshBoxes(boxes, length, false) ? length : 0;
}

std::string MakePsshBox(const uint8_t* system_id, const std::string& data) {
  if (data.size() > std::numeric_limits<uint32_t>::max() - Pssh::GetSize(0)) return std::string();
  const uint32_t length = static_cast<uint32_t>(data.size());
  std::string box(Pssh::GetSize(length), '\0');
  Pssh pssh(system_id, reinterpret_cast<const uint8_t*>(data.data()), length);
  pssh.Write(reinterpret_cast<uint8_t*>(box.data()));
  return box;
}

bool PsshBoxesValid(const uint8_t* data, size_t size) { return CheckPsshBoxes(data, size, true); }

bool PsshBoxesValid(const std::string& boxes) {
  return PsshBoxesValid(reinterpret_cast<const uint8_t*>(boxes.data()), boxes.size());
}

uint32_t Sbgp::WritePayload(uint8_t* out) {
  Put32(out, FourCC("seig"));  // grouping_type
  Put32(out + 4, 1);  // entry_count
  Put32(out + 8, sample_count_);
  Put32(out + 12, 0x00010001);  // description 1 of this fragment
  return 16;
}

Sgpd::Sgpd(Traf& traf, uint32_t scheme, bool pattern)
    : FullBox(FourCC("sgpd"), 1, 0, &traf), traf_(traf), scheme_(scheme), pattern_(pattern) {}

void Sgpd::SetKeyId(const uint8_t* key_id) {
  std::memcpy(key_id_, key_id, kKeyIdSize);
  protected_ = true;
}

void Sgpd::SetConstantIv(const uint8_t* constant_iv) { std::memcpy(constant_iv_, constant_iv, kConstantIvSize); }

uint32_t Sgpd::WritePayload(uint8_t* out) {
  const bool cenc = scheme_ == kSchemeCenc;
  const uint32_t entry_size = cenc ? 20 : 37;
  Put32(out, FourCC("seig"));  // grouping_type
  Put32(out + 4, entry_size);  // default_length
  Put32(out + 8, 1);  // entry_count
  uint8_t* entry = out + 12;
  Put8(entry, 0);  // reserved
  Put8(entry + 1, PatternByte(scheme_, pattern_));
  Put8(entry + 2, protected_ ? 1 : 0);  // isProtected
  Put8(entry + 3, protected_ && cenc ? 8 : 0);  // Per_Sample_IV_Size
  PutBytes(entry + 4, key_id_, kKeyIdSize);
  if (!cenc) {
    Put8(entry + 20, kConstantIvSize);
    PutBytes(entry + 21, constant_iv_, kConstantIvSize);
  }
  return 12 + entry_size;
}

uint64_t Senc::GetSize(const SampleEncryptionList& entries, bool subsamples) {
  uint64_t aux = 0;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const SampleEncryptionView entry = entries[i];
    aux += (entry.iv_present ? 8 : 0) + (subsamples ? 2 + 6 * uint64_t(entry.subsample_count) : 0);
  }
  return aux > 0 ? 16 + aux : 0;
}

uint32_t Senc::Write(uint8_t* out) {
  if (GetSize(entries_, subsamples_) == 0) return 0;
  return FullBox::Write(out);
}

uint32_t Senc::WritePayload(uint8_t* out) {
  Put32(out, entries_.size());  // sample_count
  uint8_t* p = out + 4;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const SampleEncryptionView entry = entries_[i];
    if (entry.iv_present) {
      PutBytes(p, entry.iv, 8);
      p += 8;
    }
    if (!subsamples_) continue;
    Put16(p, static_cast<uint16_t>(entry.subsample_count));
    p += 2;
    for (uint32_t s = 0; s < entry.subsample_count; ++s) {
      Put16(p, static_cast<uint16_t>(entry.subsamples[s].clear_bytes));
      Put32(p + 2, entry.subsamples[s].protected_bytes);
      p += 6;
    }
  }
  return static_cast<uint32_t>(p - out);
}

uint32_t Saiz::WritePayload(uint8_t* out) {
  Put8(out, uniform_ ? uniform_size_ : 0);  // default_sample_info_size
  Put32(out + 1, entries_.size());  // sample_count
  if (uniform_) return 5;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    Put8(out + 5 + i, static_cast<uint8_t>(entries_[i].GetAuxInfoSize()));
  }
  return 5 + entries_.size();
}

uint32_t Saio::WritePayload(uint8_t* out) {
  Put32(out, 1);  // entry_count
  Put32(out + 4, offset_);
  return 8;
}

uint64_t SampleEncryptionList::GetTotalAuxInfoSize() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count_; ++i) total += (*this)[i].GetAuxInfoSize();
  return total;
}

bool SampleEncryptionList::GetUniformAuxInfoSize(uint32_t& size) const {
  size = count_ > 0 ? (*this)[0].GetAuxInfoSize() : 0;
  for (uint32_t i = 1; i < count_; ++i) {
    if ((*this)[i].GetAuxInfoSize() != size) return false;
  }
  return true;
}

}  // namespace Dash::ISOBMFF

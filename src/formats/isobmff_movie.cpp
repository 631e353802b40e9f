#include "formats/isobmff_movie.h"

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_sample_entries.h"

namespace Dash::ISOBMFF {

namespace {

// The identity matrix, as nine big-endian 32-bit values.
constexpr uint32_t kIdentityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

uint32_t PutMatrix(Box& box, uint8_t* out, bool has_matrix, const uint8_t* matrix) {
  if (has_matrix) {
    box.PutBytes(out, matrix, kMatrixSize);
  } else {
    for (uint32_t i = 0; i < 9; ++i) box.Put32(out + 4 * i, kIdentityMatrix[i]);
  }
  return kMatrixSize;
}

void CopyMatrix(const uint8_t* matrix, bool& has_matrix, uint8_t* copy) {
  has_matrix = matrix != nullptr;
  if (has_matrix) std::memcpy(copy, matrix, kMatrixSize);
}

}  // namespace

// ---- containers ----

uint32_t Moov::WritePayload(uint8_t* out) {
  uint32_t n = mvhd_->Write(out);
  n += mvex_->Write(out + n);
  n += trak_->Write(out + n);
  if (pssh_ != nullptr) n += pssh_->Write(out + n);
  return n;
}

uint32_t Moov::GetSize(TrackKind kind) { return 8 + Mvhd::GetSize() + Mvex::GetSize() + Trak::GetSize(kind); }

uint32_t Mvex::WritePayload(uint8_t* out) {
  uint32_t n = mehd_->Write(out);
  return n + trex_->Write(out + n);
}

uint32_t Trak::WritePayload(uint8_t* out) {
  uint32_t n = tkhd_->Write(out);
  if (edts_ != nullptr) n += edts_->Write(out + n);
  return n + mdia_->Write(out + n);
}

uint32_t Edts::WritePayload(uint8_t* out) { return elst_->Write(out); }

uint32_t Elst::WritePayload(uint8_t* out) {
  Put32(out, 1);  // entry_count
  Put32(out + 4, 0);  // segment_duration
  Put32(out + 8, media_time_);
  Put32(out + 12, 0x00010000);  // media_rate 1.0
  return 16;
}

uint32_t Trak::GetSize(TrackKind kind) { return 8 + Tkhd::GetSize() + Mdia::GetSize(kind); }

uint32_t Mdia::WritePayload(uint8_t* out) {
  uint32_t n = mdhd_->Write(out);
  n += hdlr_->Write(out + n);
  return n + minf_->Write(out + n);
}

uint32_t Mdia::GetSize(TrackKind kind) { return 8 + Mdhd::GetSize() + Hdlr::GetSize() + Minf::GetSize(kind); }

uint32_t Minf::WritePayload(uint8_t* out) {
  uint32_t n = 0;
  if (vmhd_ != nullptr) n += vmhd_->Write(out + n);
  if (smhd_ != nullptr) n += smhd_->Write(out + n);
  n += dinf_->Write(out + n);
  return n + stbl_->Write(out + n);
}

uint32_t Minf::GetSize(TrackKind kind) {
  const uint32_t header = kind == TrackKind::Video ? Vmhd::GetSize() : Smhd::GetSize();
  return 8 + header + Dinf::GetSize() + Stbl::GetSize(kind);
}

uint32_t Dinf::WritePayload(uint8_t* out) { return dref_->Write(out); }

uint32_t Stbl::WritePayload(uint8_t* out) {
  uint32_t n = stsd_->Write(out);
  n += stsz_->Write(out + n);
  n += stsc_->Write(out + n);
  n += stts_->Write(out + n);
  return n + stco_->Write(out + n);
}

uint32_t Stbl::GetSize(TrackKind kind) {
  const uint32_t entry = kind == TrackKind::Video ? VisualSampleEntry::GetSize() : AudioSampleEntry::GetSize();
  return 8 + Stsd::GetSize(entry) + SampleSizeBox::GetSize(0) + SampleToChunkBox::GetSize(0) +
         TimeToSampleBox::GetSize(0) + ChunkOffsetBox::GetSize(0);
}

// ---- full boxes ----

Mvhd::Mvhd(Moov& moov, uint32_t timescale, const uint8_t* matrix)
    : FullBox(FourCC("mvhd"), 0, 0, &moov), timescale_(timescale) {
  CopyMatrix(matrix, has_matrix_, matrix_);
  moov.SetMvhd(this);
}

uint32_t Mvhd::WritePayload(uint8_t* out) {
  Put32(out, 0);  // creation_time
  Put32(out + 4, 0);  // modification_time
  Put32(out + 8, timescale_);
  Put32(out + 12, 0);  // duration
  Put32(out + 16, 0x00010000);  // rate 1.0
  Put16(out + 20, 0x0100);  // volume 1.0
  Put16(out + 22, 0);
  Put32(out + 24, 0);
  Put32(out + 28, 0);
  PutMatrix(*this, out + 32, has_matrix_, matrix_);
  for (uint32_t i = 0; i < 6; ++i) Put32(out + 68 + 4 * i, 0);  // pre_defined
  Put32(out + 92, 2);  // next_track_ID
  return 96;
}

uint32_t Mehd::WritePayload(uint8_t* out) {
  Put64(out, fragment_duration_);
  return 8;
}

uint32_t Trex::WritePayload(uint8_t* out) {
  Put32(out, 1);  // track_ID
  Put32(out + 4, 1);  // default_sample_description_index
  Put32(out + 8, 0);  // default_sample_duration
  Put32(out + 12, 0);  // default_sample_size
  Put32(out + 16, video_ ? 0x00010000 : 0);  // default_sample_flags: non-sync for video
  return 20;
}

Tkhd::Tkhd(Trak& trak, uint16_t width, uint16_t height, const uint8_t* matrix, uint32_t duration)
    : FullBox(FourCC("tkhd"), 0, 0x000007, &trak), width_(width), height_(height), duration_(duration) {
  CopyMatrix(matrix, has_matrix_, matrix_);
  trak.SetTkhd(this);
}

uint32_t Tkhd::WritePayload(uint8_t* out) {
  Put32(out, 0);  // creation_time
  Put32(out + 4, 0);  // modification_time
  Put32(out + 8, 1);  // track_ID
  Put32(out + 12, 0);
  Put32(out + 16, duration_);
  Put32(out + 20, 0);
  Put32(out + 24, 0);
  Put16(out + 28, 0);  // layer
  Put16(out + 30, 0);  // alternate_group
  Put16(out + 32, width_ == 0 && height_ == 0 ? 0x0100 : 0);  // volume
  Put16(out + 34, 0);
  PutMatrix(*this, out + 36, has_matrix_, matrix_);
  Put32(out + 72, static_cast<uint32_t>(width_) << 16);
  Put32(out + 76, static_cast<uint32_t>(height_) << 16);
  return 80;
}

uint32_t Mdhd::WritePayload(uint8_t* out) {
  Put32(out, 0);
  Put32(out + 4, 0);
  Put32(out + 8, timescale_);
  Put32(out + 12, duration_);
  Put16(out + 16, 0x15C7);  // 'eng', pad bit 0
  Put16(out + 18, 0);
  return 20;
}

uint32_t Hdlr::WritePayload(uint8_t* out) {
  static constexpr char kVideoName[13] = "VideoHandler";
  static constexpr char kSoundName[13] = "SoundHandler";
  Put32(out, 0);  // pre_defined
  Put32(out + 4, video_ ? FourCC("vide") : FourCC("soun"));
  Put32(out + 8, 0);
  Put32(out + 12, 0);
  Put32(out + 16, 0);
  PutBytes(out + 20, video_ ? kVideoName : kSoundName, 13);  // with its zero byte
  return 33;
}

uint32_t Vmhd::WritePayload(uint8_t* out) {
  Put16(out, 0);  // graphicsmode
  Put16(out + 2, 0);
  Put16(out + 4, 0);
  Put16(out + 6, 0);
  return 8;
}

uint32_t Smhd::WritePayload(uint8_t* out) {
  Put16(out, 0);  // balance
  Put16(out + 2, 0);
  return 4;
}

uint32_t Dref::WritePayload(uint8_t* out) {
  Put32(out, 1);  // entry_count
  Url url(*this);
  return 4 + url.Write(out + 4);
}

uint32_t Stsd::WritePayload(uint8_t* out) {
  Put32(out, 1);  // entry_count
  return 4 + entry_->Write(out + 4);
}

uint32_t TimeToSampleBox::WritePayload(uint8_t* out) {
  Put32(out, static_cast<uint32_t>(entries_.size()));
  uint8_t* p = out + 4;
  for (const Entry& entry : entries_) {
    Put32(p, entry.count);
    Put32(p + 4, entry.delta);
    p += 8;
  }
  return static_cast<uint32_t>(p - out);
}

uint32_t SampleToChunkBox::WritePayload(uint8_t* out) {
  Put32(out, static_cast<uint32_t>(entries_.size()));
  uint8_t* p = out + 4;
  for (const Entry& entry : entries_) {
    Put32(p, entry.first_chunk);
    Put32(p + 4, entry.samples_per_chunk);
    Put32(p + 8, entry.sample_description_index);
    p += 12;
  }
  return static_cast<uint32_t>(p - out);
}

uint32_t SampleSizeBox::WritePayload(uint8_t* out) {
  Put32(out, 0);  // sample_size: every sample has its own
  Put32(out + 4, static_cast<uint32_t>(entries_.size()));
  uint8_t* p = out + 8;
  for (uint32_t size : entries_) {
    Put32(p, size);
    p += 4;
  }
  return static_cast<uint32_t>(p - out);
}

uint32_t ChunkOffsetBox::WritePayload(uint8_t* out) {
  Put32(out, static_cast<uint32_t>(entries_.size()));
  uint8_t* p = out + 4;
  for (uint32_t offset : entries_) {
    Put32(p, offset);
    p += 4;
  }
  return static_cast<uint32_t>(p - out);
}

uint32_t WriteInitFtyp(uint8_t* out, TrackKind kind, uint32_t video_entry_type) {
  if (kind == TrackKind::Video) {
    const uint32_t brands[] = {FourCC("isom"), video_entry_type, FourCC("dash")};
    Ftyp ftyp(FourCC("isom"), brands, 3);
    return ftyp.Write(out);
  }
  const uint32_t brands[] = {FourCC("isom"), FourCC("dash")};
  Ftyp ftyp(FourCC("isom"), brands, 2);
  return ftyp.Write(out);
}

uint32_t GetInitFtypSize(TrackKind kind) { return Ftyp::GetSize(kind == TrackKind::Video ? 3 : 2); }

}  // namespace Dash::ISOBMFF

#include "formats/isobmff_fragment.h"

#include <limits>

#include "formats/isobmff_encryption.h"

namespace Dash::ISOBMFF {

uint32_t Moof::WritePayload(uint8_t* out) {
  uint32_t n = mfhd_->Write(out);
  if (pssh_ != nullptr) n += pssh_->Write(out + n);
  return n + traf_->Write(out + n);
}

uint32_t Moof::GetFixedSize() {
  static const uint32_t size = 8 + Mfhd::GetSize() + Traf::GetFixedSize();
  return size;
}

uint32_t Traf::WritePayload(uint8_t* out) {
  uint32_t n = tfhd_->Write(out);
  n += tfdt_->Write(out + n);
  if (sbgp_ != nullptr) n += sbgp_->Write(out + n);
  if (sgpd_ != nullptr) n += sgpd_->Write(out + n);
  n += trun_->Write(out + n);
  if (saiz_ != nullptr) n += saiz_->Write(out + n);
  if (saio_ != nullptr) n += saio_->Write(out + n);
  if (senc_ != nullptr) n += senc_->Write(out + n);
  return n;
}

uint32_t Traf::GetFixedSize() {
  static const uint32_t size = 8 + Tfhd::GetSize() + Tfdt::GetSize() + Trun::GetFixedSize(false);
  return size;
}

uint32_t Mfhd::WritePayload(uint8_t* out) {
  Put32(out, sequence_number_);
  return 4;
}

uint32_t Tfhd::WritePayload(uint8_t* out) {
  Put32(out, 1);  // track_ID
  return 4;
}

uint32_t Tfdt::WritePayload(uint8_t* out) {
  Put64(out, base_media_decode_time_);
  return 8;
}

Trun::Trun(Traf& traf, bool first_sample_flags, bool composition_offsets, uint8_t* rows, int32_t data_offset,
           uint8_t version)
    : FullBox(FourCC("trun"), version, GetFlags(first_sample_flags, composition_offsets), &traf),
      first_sample_flags_(first_sample_flags),
      composition_offsets_(composition_offsets),
      rows_(rows),
      data_offset_(data_offset) {
  traf.SetTrun(this);
}

uint32_t Trun::WritePayload(uint8_t* out) {
  Put32(out, sample_count_);
  Put32(out + 4, static_cast<uint32_t>(data_offset_));
  uint32_t n = 8;
  if (first_sample_flags_) {
    Put32(out + 8, 0);  // first sample: a sync sample
    n = 12;
  }
  // The rows, already in place behind these fields, were counted by
  // AddSample.
  return n + rows_written_;
}

uint32_t Sidx::WritePayload(uint8_t* out) {
  Put32(out, 1);  // reference_ID
  Put32(out + 4, timescale_);
  Put64(out + 8, earliest_presentation_time_);
  Put64(out + 16, 0);  // first_offset
  Put16(out + 24, 0);  // reserved
  Put16(out + 26, 1);  // reference_count
  Put32(out + 28, referenced_size_ & 0x7FFFFFFF);  // reference_type 0
  Put32(out + 32, subsegment_duration_);
  Put32(out + 36, 0x90000000);  // starts_with_SAP 1, SAP_type 1, delta 0
  return 40;
}

uint32_t WriteSegmentStyp(uint8_t* out) {
  const uint32_t brands[] = {FourCC("msdh"), FourCC("msix")};
  Styp styp(FourCC("msdh"), brands, 2);
  return styp.Write(out);
}

MediaSegmentLayout MediaSegmentLayout::Compute(const Input& input) {
  MediaSegmentLayout layout;
  const uint64_t trailing = uint64_t(input.saiz_bytes) + input.saio_bytes + input.senc_bytes;
  layout.moof_fixed = uint64_t(Moof::GetFixedSize()) + input.pssh_bytes + (input.first_sample_flags ? 4 : 0) +
                      input.sample_group_bytes + trailing;
  layout.rows = Trun::GetEntriesSize(input.composition_offsets, input.sample_count);
  layout.mdat = 8 + input.sample_bytes;
  layout.moof_offset = kSegmentStypSize + Sidx::GetSize();
  layout.row_offset = layout.moof_offset + layout.moof_fixed - trailing;
  layout.mdat_offset = layout.moof_offset + layout.moof_fixed + layout.rows;
  layout.data_offset = layout.moof_fixed + layout.rows + 8;
  layout.saio_offset = layout.moof_fixed + layout.rows - input.senc_bytes + 16;
  layout.referenced_size = layout.moof_fixed + layout.rows + layout.mdat;
  layout.segment_size = layout.moof_offset + layout.referenced_size;
  return layout;
}

bool MediaSegmentLayout::Fits() const {
  // referenced_size is 31 bits and bounds every other offset but the
  // whole segment, which callers hold in 32-bit sizes.
  return referenced_size <= 0x7FFFFFFF && segment_size <= std::numeric_limits<uint32_t>::max() &&
         data_offset <= uint64_t(std::numeric_limits<int32_t>::max());
}

}  // namespace Dash::ISOBMFF

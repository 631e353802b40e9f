#include "formats/isobmff_segment.h"

#include <optional>

#include "formats/isobmff_encryption.h"

namespace Dash::ISOBMFF {

namespace {

// The sizes of a fragment's protection boxes, 0 for those it leaves out.
struct ProtectionSizes {
  uint32_t pssh = 0;
  uint32_t sample_group = 0;  // sbgp + sgpd
  uint64_t senc = 0;
  uint64_t saiz = 0;
  uint32_t saio = 0;
  bool uniform = false;
  uint32_t uniform_size = 0;
};

ProtectionSizes SizesOf(const MediaSegmentProtection* protection) {
  ProtectionSizes sizes;
  if (protection == nullptr) return sizes;
  if (protection->pssh != nullptr) sizes.pssh = Pssh::GetPreparedSize(protection->pssh, protection->pssh_length);
  if (protection->sample_group) sizes.sample_group = Sbgp::GetSize() + Sgpd::GetSize(protection->scheme);
  sizes.senc = Senc::GetSize(protection->entries, protection->subsamples);
  if (sizes.senc == 0) return sizes;
  // saiz holds one byte per sample: with a larger entry only the senc goes
  // out, and players read it directly.
  for (uint32_t i = 0; i < protection->entries.size(); ++i) {
    if (protection->entries[i].GetAuxInfoSize() > 255) return sizes;
  }
  sizes.uniform = protection->entries.GetUniformAuxInfoSize(sizes.uniform_size);
  sizes.saiz = Saiz::GetSize(sizes.uniform, protection->entries.size());
  sizes.saio = Saio::GetSize();
  return sizes;
}

MediaSegmentLayout LayoutOf(const MediaSegmentParams& params, const MediaSegmentSample* samples, uint32_t count,
                            const ProtectionSizes& sizes) {
  MediaSegmentLayout::Input input;
  input.sample_count = count;
  for (uint32_t i = 0; i < count; ++i) input.sample_bytes += samples[i].size;
  input.first_sample_flags = params.first_sample_flags;
  input.composition_offsets = params.composition_offsets;
  input.pssh_bytes = sizes.pssh;
  input.sample_group_bytes = sizes.sample_group;
  // Sizes beyond 32 bits make a layout that Fits() refuses.
  input.saiz_bytes = static_cast<uint32_t>(sizes.saiz);
  input.saio_bytes = sizes.saio;
  input.senc_bytes = sizes.senc > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sizes.senc);
  return MediaSegmentLayout::Compute(input);
}

}  // namespace

MediaSegmentLayout GetMediaSegmentLayout(const MediaSegmentParams& params, const MediaSegmentSample* samples,
                                         uint32_t count) {
  return LayoutOf(params, samples, count, SizesOf(params.protection));
}

uint32_t WriteMediaSegment(const MediaSegmentParams& params, const MediaSegmentSample* samples, uint32_t count,
                           uint8_t* out, uint64_t capacity, MediaSegmentSampleWriter* writer) {
  const MediaSegmentProtection* protection = params.protection;
  if (protection != nullptr && !protection->entries.empty() && protection->entries.size() != count) return 0;
  const ProtectionSizes sizes = SizesOf(protection);
  const MediaSegmentLayout layout = LayoutOf(params, samples, count, sizes);
  if (!layout.Fits() || layout.segment_size > capacity) return 0;
  if (writer == nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      if (samples[i].data == nullptr && samples[i].size > 0) return 0;
    }
  }

  WriteSegmentStyp(out);
  Sidx sidx(params.timescale, params.presentation_time, static_cast<uint32_t>(layout.referenced_size),
            params.duration);
  sidx.Write(out + kSegmentStypSize);

  uint8_t* moof_start = out + layout.moof_offset;
  Moof moof;
  Mfhd mfhd(moof, params.sequence_number);
  std::optional<Pssh> pssh;
  // An invalid string is still handed over, so that its write logs why it
  // was left out (it then writes nothing, as its prepared size said).
  if (protection != nullptr && protection->pssh != nullptr && protection->pssh_length > 0) {
    pssh.emplace(moof, protection->pssh, protection->pssh_length);
  }
  Traf traf(moof);
  const bool auxiliary = sizes.senc > 0 || sizes.saiz > 0;
  Tfhd tfhd(traf, protection != nullptr && auxiliary);
  Tfdt tfdt(traf, params.decode_time);
  std::optional<Sbgp> sbgp;
  std::optional<Sgpd> sgpd;
  if (sizes.sample_group > 0) {
    sbgp.emplace(traf, count);
    sbgp->Attach();
    sgpd.emplace(traf, protection->scheme, protection->pattern);
    if (protection->key_id != nullptr) sgpd->SetKeyId(protection->key_id);
    if (protection->constant_iv != nullptr) sgpd->SetConstantIv(protection->constant_iv);
    sgpd->Attach();
  }
  Trun trun(traf, params.first_sample_flags, params.composition_offsets, out + layout.row_offset,
            static_cast<int32_t>(layout.data_offset));
  std::optional<Saiz> saiz;
  std::optional<Saio> saio;
  std::optional<Senc> senc;
  if (sizes.saiz > 0) {
    saiz.emplace(traf, protection->entries, sizes.uniform, static_cast<uint8_t>(sizes.uniform_size));
    saiz->Attach();
    saio.emplace(traf, static_cast<uint32_t>(layout.saio_offset));
    saio->Attach();
  }
  if (sizes.senc > 0) {
    senc.emplace(traf, protection->entries, protection->subsamples);
    senc->Attach();
  }

  uint8_t* mdat_start = out + layout.mdat_offset;
  Mdat mdat(mdat_start);
  for (uint32_t i = 0; i < count; ++i) {
    const MediaSegmentSample& sample = samples[i];
    if (sample.data != nullptr) {
      mdat.Append(sample.data, sample.size);
    } else if (sample.size > 0 && !writer->WriteSample(i, sample, mdat.AppendSpace(sample.size))) {
      return 0;
    }
    trun.AddSample(sample.duration, sample.composition_offset, sample.size);
  }
  moof.Write(moof_start);
  mdat.Write(mdat_start);
  return static_cast<uint32_t>(layout.segment_size);
}

}  // namespace Dash::ISOBMFF

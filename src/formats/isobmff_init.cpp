#include "formats/isobmff_init.h"

namespace Dash::ISOBMFF {

namespace {

enum class VideoConfigBox { None, AvcC, HvcC, Av1C };

VideoConfigBox VideoConfigBoxOf(const InitSegmentTrack& track) {
  if (track.config == nullptr || track.config_length == 0) return VideoConfigBox::None;
  switch (track.format) {
    case FourCC("avc1"):
    case FourCC("avc3"):
      return VideoConfigBox::AvcC;
    case FourCC("hvc1"):
    case FourCC("hev1"):
      return VideoConfigBox::HvcC;
    case FourCC("av01"):
      return VideoConfigBox::Av1C;
    default:
      return VideoConfigBox::None;
  }
}

uint32_t AudioConfigLength(const InitSegmentTrack& track) { return track.config != nullptr ? track.config_length : 0; }

uint64_t CodecBoxSize(const InitSegmentTrack& track) {
  if (track.kind == TrackKind::Video) {
    return VideoConfigBoxOf(track) == VideoConfigBox::None ? 0 : ConfigurationBox::GetSize(track.config_length);
  }
  return AudioSampleEntry::GetCodecBoxSize(track.format, AudioConfigLength(track));
}

// The table entries of a one-sample file: stsz 4, stsc 12, stts 8, stco 4.
constexpr uint32_t kOneSampleTableBytes = 28;

bool EsdsTooLong(const InitSegmentTrack& track) {
  return track.kind == TrackKind::Audio && AudioConfigLength(track) > AudioSampleEntry::kMaxEsdsConfigSize;
}

bool HasEdit(const InitSegmentTrack& track) { return track.kind == TrackKind::Video && track.edit_media_time != 0; }

}  // namespace

uint64_t MovieBoxTree::GetSize(const InitSegmentTrack& track) {
  uint64_t size = uint64_t(Moov::GetSize(track.kind)) + CodecBoxSize(track);
  if (HasEdit(track)) size += Edts::GetSize();
  if (const InitSegmentProtection* protection = track.protection) {
    size += Sinf::GetSize(protection->scheme);
    if (protection->pssh != nullptr) size += Pssh::GetPreparedSize(protection->pssh, protection->pssh_length);
  }
  return size;
}

MovieBoxTree::MovieBoxTree(const InitSegmentTrack& track) : MovieBoxTree(track, false, 0, 0) {}

MovieBoxTree::MovieBoxTree(const InitSegmentTrack& track, uint32_t frame_size, uint32_t chunk_offset)
    : MovieBoxTree(track, true, frame_size, chunk_offset) {}

MovieBoxTree::MovieBoxTree(const InitSegmentTrack& track, bool one_sample, uint32_t frame_size, uint32_t chunk_offset)
    : mvhd_(moov_, track.timescale, track.matrix),
      mvex_(moov_),
      mehd_(mvex_, 0),
      trex_(mvex_, track.kind == TrackKind::Video),
      trak_(moov_),
      tkhd_(trak_, track.kind == TrackKind::Video ? track.width : 0, track.kind == TrackKind::Video ? track.height : 0,
            track.matrix, one_sample ? 1 : 0),
      mdia_(trak_),
      mdhd_(mdia_, track.timescale, one_sample ? 1 : 0),
      hdlr_(mdia_, track.kind == TrackKind::Video),
      minf_(mdia_),
      dinf_(minf_),
      dref_(dinf_),
      stbl_(minf_),
      stsd_(stbl_),
      stsz_(stbl_),
      stsc_(stbl_),
      stts_(stbl_),
      stco_(stbl_) {
  const InitSegmentProtection* protection = track.protection;
  if (HasEdit(track)) {
    edts_.emplace(trak_);
    elst_.emplace(*edts_, track.edit_media_time);
  }
  if (track.kind == TrackKind::Video) {
    vmhd_.emplace(minf_);
    VisualSampleEntry* entry = protection != nullptr
                                   ? static_cast<VisualSampleEntry*>(&encv_.emplace(stsd_, track.width, track.height))
                                   : &visual_.emplace(stsd_, track.format, track.width, track.height);
    switch (VideoConfigBoxOf(track)) {
      case VideoConfigBox::AvcC:
        avcc_.emplace(*entry, track.config, track.config_length);
        break;
      case VideoConfigBox::HvcC:
        hvcc_.emplace(*entry, track.config, track.config_length);
        break;
      case VideoConfigBox::Av1C:
        av1c_.emplace(*entry, track.config, track.config_length);
        break;
      case VideoConfigBox::None:
        break;
    }
    if (protection != nullptr) sinf_.emplace(*encv_);
  } else {
    smhd_.emplace(minf_);
    AudioSampleEntry* entry = protection != nullptr ? static_cast<AudioSampleEntry*>(&enca_.emplace(stsd_))
                                                    : &audio_.emplace(stsd_, track.format);
    entry->SetDecoderConfig(track.config, AudioConfigLength(track));
    entry->SetSampleRate(track.sample_rate);
    entry->SetChannelCode(track.channel_code);
    if (protection != nullptr) sinf_.emplace(*enca_);
  }
  if (protection != nullptr) {
    frma_.emplace(*sinf_, track.format);
    schm_.emplace(*sinf_, protection->scheme);
    schi_.emplace(*sinf_);
    tenc_.emplace(*schi_, protection->scheme, protection->pattern);
    if (protection->key_id != nullptr) tenc_->SetKeyId(protection->key_id);
    if (protection->constant_iv != nullptr) tenc_->SetConstantIv(protection->constant_iv);
    if (protection->pssh != nullptr && protection->pssh_length > 0) {
      pssh_.emplace(moov_, protection->pssh, protection->pssh_length);
    }
  }
  if (one_sample) {
    stsz_.AddEntry(frame_size);
    stsc_.AddEntry(1, 1, 1);
    stts_.AddEntry(1, 1);
    stco_.AddEntry(chunk_offset);
  }
}

std::vector<const Box*> MovieBoxTree::GetBoxes() const {
  std::vector<const Box*> boxes = {&moov_, &mvhd_, &mvex_, &mehd_, &trex_, &trak_, &tkhd_};
  auto add = [&boxes](const auto& box) {
    if (box) boxes.push_back(&*box);
  };
  add(edts_);
  add(elst_);
  boxes.insert(boxes.end(), {&mdia_, &mdhd_, &hdlr_, &minf_});
  add(vmhd_);
  add(smhd_);
  boxes.insert(boxes.end(), {&dinf_, &dref_, &stbl_, &stsd_});
  add(visual_);
  add(encv_);
  add(audio_);
  add(enca_);
  add(avcc_);
  add(hvcc_);
  add(av1c_);
  add(sinf_);
  add(frma_);
  add(schm_);
  add(schi_);
  add(tenc_);
  boxes.insert(boxes.end(), {&stsz_, &stsc_, &stts_, &stco_});
  add(pssh_);
  return boxes;
}

uint64_t GetInitSegmentSize(const InitSegmentTrack& track) {
  return GetInitFtypSize(track.kind) + MovieBoxTree::GetSize(track);
}

uint32_t WriteInitSegment(const InitSegmentTrack& track, uint8_t* out, uint64_t capacity) {
  const uint64_t size = GetInitSegmentSize(track);
  if (EsdsTooLong(track) || size > capacity || size > UINT32_MAX) return 0;
  const uint32_t ftyp = WriteInitFtyp(out, track.kind, track.format);
  MovieBoxTree moov(track);
  return ftyp + moov.Write(out + ftyp);
}

uint64_t GetOneSampleMp4Size(const InitSegmentTrack& track, uint32_t frame_size) {
  return GetInitFtypSize(track.kind) + uint64_t(Mdat::GetSize(0)) + frame_size + MovieBoxTree::GetSize(track) +
         kOneSampleTableBytes;
}

uint32_t WriteOneSampleMp4(const InitSegmentTrack& track, const uint8_t* frame, uint32_t frame_size, uint8_t* out,
                           uint64_t capacity) {
  const uint64_t size = GetOneSampleMp4Size(track, frame_size);
  if (EsdsTooLong(track) || size > capacity || size > UINT32_MAX) return 0;
  const uint32_t ftyp = WriteInitFtyp(out, track.kind, track.format);
  Mdat mdat(out + ftyp);
  mdat.Append(frame, frame_size);
  const uint32_t mdat_size = mdat.Write(out + ftyp);
  MovieBoxTree moov(track, frame_size, ftyp + 8);
  return ftyp + mdat_size + moov.Write(out + ftyp + mdat_size);
}

}  // namespace Dash::ISOBMFF

#include "formats/isobmff_init.h"

#include <optional>

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_sample_entries.h"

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

uint64_t MoovSize(const InitSegmentTrack& track) {
  uint64_t size = uint64_t(Moov::GetSize(track.kind)) + CodecBoxSize(track);
  if (const InitSegmentProtection* protection = track.protection) {
    size += Sinf::GetSize(protection->scheme);
    if (protection->pssh != nullptr) size += Pssh::GetPreparedSize(protection->pssh, protection->pssh_length);
  }
  return size;
}

// The table entries of a one-sample file: stsz 4, stsc 12, stts 8, stco 4.
constexpr uint32_t kOneSampleTableBytes = 28;

// The protection boxes under an encrypted entry.
struct SinfTree {
  template <typename Entry>
  SinfTree(Entry& entry, uint32_t format, const InitSegmentProtection& protection)
      : sinf(entry), frma(sinf, format), schm(sinf, protection.scheme), schi(sinf),
        tenc(schi, protection.scheme, protection.pattern) {
    if (protection.key_id != nullptr) tenc.SetKeyId(protection.key_id);
    if (protection.constant_iv != nullptr) tenc.SetConstantIv(protection.constant_iv);
  }
  Sinf sinf;
  Frma frma;
  Schm schm;
  Schi schi;
  Tenc tenc;
};

// frame_size: a one-sample file's single sample at chunk_offset; null for
// an init segment.
uint32_t WriteMoov(const InitSegmentTrack& track, uint8_t* out, const uint32_t* frame_size, uint32_t chunk_offset) {
  const bool video = track.kind == TrackKind::Video;
  const uint32_t duration = frame_size != nullptr ? 1 : 0;
  const InitSegmentProtection* protection = track.protection;

  Moov moov;
  Mvhd mvhd(moov, track.timescale, track.matrix);
  Mvex mvex(moov);
  Mehd mehd(mvex, 0);
  Trex trex(mvex, video);
  Trak trak(moov);
  Tkhd tkhd(trak, video ? track.width : 0, video ? track.height : 0, track.matrix, duration);
  Mdia mdia(trak);
  Mdhd mdhd(mdia, track.timescale, duration);
  Hdlr hdlr(mdia, video);
  Minf minf(mdia);
  std::optional<Vmhd> vmhd;
  std::optional<Smhd> smhd;
  if (video) {
    vmhd.emplace(minf);
  } else {
    smhd.emplace(minf);
  }
  Dinf dinf(minf);
  Dref dref(dinf);
  Stbl stbl(minf);
  Stsd stsd(stbl);

  std::optional<VisualSampleEntry> visual;
  std::optional<EncryptedVisualSampleEntry> encv;
  std::optional<AudioSampleEntry> audio;
  std::optional<EncryptedAudioSampleEntry> enca;
  std::optional<SinfTree> sinf;
  std::optional<avcC> avcc;
  std::optional<hvcC> hvcc;
  std::optional<av1C> av1c;
  if (video) {
    VisualSampleEntry* entry = nullptr;
    if (protection != nullptr) {
      entry = &encv.emplace(stsd, track.width, track.height);
      sinf.emplace(*encv, track.format, *protection);
    } else {
      entry = &visual.emplace(stsd, track.format, track.width, track.height);
    }
    switch (VideoConfigBoxOf(track)) {
      case VideoConfigBox::AvcC:
        avcc.emplace(*entry, track.config, track.config_length);
        break;
      case VideoConfigBox::HvcC:
        hvcc.emplace(*entry, track.config, track.config_length);
        break;
      case VideoConfigBox::Av1C:
        av1c.emplace(*entry, track.config, track.config_length);
        break;
      case VideoConfigBox::None:
        break;
    }
  } else {
    AudioSampleEntry* entry = nullptr;
    if (protection != nullptr) {
      entry = &enca.emplace(stsd);
      sinf.emplace(*enca, track.format, *protection);
    } else {
      entry = &audio.emplace(stsd, track.format);
    }
    entry->SetDecoderConfig(track.config, AudioConfigLength(track));
    entry->SetSampleRate(track.sample_rate);
    entry->SetChannelCode(track.channel_code);
  }

  SampleSizeBox stsz(stbl);
  SampleToChunkBox stsc(stbl);
  TimeToSampleBox stts(stbl);
  ChunkOffsetBox stco(stbl);
  if (frame_size != nullptr) {
    stsz.AddEntry(*frame_size);
    stsc.AddEntry(1, 1, 1);
    stts.AddEntry(1, 1);
    stco.AddEntry(chunk_offset);
  }
  std::optional<Pssh> pssh;
  if (protection != nullptr && protection->pssh != nullptr && protection->pssh_length > 0) {
    pssh.emplace(moov, protection->pssh, protection->pssh_length);
  }
  return moov.Write(out);
}

bool EsdsTooLong(const InitSegmentTrack& track) {
  return track.kind == TrackKind::Audio && AudioConfigLength(track) > AudioSampleEntry::kMaxEsdsConfigSize;
}

}  // namespace

uint64_t GetInitSegmentSize(const InitSegmentTrack& track) { return GetInitFtypSize(track.kind) + MoovSize(track); }

uint32_t WriteInitSegment(const InitSegmentTrack& track, uint8_t* out, uint64_t capacity) {
  const uint64_t size = GetInitSegmentSize(track);
  if (EsdsTooLong(track) || size > capacity || size > UINT32_MAX) return 0;
  const uint32_t ftyp = WriteInitFtyp(out, track.kind, track.format);
  return ftyp + WriteMoov(track, out + ftyp, nullptr, 0);
}

uint64_t GetOneSampleMp4Size(const InitSegmentTrack& track, uint32_t frame_size) {
  return GetInitFtypSize(track.kind) + uint64_t(Mdat::GetSize(0)) + frame_size + MoovSize(track) +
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
  return ftyp + mdat_size + WriteMoov(track, out + ftyp + mdat_size, &frame_size, ftyp + 8);
}

}  // namespace Dash::ISOBMFF

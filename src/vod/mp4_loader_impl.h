#pragma once
// The parsers of BaseMP4Loader, included only by the files that instantiate
// the loader for one source kind (mp4_loader.cpp for memory).
#include <algorithm>
#include <cstdint>

#include "core/base/logger.h"

#include "formats/av1_config.h"
#include "formats/hevc_config.h"
#include "vod/mp4_loader.h"

template <class Source>
class Mp4Parser {
 public:
  explicit Mp4Parser(BaseMP4Loader<Source>& loader) : loader_(loader), source_(loader.source_) {}

  void LoadInit();
  void LoadSegment();

 private:
  using Trak = MP4Trak<Source>;

  // The box cursor: the shared header reader plus reads through the source.
  MP4BoxHeader Header(uint64_t start) const {
    const uint64_t end = source_.Size();
    if (start >= end) throw InvalidFileformatMP4LoaderException();
    uint8_t bytes[16];
    const uint64_t n = std::min<uint64_t>(16, end - start);
    source_.Require(start, n);
    source_.Copy(bytes, start, n);
    return MP4BoxHeader(bytes, n, start, end);
  }
  // The loader's availability test: inside the box (so inside the data),
  // then present in the source. Does not move the cursor.
  uint64_t EnsureAvailable(const MP4BoxHeader& box, uint64_t n) const {
    const uint64_t at = box.CheckAvailable(n);
    source_.Require(at, n);
    return at;
  }
  void ReadBytes(uint8_t* out, uint64_t offset, uint64_t n) const { source_.Copy(out, offset, n); }
  uint8_t U8(MP4BoxHeader& box) const {
    uint8_t value;
    ReadBytes(&value, EnsureAvailable(box, 1), 1);
    box.Advance(1);
    return value;
  }
  uint16_t U16(MP4BoxHeader& box) const {
    uint8_t b[2];
    ReadBytes(b, EnsureAvailable(box, 2), 2);
    box.Advance(2);
    return uint16_t((b[0] << 8) | b[1]);
  }
  uint32_t U32(MP4BoxHeader& box) const {
    const uint64_t at = EnsureAvailable(box, 4);
    box.Advance(4);
    return source_.U32(at);
  }
  uint64_t U64(MP4BoxHeader& box) const {
    const uint64_t high = U32(box);
    return (high << 32) | U32(box);
  }
  void Skip(MP4BoxHeader& box, uint64_t n) const {
    EnsureAvailable(box, n);
    box.Advance(n);
  }
  void VersionAndFlags(MP4BoxHeader& box, uint8_t& version, uint32_t& flags) const {
    version = U8(box);
    flags = uint32_t(U8(box)) << 16;
    flags |= uint32_t(U8(box)) << 8;
    flags |= U8(box);
  }
  // Visits the children from the cursor on. A child is bounded by the data
  // end, not by its parent; visit returns how far to move (the child's size)
  // or 0 to stop the walk.
  template <class Visit>
  void Walk(MP4BoxHeader& box, Visit&& visit) const {
    const uint64_t end = box.GetDataEnd();
    uint64_t position = box.GetPosition();
    while (position < box.GetSize() && box.GetStart() + position < end) {
      MP4BoxHeader child = Header(box.GetStart() + position);
      const uint64_t step = visit(child);
      if (step == 0) break;
      position += step;
    }
  }

  void ParseMoov(MP4BoxHeader box);
  void ParseTrak(Trak& trak, MP4BoxHeader box);
  void ParseElst(Trak& trak, MP4BoxHeader box);
  void ParseMdia(MP4Mdia<Source>& mdia, MP4BoxHeader box);
  void ParseStbl(MP4Stbl<Source>& stbl, MP4BoxHeader box);
  void ParseTable(MP4TableBox<Source>& table, MP4BoxHeader box, uint32_t entry_size);
  void ParseStsd(MP4Stsd& stsd, MP4BoxHeader box);
  void ParseAudioEntry(MP4Stsd& stsd, MP4BoxHeader entry);
  void ParseEsds(MP4Stsd& stsd, MP4BoxHeader box);
  void ParseVisualEntry(MP4VisualSampleEntry& visual, MP4BoxHeader entry);
  void ParseAvcC(MP4AvcC& avcc, MP4BoxHeader box);
  void CopyPayload(MP4ConfigCopy& config, const MP4BoxHeader& box);
  uint32_t ReadDescriptorLength(MP4BoxHeader& box) const;
  std::string ParseLanguage(uint16_t field) const;

  BaseMP4Loader<Source>& loader_;
  const Source& source_;
};

template <class Source>
void Mp4Parser<Source>::LoadInit() {
  const uint64_t end = source_.Size();
  uint64_t offset = 0;
  bool ftyp_first = true;
  bool found = false;
  while (offset < end) {
    MP4BoxHeader box = Header(offset);
    offset += box.GetSize();
    if (box.GetType() != Mp4FourCC("ftyp")) {
      ftyp_first = false;
      continue;
    }
    // The brands: the major one, then the compatible ones after the minor
    // version.
    if (U32(box) == Mp4FourCC("qt  ")) {
      loader_.quicktime_ = true;
    } else {
      Skip(box, 4);
      while (box.GetPosition() < box.GetSize()) {
        if (U32(box) == Mp4FourCC("qt  ")) {
          loader_.quicktime_ = true;
          break;
        }
      }
    }
    found = true;
    break;
  }
  if (!found) throw InvalidFileformatMP4LoaderException();
  if (!ftyp_first) offset = 0;
  while (offset < end) {
    MP4BoxHeader box = Header(offset);
    if (box.GetType() == Mp4FourCC("moov")) {
      ParseMoov(box);
      return;
    }
    offset += box.GetSize();
  }
}

template <class Source>
void Mp4Parser<Source>::ParseMoov(MP4BoxHeader box) {
  MP4Moov<Source>& moov = loader_.moov_;
  moov.cursor = box;
  moov.quicktime = loader_.quicktime_;
  Walk(box, [&](MP4BoxHeader& child) -> uint64_t {
    const uint32_t type = child.GetType();
    if (type == Mp4FourCC("trak")) {
      auto trak = std::make_unique<Trak>();
      trak->quicktime = moov.quicktime;
      try {
        ParseTrak(*trak, child);
      } catch (const LoadNextChunkException&) {
        throw;
      } catch (const BaseMP4LoaderException&) {
        return child.GetSize();  // the track is left out; the others load
      }
      if (trak->mdia.audio) {
        moov.audio.push_back(std::move(trak));
      } else if (trak->mdia.video) {
        moov.video.push_back(std::move(trak));
      }
    } else if (type == Mp4FourCC("mvhd")) {
      uint8_t version;
      uint32_t flags;
      VersionAndFlags(child, version, flags);
      if (version == 1) {
        Skip(child, 16);
        moov.timescale = U32(child);
        Skip(child, 8);
      } else {
        Skip(child, 8);
        moov.timescale = U32(child);
        Skip(child, 4);
      }
      Skip(child, 16);
      ReadBytes(moov.mvhd_matrix.bytes, EnsureAvailable(child, 36), 36);
      moov.mvhd_matrix.present = true;
    }
    return child.GetSize();
  });
}

template <class Source>
void Mp4Parser<Source>::ParseTrak(Trak& trak, MP4BoxHeader box) {
  trak.cursor = box;
  Walk(box, [&](MP4BoxHeader& child) -> uint64_t {
    const uint32_t type = child.GetType();
    if (type == Mp4FourCC("tkhd")) {
      uint8_t version;
      uint32_t flags;
      VersionAndFlags(child, version, flags);
      // Creation and modification times, then the track id.
      Skip(child, version == 1 ? 16 : 8);
      trak.track_id = U32(child);
      Skip(child, version == 1 ? 12 : 8);
      Skip(child, 16);
      ReadBytes(trak.tkhd_matrix.bytes, EnsureAvailable(child, 36), 36);
      trak.tkhd_matrix.present = true;
    } else if (type == Mp4FourCC("mdia")) {
      trak.mdia.quicktime = trak.quicktime;
      ParseMdia(trak.mdia, child);
    } else if (type == Mp4FourCC("edts")) {
      Walk(child, [&](MP4BoxHeader& elst) -> uint64_t {
        if (elst.GetType() != Mp4FourCC("elst")) return elst.GetSize();
        ParseElst(trak, elst);
        return 0;
      });
    }
    return child.GetSize();
  });
}

// The edit list as players follow it: the empty edits before the first
// media edit delay the track, and that edit's media time is where its
// presentation starts. What comes after it (more media edits, and its own
// duration) and a rate other than 1 are not followed: the file still plays,
// from the first media edit on, and the log says so. A list the box cannot
// hold, or of an unknown version, is not applied at all.
template <class Source>
void Mp4Parser<Source>::ParseElst(Trak& trak, MP4BoxHeader box) {
  uint8_t version;
  uint32_t flags;
  VersionAndFlags(box, version, flags);
  if (version > 1) {
    LogError("MP4 track %u: edit list of version %u is not applied", trak.track_id, unsigned(version));
    return;
  }
  const uint32_t count = U32(box);
  const uint64_t entry_size = version == 1 ? 20 : 12;
  const uint64_t room = box.GetSize() > box.GetPosition() ? box.GetSize() - box.GetPosition() : 0;
  if (uint64_t(count) * entry_size > room) {
    LogError("MP4 track %u: edit list of %u entries does not fit its %llu-byte box, not applied", trak.track_id,
             count, static_cast<unsigned long long>(box.GetSize()));
    return;
  }
  MP4Edts edts;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t duration;
    int64_t media_time;
    if (version == 1) {
      duration = U64(box);
      media_time = int64_t(U64(box));
    } else {
      duration = U32(box);
      media_time = int32_t(U32(box));
    }
    const int16_t rate = int16_t(U16(box));
    const uint16_t fraction = U16(box);
    if (media_time == -1) {
      // Saturated: a delay beyond 2^63 units is no file's.
      edts.empty_duration = duration > INT64_MAX - edts.empty_duration ? INT64_MAX : edts.empty_duration + duration;
      continue;
    }
    if (media_time < 0) {
      LogError("MP4 track %u: edit %u has media time %lld, edit list not applied", trak.track_id, i,
               static_cast<long long>(media_time));
      return;
    }
    edts.media_time = uint64_t(media_time);
    if (rate != 1 || fraction != 0 || i + 1 < count) {
      LogInfo("MP4 track %u: edit list of %u entries (first media edit %u, rate %d + %u/65536) is followed from "
              "its first media edit only",
              trak.track_id, count, i, int(rate), unsigned(fraction));
    }
    break;
  }
  trak.edts = edts;
}

template <class Source>
std::string Mp4Parser<Source>::ParseLanguage(uint16_t field) const {
  const uint8_t letters[3] = {uint8_t((field >> 10) & 31), uint8_t((field >> 5) & 31), uint8_t(field & 31)};
  if (field & 0x8000) return std::string();
  std::string language;
  for (uint8_t letter : letters) {
    if (letter < 1 || letter > 26) return std::string();
    language.push_back(char(0x60 + letter));
  }
  return language;
}

template <class Source>
void Mp4Parser<Source>::ParseMdia(MP4Mdia<Source>& mdia, MP4BoxHeader box) {
  mdia.cursor = box;
  bool mdhd = false;
  bool hdlr = false;
  bool other_handler = false;
  // The minf may come before mdhd and hdlr; it is parsed once both are known.
  uint64_t minf_start = 0;
  bool minf = false;
  Walk(box, [&](MP4BoxHeader& child) -> uint64_t {
    const uint32_t type = child.GetType();
    if (type == Mp4FourCC("mdhd")) {
      uint8_t version;
      uint32_t flags;
      VersionAndFlags(child, version, flags);
      if (version == 1) {
        Skip(child, 16);
        mdia.timescale = U32(child);
        U64(child);
      } else {
        Skip(child, 8);
        mdia.timescale = U32(child);
        U32(child);
      }
      mdia.language = ParseLanguage(U16(child));
      mdhd = true;
    } else if (type == Mp4FourCC("hdlr")) {
      uint8_t version;
      uint32_t flags;
      VersionAndFlags(child, version, flags);
      Skip(child, 4);
      const uint32_t handler = U32(child);
      if (handler == Mp4FourCC("vide")) {
        mdia.video = true;
      } else if (handler == Mp4FourCC("soun")) {
        mdia.audio = true;
      } else {
        other_handler = true;
        return 0;
      }
      hdlr = true;
    } else if (type == Mp4FourCC("minf") && !minf) {
      minf = true;
      minf_start = child.GetStart();
    }
    return child.GetSize();
  });
  if (other_handler) {
    mdia.audio = mdia.video = false;
    return;
  }
  if (!mdhd || !hdlr || !minf) throw InvalidFileformatMP4LoaderException();
  MP4Minf<Source>& info = mdia.minf;
  info.cursor = Header(minf_start);
  info.video = mdia.video;
  info.quicktime = mdia.quicktime;
  bool stbl = false;
  MP4BoxHeader minf_box = info.cursor;
  Walk(minf_box, [&](MP4BoxHeader& child) -> uint64_t {
    if (child.GetType() != Mp4FourCC("stbl")) return child.GetSize();
    info.stbl.video = info.video;
    info.stbl.quicktime = info.quicktime;
    ParseStbl(info.stbl, child);
    stbl = true;
    return 0;
  });
  if (!stbl) throw InvalidFileformatMP4LoaderException();
}

template <class Source>
void Mp4Parser<Source>::ParseTable(MP4TableBox<Source>& table, MP4BoxHeader box, uint32_t entry_size) {
  table.cursor = box;
  table.source = &loader_.init_source_;
  VersionAndFlags(box, table.version, table.flags);
  table.entry_count = U32(box);
  table.first_entry = box.GetStart() + box.GetPosition();
  // The product in 64 bits cannot wrap; the test does not either.
  EnsureAvailable(box, uint64_t(table.entry_count) * entry_size);
  table.present = true;
}

template <class Source>
void Mp4Parser<Source>::ParseStbl(MP4Stbl<Source>& stbl, MP4BoxHeader box) {
  stbl.cursor = box;
  bool stsd = false;
  Walk(box, [&](MP4BoxHeader& child) -> uint64_t {
    switch (child.GetType()) {
      case Mp4FourCC("stsd"):
        stbl.stsd.video = stbl.video;
        stbl.stsd.quicktime = stbl.quicktime;
        ParseStsd(stbl.stsd, child);
        stsd = true;
        break;
      case Mp4FourCC("stts"):
        ParseTable(stbl.stts, child, 8);
        break;
      case Mp4FourCC("ctts"):
        ParseTable(stbl.ctts, child, 8);
        break;
      case Mp4FourCC("stss"):
        ParseTable(stbl.stss, child, 4);
        break;
      case Mp4FourCC("stsc"):
        ParseTable(stbl.stsc, child, 12);
        break;
      case Mp4FourCC("stco"):
        ParseTable(stbl.chunk_offsets, child, 4);
        break;
      case Mp4FourCC("co64"):
        ParseTable(stbl.chunk_offsets, child, 8);
        break;
      case Mp4FourCC("stsz"): {
        MP4Stsz<Source>& stsz = stbl.stsz;
        stsz.cursor = child;
        stsz.source = &loader_.init_source_;
        VersionAndFlags(child, stsz.version, stsz.flags);
        stsz.constant_size = U32(child);
        stsz.sample_count = U32(child);
        if (stsz.constant_size == 0) {
          stsz.first_entry = child.GetStart() + child.GetPosition();
          EnsureAvailable(child, uint64_t(stsz.sample_count) * 4);
        } else if (stsz.sample_count > source_.Size() / stsz.constant_size) {
          // Samples of a constant size must fit in the source too: a short
          // box announcing 2^32 samples would keep every walker busy.
          throw InvalidFileformatMP4LoaderException();
        }
        stsz.present = true;
        break;
      }
      default:
        break;
    }
    return child.GetSize();
  });
  if (!stsd || !stbl.stts.present || !stbl.stsc.present || !stbl.stsz.present || !stbl.chunk_offsets.present) {
    throw InvalidFileformatMP4LoaderException();
  }
}

template <class Source>
void Mp4Parser<Source>::ParseStsd(MP4Stsd& stsd, MP4BoxHeader box) {
  stsd.cursor = box;
  uint8_t version;
  uint32_t flags;
  VersionAndFlags(box, version, flags);
  if (U32(box) != 1) throw InvalidFileformatMP4LoaderException();
  MP4BoxHeader entry = Header(box.GetStart() + box.GetPosition());
  Skip(entry, 8);  // reserved, data reference index
  if (stsd.video) {
    ParseVisualEntry(stsd.visual, entry);
  } else {
    ParseAudioEntry(stsd, entry);
  }
}

template <class Source>
void Mp4Parser<Source>::ParseAudioEntry(MP4Stsd& stsd, MP4BoxHeader entry) {
  const uint32_t type = entry.GetType();
  if (type == Mp4FourCC(".mp3")) {
    stsd.mp3 = true;
    return;
  }
  if (type != Mp4FourCC("mp4a") && type != Mp4FourCC("ac-3") && type != Mp4FourCC("ec-3")) {
    throw InvalidFileformatMP4LoaderException();
  }
  const uint16_t version = U16(entry);
  Skip(entry, 18);
  if (stsd.quicktime) {
    if (version == 1) {
      Skip(entry, 16);
    } else if (version == 2) {
      Skip(entry, 16);
      if (U32(entry) != 0x7F000000) throw InvalidFileformatMP4LoaderException();
      Skip(entry, 16);
    }
  }
  MP4BoxHeader config = Header(entry.GetStart() + entry.GetPosition());
  const uint32_t config_type = config.GetType();
  if (type == Mp4FourCC("ac-3") || type == Mp4FourCC("ec-3")) {
    const bool eac3 = type == Mp4FourCC("ec-3");
    if (config_type != (eac3 ? Mp4FourCC("dec3") : Mp4FourCC("dac3"))) throw InvalidFileformatMP4LoaderException();
    if (eac3) Skip(config, 2);  // data_rate, num_ind_sub: the first substream only
    const uint8_t fscod = U8(config) >> 6;
    static constexpr uint32_t kRates[4] = {48000, 44100, 32000, 48000};
    stsd.ac3_sample_rate = kRates[fscod];
    const uint8_t next = U8(config);
    stsd.ac3_channel_code = eac3 ? (next & 15) : ((next >> 2) & 15);
    (eac3 ? stsd.eac3 : stsd.ac3) = true;
    return;
  }
  if (config_type == Mp4FourCC("wave")) {
    bool esds = false;
    Walk(config, [&](MP4BoxHeader& child) -> uint64_t {
      if (child.GetType() != Mp4FourCC("esds")) return child.GetSize();
      ParseEsds(stsd, child);
      esds = true;
      return 0;
    });
    if (!esds) throw InvalidFileformatMP4LoaderException();
  } else if (config_type == Mp4FourCC("esds")) {
    ParseEsds(stsd, config);
  } else {
    throw InvalidFileformatMP4LoaderException();
  }
}

template <class Source>
uint32_t Mp4Parser<Source>::ReadDescriptorLength(MP4BoxHeader& box) const {
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t byte = U8(box);
    length = (length << 7) | (byte & 0x7F);
    if (!(byte & 0x80)) break;
  }
  return length;
}

template <class Source>
void Mp4Parser<Source>::ParseEsds(MP4Stsd& stsd, MP4BoxHeader box) {
  Skip(box, 4);
  if (U8(box) == 3) {
    ReadDescriptorLength(box);
    Skip(box, 2);  // ES_ID
    const uint8_t flags = U8(box);
    if (flags & 0x80) Skip(box, 2);
    if (flags & 0x40) Skip(box, U8(box));
    if (flags & 0x20) Skip(box, 2);
  } else {
    ReadDescriptorLength(box);
    Skip(box, 2);
  }
  bool mp3 = false;
  if (U8(box) == 4) {
    ReadDescriptorLength(box);
    const uint8_t object_type = U8(box);
    if (object_type == 0x69 || object_type == 0x6B) {
      mp3 = true;
    } else {
      Skip(box, 12);
      if (U8(box) == 5) {
        const uint32_t length = std::min<uint32_t>(ReadDescriptorLength(box), sizeof(stsd.codec_info.data));
        ReadBytes(stsd.codec_info.data, EnsureAvailable(box, length), length);
        stsd.codec_info.length = length;
        const uint8_t b0 = U8(box);
        const uint8_t b1 = U8(box);
        stsd.aac_object_type = b0 >> 3;
        stsd.aac_frequency_index = uint8_t(((b0 & 7) << 1) | (b1 >> 7));
        const uint8_t channels = (b1 >> 3) & 15;
        static constexpr uint8_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
        stsd.aac_channel_configuration = channels < 8 ? kChannels[channels] : channels;
      }
    }
  }
  if (mp3) {
    stsd.mp3 = true;
  } else {
    stsd.aac = true;
  }
}

template <class Source>
void Mp4Parser<Source>::ParseVisualEntry(MP4VisualSampleEntry& visual, MP4BoxHeader entry) {
  visual.cursor = entry;
  switch (entry.GetType()) {
    case Mp4FourCC("avc1"):
    case Mp4FourCC("H264"):
    case Mp4FourCC("h264"):
    case Mp4FourCC("hvc1"):
    case Mp4FourCC("hev1"):
    case Mp4FourCC("av01"):
    case Mp4FourCC("encv"):
      break;
    default:
      throw InvalidFileformatMP4LoaderException();
  }
  Skip(entry, 16);
  visual.width = U16(entry);
  visual.height = U16(entry);
  Skip(entry, 12);
  if (U16(entry) != 1) throw InvalidFileformatMP4LoaderException();
  Skip(entry, 36);
  Walk(entry, [&](MP4BoxHeader& child) -> uint64_t {
    switch (child.GetType()) {
      case Mp4FourCC("avcC"):
        ParseAvcC(visual.avcc, child);
        visual.codec = Mp4FourCC("avc1");
        return 0;
      case Mp4FourCC("hvcC"): {
        visual.hvcc.cursor = child;
        MP4BoxHeader box = child;
        if (U8(box) != 1) throw InvalidFileformatMP4LoaderException();
        HevcGeneralProfile profile;
        const uint8_t first = U8(box);
        profile.profile_space = first >> 6;
        profile.tier_flag = (first >> 5) & 1;
        profile.profile_idc = first & 31;
        profile.profile_compatibility_flags = U32(box);
        const uint8_t flags = U8(box);
        profile.progressive_source_flag = flags >> 7;
        profile.interlaced_source_flag = (flags >> 6) & 1;
        profile.non_packed_constraint_flag = (flags >> 5) & 1;
        profile.frame_only_constraint_flag = (flags >> 4) & 1;
        profile.constraint_bits = (uint64_t(flags & 15) << 40) | (uint64_t(U8(box)) << 32) | U32(box);
        profile.level_idc = U8(box);
        CopyPayload(visual.hvcc, child);
        visual.hvcc.codec_string = MakeHevcCodecString(profile);
        visual.codec = Mp4FourCC("hvc1");
        return 0;
      }
      case Mp4FourCC("av1C"): {
        visual.av1c.cursor = child;
        MP4BoxHeader box = child;
        Skip(box, 1);
        Av1SequenceHeaderInfo info;
        const uint8_t first = U8(box);
        info.seq_profile = first >> 5;
        info.seq_level_idx = first & 31;
        const uint8_t second = U8(box);
        info.seq_tier = second >> 7;
        info.high_bitdepth = (second >> 6) & 1;
        info.twelve_bit = (second >> 5) & 1;
        CopyPayload(visual.av1c, child);
        visual.av1c.codec_string = Av1CodecString(info);
        visual.codec = Mp4FourCC("av01");
        return 0;
      }
      default:
        return child.GetSize();
    }
  });
}

template <class Source>
void Mp4Parser<Source>::CopyPayload(MP4ConfigCopy& config, const MP4BoxHeader& box) {
  const uint64_t length = box.GetSize() - box.GetHeaderSize();
  if (length > MP4ConfigCopy::kMaxPayload) throw InvalidFileformatMP4LoaderException();
  const uint64_t at = box.GetStart() + box.GetHeaderSize();
  source_.Require(at, length);
  config.data = std::make_unique<uint8_t[]>(length);
  ReadBytes(config.data.get(), at, length);
  config.length = uint32_t(length);
}

template <class Source>
void Mp4Parser<Source>::ParseAvcC(MP4AvcC& avcc, MP4BoxHeader box) {
  avcc.cursor = box;
  const uint64_t record_start = box.GetStart() + box.GetPosition();
  if (U8(box) != 1) throw InvalidFileformatMP4LoaderException();
  avcc.profile = U8(box);
  avcc.profile_compatibility = U8(box);
  avcc.level = U8(box);
  Skip(box, 1);
  // Parameter sets as places in the record; they become pointers into the
  // copy once it is made.
  uint64_t places[2][256];
  uint32_t lengths[2][256];
  uint32_t counts[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    const uint32_t count = kind == 0 ? (U8(box) & 0x1F) : U8(box);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t length = U16(box);
      const uint64_t place = box.GetStart() + box.GetPosition() - record_start;
      if (place + length > MP4AvcC::kMaxRecord) throw InvalidFileformatMP4LoaderException();
      places[kind][i] = place;
      lengths[kind][i] = length;
      Skip(box, length);
    }
    counts[kind] = count;
  }
  avcc.record_length = uint32_t(box.GetStart() + box.GetPosition() - record_start);
  ReadBytes(avcc.record, record_start, avcc.record_length);
  avcc.copy = avcc.record;
  avcc.sps_count = uint8_t(counts[0]);
  avcc.pps_count = uint8_t(counts[1]);
  std::unique_ptr<AvcParameterSet[]>* lists[2] = {&avcc.sps, &avcc.pps};
  for (int kind = 0; kind < 2; ++kind) {
    *lists[kind] = std::make_unique<AvcParameterSet[]>(counts[kind]);
    for (uint32_t i = 0; i < counts[kind]; ++i) {
      (*lists[kind])[i] = {avcc.record + places[kind][i], lengths[kind][i]};
    }
  }
}

template <class Source>
void Mp4Parser<Source>::LoadSegment() {
  const uint64_t end = source_.Size();
  bool sidx = false, moof = false, mdat = false;
  uint64_t offset = 0;
  while (offset < end) {
    MP4BoxHeader box = Header(offset);
    offset += box.GetSize();
    switch (box.GetType()) {
      case Mp4FourCC("styp"):
        break;
      case Mp4FourCC("sidx"): {
        MP4Sidx& record = loader_.sidx_;
        record.cursor = box;
        VersionAndFlags(box, record.version, record.flags);
        if (record.version != 1 || U32(box) != 1) throw InvalidFileformatMP4LoaderException();
        record.timescale = U32(box);
        if (record.timescale == 0) throw InvalidFileformatMP4LoaderException();
        record.earliest_presentation_time = U64(box);
        if (U64(box) != 0) throw InvalidFileformatMP4LoaderException();
        Skip(box, 2);
        if (U16(box) != 1 || (U32(box) & 0x80000000u)) throw InvalidFileformatMP4LoaderException();
        record.subsegment_duration = U32(box);
        if (U32(box) != 0x90000000u) throw InvalidFileformatMP4LoaderException();
        sidx = true;
        break;
      }
      case Mp4FourCC("moof"): {
        MP4Moof<Source>& record = loader_.moof_;
        record.cursor = box;
        bool traf = false;
        Walk(box, [&](MP4BoxHeader& child) -> uint64_t {
          if (child.GetType() == Mp4FourCC("mfhd")) {
            record.mfhd.cursor = child;
            VersionAndFlags(child, record.mfhd.version, record.mfhd.flags);
            record.mfhd.sequence_number = U32(child);
          } else if (child.GetType() == Mp4FourCC("traf")) {
            // A second traf replaces the first.
            MP4Traf<Source>& fragment = record.traf;
            fragment.cursor = child;
            fragment.base_media_decode_time = 0;
            bool tfhd = false, trun = false;
            Walk(child, [&](MP4BoxHeader& part) -> uint64_t {
              uint8_t version;
              uint32_t flags;
              switch (part.GetType()) {
                case Mp4FourCC("tfhd"):
                  VersionAndFlags(part, version, flags);
                  if (version != 0 || U32(part) != 1) throw InvalidFileformatMP4LoaderException();
                  tfhd = true;
                  break;
                case Mp4FourCC("tfdt"):
                  VersionAndFlags(part, version, flags);
                  fragment.base_media_decode_time = version == 1 ? U64(part) : U32(part);
                  break;
                case Mp4FourCC("trun"): {
                  Mp4SampleRun<Source>& run = fragment.run;
                  run.cursor = part;
                  run.source = &loader_.segment_source_;
                  VersionAndFlags(part, run.version, run.flags);
                  const uint32_t middle = (run.flags >> 8) & 0xFF;
                  const uint32_t low = run.flags & 0xFF;
                  if ((run.flags >> 16) != 0 || (middle != 0x0B && middle != 0x03) || (low != 0x05 && low != 0x01)) {
                    throw InvalidFileformatMP4LoaderException();
                  }
                  run.composition_offsets = middle == 0x0B;
                  run.stride = run.composition_offsets ? 12 : 8;
                  run.sample_count = U32(part);
                  Skip(part, 4);
                  if (low == 0x05 && U32(part) != 0) throw InvalidFileformatMP4LoaderException();
                  run.first_entry = part.GetStart() + part.GetPosition();
                  EnsureAvailable(part, uint64_t(run.sample_count) * run.stride);
                  trun = true;
                  break;
                }
                default:
                  break;
              }
              return part.GetSize();
            });
            if (!tfhd || !trun) throw InvalidFileformatMP4LoaderException();
            traf = true;
          }
          return child.GetSize();
        });
        if (!traf) throw InvalidFileformatMP4LoaderException();
        moof = true;
        break;
      }
      case Mp4FourCC("mdat"):
        loader_.mdat_.cursor = box;
        loader_.mdat_.payload_offset = box.GetStart() + box.GetHeaderSize();
        mdat = true;
        break;
      default:
        throw InvalidFileformatMP4LoaderException();
    }
  }
  if (!sidx || !moof || !mdat) throw InvalidFileformatMP4LoaderException();
}

template <class Source>
void BaseMP4Loader<Source>::LoadInit(const Source& source) {
  source_ = source;
  init_source_ = source;
  quicktime_ = false;
  moov_.audio.clear();
  moov_.video.clear();
  moov_.timescale = 0;
  moov_.mvhd_matrix = MP4Matrix();
  Mp4Parser<Source>(*this).LoadInit();
}

template <class Source>
void BaseMP4Loader<Source>::LoadSegment(const Source& source) {
  source_ = source;
  segment_source_ = source;
  Mp4Parser<Source>(*this).LoadSegment();
}

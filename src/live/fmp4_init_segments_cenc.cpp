// Clear fMP4 init and media segments (stored VOD and DVR segments) turned
// into protected ones. The input is read with a bounded box walker: every
// size and count comes from a file and is checked against what is there.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drm/drm_manager.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"

using Dash::ISOBMFF::FourCC;

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t U64(const uint8_t* p) { return (static_cast<uint64_t>(U32(p)) << 32) | U32(p + 4); }

struct Box {
  uint32_t type = 0;
  const uint8_t* body = nullptr;  // after the header
  uint64_t size = 0;              // of the body
};

// The next box of [p, end); false at the end or on a box that does not fit.
bool NextBox(const uint8_t*& p, const uint8_t* end, Box& box) {
  const uint64_t left = static_cast<uint64_t>(end - p);
  if (left < 8) return false;
  uint64_t size = U32(p);
  box.type = U32(p + 4);
  uint64_t header = 8;
  if (size == 1) {
    if (left < 16) return false;
    size = U64(p + 8);
    header = 16;
  } else if (size == 0) {
    size = left;
  }
  if (size < header || size > left) return false;
  box.body = p + header;
  box.size = size - header;
  p += size;
  return true;
}

// The first child of type inside [body, body + size).
bool FindChild(const uint8_t* body, uint64_t size, uint32_t type, Box& found) {
  const uint8_t* p = body;
  const uint8_t* end = body + size;
  Box box;
  while (NextBox(p, end, box)) {
    if (box.type == type) {
      found = box;
      return true;
    }
  }
  return false;
}

// What a clear init segment holds that its protected form is rebuilt from.
struct InitTrack {
  uint32_t timescale = 0;
  uint8_t movie_matrix[36] = {};
  bool has_movie_matrix = false;
  uint8_t track_matrix[36] = {};
  bool has_track_matrix = false;
  uint32_t entry_type = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t sample_rate = 0;
  uint8_t channel_code = 0;
  const uint8_t* config = nullptr;  // decoder configuration / AudioSpecificConfig
  uint32_t config_size = 0;
  uint8_t object_type = 0;  // esds object type indication
  uint32_t edit_media_time = 0;  // the first edit's media time, 0 without one
};

// The length of an MPEG-4 descriptor (1 to 4 bytes of 7 bits).
bool DescriptorLength(const uint8_t*& p, const uint8_t* end, uint32_t& length) {
  length = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    length = (length << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return length <= static_cast<uint64_t>(end - p);
  }
  return false;
}

// AudioSpecificConfig and object type out of an esds body.
void ReadEsds(const Box& esds, InitTrack& track) {
  if (esds.size < 4) return;
  const uint8_t* p = esds.body + 4;
  const uint8_t* end = esds.body + esds.size;
  uint32_t length = 0;
  if (p >= end || *p++ != 3 || !DescriptorLength(p, end, length) || length < 3) return;
  end = p + length;
  const uint8_t flags = p[2];
  p += 3;
  if (flags & 0x80) p += 2;
  if (flags & 0x40) {
    if (p >= end) return;
    p += 1 + *p;
  }
  if (flags & 0x20) p += 2;
  if (p >= end || *p++ != 4 || !DescriptorLength(p, end, length) || length < 13) return;
  const uint8_t* config_end = p + length;
  track.object_type = p[0];
  p += 13;
  if (p >= config_end || *p++ != 5 || !DescriptorLength(p, config_end, length)) return;
  track.config = p;
  track.config_size = length;
}

bool ReadSampleEntry(const Box& stsd, bool video, InitTrack& track) {
  if (stsd.size < 8 || U32(stsd.body + 4) == 0) return false;
  const uint8_t* p = stsd.body + 8;
  Box entry;
  if (!NextBox(p, stsd.body + stsd.size, entry)) return false;
  track.entry_type = entry.type;
  if (video) {
    if (entry.size < 78) return false;
    track.width = U16(entry.body + 24);
    track.height = U16(entry.body + 26);
    const uint32_t config_type = entry.type == FourCC("hvc1")   ? FourCC("hvcC")
                                 : entry.type == FourCC("av01") ? FourCC("av1C")
                                                                : FourCC("avcC");
    Box config;
    if (FindChild(entry.body + 78, entry.size - 78, config_type, config) && config.size <= UINT32_MAX) {
      track.config = config.body;
      track.config_size = static_cast<uint32_t>(config.size);
    }
    return true;
  }
  if (entry.size < 28) return false;
  track.sample_rate = U32(entry.body + 24) >> 16;
  Box child;
  if (FindChild(entry.body + 28, entry.size - 28, FourCC("esds"), child)) ReadEsds(child, track);
  if (FindChild(entry.body + 28, entry.size - 28, FourCC("dac3"), child) && child.size >= 3) {
    // fscod 2, bsid 5, bsmod 3, acmod 3, lfeon 1
    const uint32_t bits = (static_cast<uint32_t>(child.body[0]) << 16) | (child.body[1] << 8) | child.body[2];
    track.channel_code = static_cast<uint8_t>(((bits >> 11) & 7) << 1 | ((bits >> 10) & 1));
  } else if (FindChild(entry.body + 28, entry.size - 28, FourCC("dec3"), child) && child.size >= 4) {
    // data_rate 13, num_ind_sub 3; fscod 2, bsid 5, reserved 1; asvc 1,
    // bsmod 3, acmod 3, lfeon 1
    const uint8_t b = child.body[3];
    track.channel_code = static_cast<uint8_t>(((b >> 1) & 7) << 1 | (b & 1));
  }
  return true;
}

// The first track of the kind in an init segment.
bool ReadInitSegment(const uint8_t* data, uint32_t size, bool video, InitTrack& track) {
  if (data == nullptr) return false;
  Box moov;
  if (!FindChild(data, size, FourCC("moov"), moov)) return false;
  Box box;
  if (FindChild(moov.body, moov.size, FourCC("mvhd"), box) && box.size >= 4) {
    const bool v1 = box.body[0] == 1;
    const uint64_t scale_at = v1 ? 20 : 12;
    const uint64_t matrix_at = v1 ? 48 : 36;
    if (box.size >= scale_at + 4) track.timescale = U32(box.body + scale_at);
    if (box.size >= matrix_at + 36) {
      std::memcpy(track.movie_matrix, box.body + matrix_at, 36);
      track.has_movie_matrix = true;
    }
  }
  const uint8_t* p = moov.body;
  const uint8_t* end = moov.body + moov.size;
  Box trak;
  while (NextBox(p, end, trak)) {
    if (trak.type != FourCC("trak")) continue;
    Box mdia, hdlr, minf, stbl, stsd, tkhd, mdhd;
    if (!FindChild(trak.body, trak.size, FourCC("mdia"), mdia) ||
        !FindChild(mdia.body, mdia.size, FourCC("hdlr"), hdlr) || hdlr.size < 12) {
      continue;
    }
    if (U32(hdlr.body + 8) != (video ? FourCC("vide") : FourCC("soun"))) continue;
    if (FindChild(mdia.body, mdia.size, FourCC("mdhd"), mdhd) && mdhd.size >= 4) {
      const uint64_t scale_at = mdhd.body[0] == 1 ? 20 : 12;
      if (mdhd.size >= scale_at + 4 && U32(mdhd.body + scale_at) != 0) track.timescale = U32(mdhd.body + scale_at);
    }
    if (FindChild(trak.body, trak.size, FourCC("tkhd"), tkhd) && tkhd.size >= 4) {
      const uint64_t matrix_at = tkhd.body[0] == 1 ? 52 : 40;
      if (tkhd.size >= matrix_at + 36) {
        std::memcpy(track.track_matrix, tkhd.body + matrix_at, 36);
        track.has_track_matrix = true;
      }
    }
    // The edit carries over: without it a B-frame track would present
    // its first frame late by the first composition offset.
    Box edts, elst;
    if (FindChild(trak.body, trak.size, FourCC("edts"), edts) &&
        FindChild(edts.body, edts.size, FourCC("elst"), elst) && elst.size >= 8 && U32(elst.body + 4) > 0) {
      const bool v1 = elst.body[0] == 1;
      if (!v1 && elst.size >= 16) {
        const int32_t media_time = static_cast<int32_t>(U32(elst.body + 12));
        if (media_time > 0) track.edit_media_time = static_cast<uint32_t>(media_time);
      } else if (v1 && elst.size >= 24 && U32(elst.body + 16) == 0) {
        const uint32_t media_time = U32(elst.body + 20);
        if (media_time < 0x80000000u) track.edit_media_time = media_time;
      }
    }
    if (!FindChild(mdia.body, mdia.size, FourCC("minf"), minf) ||
        !FindChild(minf.body, minf.size, FourCC("stbl"), stbl) ||
        !FindChild(stbl.body, stbl.size, FourCC("stsd"), stsd)) {
      return false;
    }
    return ReadSampleEntry(stsd, video, track);
  }
  return false;
}

std::shared_ptr<std::vector<uint8_t>> Sized(std::vector<uint8_t>&& bytes, uint32_t written) {
  if (written == 0) return nullptr;
  bytes.resize(written);
  return std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

// One trun row.
struct SampleRow {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t composition_offset = 0;
};

// What a clear media segment holds.
struct MediaSegment {
  bool has_sidx = false;
  uint32_t timescale = 0;
  uint64_t presentation_time = 0;
  uint64_t duration = 0;
  uint64_t decode_time = 0;
  uint32_t sequence_number = 0;
  const uint8_t* payload = nullptr;
  uint64_t payload_size = 0;
};

bool ReadTraf(const Box& traf, MediaSegment& segment, std::vector<SampleRow>& rows) {
  Box tfhd;
  if (!FindChild(traf.body, traf.size, FourCC("tfhd"), tfhd) || tfhd.size < 8) return false;
  const uint32_t tf_flags = U32(tfhd.body) & 0xffffff;
  uint64_t at = 8;
  if (tf_flags & 0x1) at += 8;
  if (tf_flags & 0x2) at += 4;
  uint32_t default_duration = 0;
  uint32_t default_size = 0;
  if (tf_flags & 0x8) {
    if (tfhd.size < at + 4) return false;
    default_duration = U32(tfhd.body + at);
    at += 4;
  }
  if (tf_flags & 0x10) {
    if (tfhd.size < at + 4) return false;
    default_size = U32(tfhd.body + at);
  }
  Box tfdt;
  if (FindChild(traf.body, traf.size, FourCC("tfdt"), tfdt) && tfdt.size >= 8) {
    segment.decode_time = tfdt.body[0] == 1 ? (tfdt.size >= 12 ? U64(tfdt.body + 4) : 0) : U32(tfdt.body + 4);
  }
  const uint8_t* p = traf.body;
  const uint8_t* end = traf.body + traf.size;
  Box trun;
  while (NextBox(p, end, trun)) {
    if (trun.type != FourCC("trun")) continue;
    if (trun.size < 8) return false;
    const uint32_t flags = U32(trun.body) & 0xffffff;
    const uint32_t count = U32(trun.body + 4);
    uint64_t pos = 8;
    if (flags & 0x1) pos += 4;
    if (flags & 0x4) pos += 4;
    const uint64_t row_size = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) +
                              ((flags & 0x800) ? 4 : 0);
    if (pos > trun.size || (row_size != 0 && count > (trun.size - pos) / row_size)) return false;
    // Rows without per-sample fields cannot be more than the payload has
    // bytes: a count from the file never sizes the table alone.
    if (row_size == 0 && (default_size == 0 || count > segment.payload_size / default_size)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      SampleRow row{default_duration, default_size, 0};
      const uint8_t* r = trun.body + pos + static_cast<uint64_t>(i) * row_size;
      if (flags & 0x100) row.duration = U32(r), r += 4;
      if (flags & 0x200) row.size = U32(r), r += 4;
      if (flags & 0x400) r += 4;
      if (flags & 0x800) row.composition_offset = U32(r);
      rows.push_back(row);
    }
  }
  return true;
}

bool ReadMediaSegment(const uint8_t* data, uint32_t size, MediaSegment& segment, std::vector<SampleRow>& rows) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  Box box;
  Box moof;
  bool has_moof = false;
  while (NextBox(p, end, box)) {
    if (box.type == FourCC("sidx") && !segment.has_sidx) {
      if (box.size < 12) return false;
      const bool v1 = box.body[0] == 1;
      segment.timescale = U32(box.body + 8);
      uint64_t at = 12;
      if (box.size < at + (v1 ? 16 : 8) + 4) return false;
      segment.presentation_time = v1 ? U64(box.body + at) : U32(box.body + at);
      at += v1 ? 16 : 8;
      const uint16_t references = U16(box.body + at + 2);
      at += 4;
      if (references > (box.size - at) / 12) return false;
      for (uint16_t i = 0; i < references; ++i) segment.duration += U32(box.body + at + 12 * i + 4);
      segment.has_sidx = true;
    } else if (box.type == FourCC("moof")) {
      // One fragment per segment: a second one is not what was stored.
      if (has_moof) return false;
      moof = box;
      has_moof = true;
    } else if (box.type == FourCC("mdat") && has_moof && segment.payload == nullptr) {
      segment.payload = box.body;
      segment.payload_size = box.size;
    }
  }
  if (!has_moof || segment.payload == nullptr) return false;
  Box mfhd, traf;
  if (FindChild(moof.body, moof.size, FourCC("mfhd"), mfhd) && mfhd.size >= 8) {
    segment.sequence_number = U32(mfhd.body + 4);
  }
  if (!FindChild(moof.body, moof.size, FourCC("traf"), traf)) return false;
  return ReadTraf(traf, segment, rows);
}

// Per-thread, so that the sample storage of one conversion serves the next.
Fmp4TrackFragmenter& ThreadFragmenter(bool video) {
  thread_local Fmp4TrackFragmenter video_fragmenter(true);
  thread_local Fmp4TrackFragmenter audio_fragmenter(false);
  return video ? video_fragmenter : audio_fragmenter;
}

}  // namespace

std::shared_ptr<std::vector<uint8_t>> MakeCencAudioInitSegment(const uint8_t* data, uint32_t size,
                                                               const CencInitParams& params) {
  InitTrack track;
  if (!ReadInitSegment(data, size, false, track)) return nullptr;
  uint32_t codec = FourCC("mp4a");
  const bool mp3_object = track.object_type == 0x69 || track.object_type == 0x6b;
  if (track.entry_type == FourCC(".mp3") || (track.entry_type == FourCC("mp4a") && mp3_object)) {
    codec = FourCC(".mp3");
  } else if (track.entry_type == FourCC("ac-3")) {
    codec = FourCC("ac-3");
  } else if (track.entry_type == FourCC("ec-3")) {
    codec = FourCC("ec-3");
  }
  const bool aac = codec == FourCC("mp4a") && track.config != nullptr;
  if (aac && track.config_size < 2) return nullptr;
  const uint8_t* config = aac ? track.config : nullptr;
  const uint32_t config_size = aac ? track.config_size : 0;
  const uint32_t capacity = GetProtectedAudioInitSegmentSize(codec, config_size, params);
  std::vector<uint8_t> out(capacity);
  const uint32_t written = BuildProtectedAudioInitSegment(out.data(), capacity, track.timescale, codec, config,
                                                          config_size, params, track.sample_rate,
                                                          track.channel_code);
  return Sized(std::move(out), written);
}

std::shared_ptr<std::vector<uint8_t>> MakeCencVideoInitSegment(const uint8_t* data, uint32_t size,
                                                               const CencInitParams& params) {
  InitTrack track;
  if (!ReadInitSegment(data, size, true, track)) return nullptr;
  if (track.entry_type != FourCC("avc1") && track.entry_type != FourCC("hvc1") && track.entry_type != FourCC("av01")) {
    return nullptr;
  }
  const uint32_t capacity =
      GetProtectedVideoInitSegmentSize(track.entry_type, track.config_size, params, track.edit_media_time);
  std::vector<uint8_t> out(capacity);
  const uint32_t written = BuildProtectedVideoInitSegment(
      out.data(), capacity, track.timescale, track.width, track.height, track.config, track.config_size,
      track.entry_type, params, track.has_movie_matrix ? track.movie_matrix : nullptr,
      track.has_track_matrix ? track.track_matrix : nullptr, track.edit_media_time);
  return Sized(std::move(out), written);
}

std::shared_ptr<std::vector<uint8_t>> MakeCencMediaSegment(bool video, const uint8_t* data, uint32_t size,
                                                           const uint8_t* init, uint32_t init_size,
                                                           const CencSegmentParams& params, uint32_t codec) {
  if (data == nullptr) return nullptr;
  thread_local std::vector<SampleRow> rows;
  rows.clear();
  MediaSegment segment;
  if (!ReadMediaSegment(data, size, segment, rows) || !segment.has_sidx || segment.timescale == 0) return nullptr;
  Fmp4TrackFragmenter& fragmenter = ThreadFragmenter(video);
  fragmenter.Reset(0, 0, true);
  fragmenter.SetAvcParameterSets(nullptr);
  fragmenter.SetHevcParameterSets(nullptr);
  if (video) fragmenter.SetCodec(codec, params.scheme);
  if (video && params.scheme == Dash::ISOBMFF::kSchemeCbcs && init != nullptr &&
      (codec == FourCC("avc1") || codec == FourCC("hvc1"))) {
    InitTrack track;
    if (ReadInitSegment(init, init_size, true, track) && track.entry_type == codec && track.config != nullptr) {
      if (codec == FourCC("avc1")) {
        fragmenter.SetAvcParameterSets(BuildAvcSyntaxParser(track.config, track.config_size));
      } else {
        fragmenter.SetHevcParameterSets(BuildHevcSyntaxParser(track.config, track.config_size));
      }
    }
  }
  fragmenter.SetCencParams(params);
  fragmenter.SetSequenceNumber(segment.sequence_number);
  uint64_t start = 0;
  if (segment.presentation_time < segment.decode_time) {
    fragmenter.SetBaseTime(segment.presentation_time, 0, segment.timescale);
    start = segment.presentation_time;
  } else {
    const uint64_t offset = segment.presentation_time - segment.decode_time;
    if (offset > UINT32_MAX) return nullptr;
    fragmenter.SetBaseTime(segment.decode_time, static_cast<uint32_t>(offset), segment.timescale);
    start = segment.decode_time;
  }
  uint64_t t = start;
  uint64_t position = 0;
  for (const SampleRow& row : rows) {
    if (row.size > segment.payload_size - position) return nullptr;
    const uint8_t* sample = segment.payload + position;
    if (video) {
      fragmenter.AddVideoSample(sample, row.size, t, row.composition_offset);
    } else {
      fragmenter.AddAudioSample(sample, row.size, t);
    }
    position += row.size;
    t += row.duration;
  }
  if (fragmenter.IsOverflowed()) return nullptr;
  // 0: the fragment cannot be protected. Nothing is served rather than a
  // segment with clear samples in it.
  const uint32_t prepared = fragmenter.PrepareSegment();
  if (prepared == 0) return nullptr;
  const uint64_t end = segment.presentation_time + segment.duration;
  const uint64_t boundary = end > t ? end - t : 0;
  std::vector<uint8_t> out(prepared);
  const uint32_t written =
      fragmenter.CloseFragment(t, static_cast<uint32_t>(std::min<uint64_t>(boundary, UINT32_MAX)), out.data(),
                               prepared);
  if (fragmenter.LastCloseFailed()) return nullptr;
  return Sized(std::move(out), written);
}

std::shared_ptr<std::vector<uint8_t>> LiveCencSegmentConverter::MakeVideoInit(const uint8_t* data, uint32_t size,
                                                                              const CencInitParams& params) {
  return MakeCencVideoInitSegment(data, size, params);
}

std::shared_ptr<std::vector<uint8_t>> LiveCencSegmentConverter::MakeAudioInit(const uint8_t* data, uint32_t size,
                                                                              const CencInitParams& params) {
  return MakeCencAudioInitSegment(data, size, params);
}

std::shared_ptr<std::vector<uint8_t>> LiveCencSegmentConverter::MakeMedia(bool video, const uint8_t* data,
                                                                          uint32_t size, const uint8_t* init,
                                                                          uint32_t init_size,
                                                                          const CencSegmentParams& params,
                                                                          uint32_t codec) {
  return MakeCencMediaSegment(video, data, size, init, init_size, params, codec);
}

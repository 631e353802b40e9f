#pragma once
// The frame every VOD fMP4 media segment is written in (HLS chunks and
// DASH segments, of MP4 tracks and of MP3 files): styp, a sidx of one
// reference, a moof of one traf (tfhd of track 1, tfdt, a trun giving each
// sample's duration and size, and its composition offset where asked, with
// first-sample flags for video), then the mdat.
#include <cstdint>
#include <cstring>

namespace vod_detail {

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, uint32_t(v >> 32));
  PutU32(p + 4, uint32_t(v));
}
inline void PutBox(uint8_t* p, uint32_t size, const char (&type)[5]) {
  PutU32(p, size);
  std::memcpy(p + 4, type, 4);
}

// The styp and sidx before the moof.
inline constexpr uint64_t kFmp4SegmentHeadSize = 76;

inline uint64_t Fmp4MoofSize(uint32_t sample_count, bool video, bool offsets) {
  return 88 + (video ? 4 : 0) + uint64_t(sample_count) * (offsets ? 12 : 8);
}

// Where a written head leaves the parts the samples fill in.
struct Fmp4SegmentFrame {
  uint8_t* sidx = nullptr;
  uint8_t* entries = nullptr;  // the trun's first sample entry
  uint8_t* mdat = nullptr;     // its payload starts 8 bytes on
  uint64_t moof_size = 0;
};

// Everything up to the trun's entries; the caller has checked that
// kFmp4SegmentHeadSize + moof + mdat fit. version: the trun's (1 for
// signed composition offsets).
inline Fmp4SegmentFrame WriteFmp4SegmentHead(uint8_t* buffer, uint32_t timescale, uint64_t start_time,
                                             uint64_t duration, uint32_t number, uint32_t sample_count, bool video,
                                             bool offsets, uint32_t version) {
  Fmp4SegmentFrame frame;
  frame.moof_size = Fmp4MoofSize(sample_count, video, offsets);
  uint8_t* p = buffer;
  PutBox(p, 24, "styp");
  std::memcpy(p + 8, "msdh", 4);
  PutU32(p + 12, 0);
  std::memcpy(p + 16, "msdh", 4);
  std::memcpy(p + 20, "msix", 4);
  p += 24;
  uint8_t* sidx = p;
  PutBox(sidx, 52, "sidx");
  PutU32(sidx + 8, 0x01000000);
  PutU32(sidx + 12, 1);
  PutU32(sidx + 16, timescale);
  PutU64(sidx + 20, start_time);
  PutU64(sidx + 28, 0);
  PutU32(sidx + 36, 1);  // reserved 0, reference_count 1
  // referenced_size (sidx + 40) once the mdat is filled.
  PutU32(sidx + 44, uint32_t(duration));
  PutU32(sidx + 48, 0x90000000);
  p += 52;

  uint8_t* moof = p;
  PutBox(moof, uint32_t(frame.moof_size), "moof");
  PutBox(moof + 8, 16, "mfhd");
  PutU32(moof + 16, 0);
  PutU32(moof + 20, number);
  PutBox(moof + 24, uint32_t(frame.moof_size - 24), "traf");
  PutBox(moof + 32, 16, "tfhd");
  PutU32(moof + 40, 0);
  PutU32(moof + 44, 1);
  PutBox(moof + 48, 20, "tfdt");
  PutU32(moof + 56, 0x01000000);
  PutU64(moof + 60, start_time);
  const uint32_t trun_size = uint32_t(frame.moof_size - 68);
  PutBox(moof + 68, trun_size, "trun");
  const uint32_t flags = 0x000301 | (offsets ? 0x000800 : 0) | (video ? 0x000004 : 0);
  PutU32(moof + 76, (version << 24) | flags);
  PutU32(moof + 80, sample_count);
  PutU32(moof + 84, uint32_t(frame.moof_size + 8));
  uint8_t* entry = moof + 88;
  if (video) {
    PutU32(entry, 0);
    entry += 4;
  }
  frame.sidx = sidx;
  frame.entries = entry;
  frame.mdat = moof + frame.moof_size;
  return frame;
}

// Closes the mdat of payload bytes and the sidx's reference; the segment's
// size.
inline uint32_t CloseFmp4Segment(const Fmp4SegmentFrame& frame, uint64_t payload) {
  const uint64_t mdat_size = payload + 8;
  PutBox(frame.mdat, uint32_t(mdat_size), "mdat");
  PutU32(frame.sidx + 40, uint32_t(frame.moof_size + mdat_size) & 0x7FFFFFFF);
  return uint32_t(kFmp4SegmentHeadSize + frame.moof_size + mdat_size);
}

}  // namespace vod_detail
